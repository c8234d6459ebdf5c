// A worksheet is refused when it is opened unless it is well-formed XML throughout, every row
// included, whether or not anything reads that row: with the message and position of its first
// fault, the same for the one walk over the rows and for every way of cutting them into chunks.
// What XML allows in rows is read as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/index_outcome.h"
#include "support/worksheet_fixture.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// `count` plain rows numbered from `first`.
std::string rows(int first, int count) {
    // A one-digit row number gives a row of 67 bytes and a two-digit one 71, because the number
    // stands four times in each row; the chunk sizes below are best read against those lengths.
    // Cell B holds the row's own number, so reading column 2 tells which row was found.
    std::string xml;
    for (int row = first; row < first + count; ++row) {
        const std::string n = std::to_string(row);
        xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>0</v></c><c r=\"B" + n + "\"><v>" + n +
               "</v></c></row>";
    }
    return xml;
}

struct MalformedRowCase {
    // Becomes the test's name through the lambda after the table, so it must be unique there and
    // hold only letters, digits and underscores.
    const char* name;
    std::string row;  // what stands between rows 6 and 8 (row 7, mostly)
    std::string what;
    // The text must be long enough to miss earlier look-alikes. In RepeatedAttribute it runs on
    // past the closing quote into the v element, which skips the first t attribute and lands on
    // the second.
    std::string at;  // the fault is where this text first occurs in `row`
};

// The fixture already brings gtest's Test base, so only the parameter interface is mixed in;
// TestWithParam would add a second Test base.
class MalformedRows : public WorksheetTest, public ::testing::WithParamInterface<MalformedRowCase> {};

// Puts one sheet through three routes: the walk with default RowIndexing, 18 combinations of
// threads and chunk size, and open() itself. The plain rows on both sides let chunks begin before
// and after the fault.
TEST_P(MalformedRows, AreRefusedAtTheFaultWhateverTheChunks) {
    const std::string before = rows(1, 6);
    const std::string xml = sheet(before + GetParam().row + rows(8, 6));
    const std::size_t row_at = xml.find(before) + before.size();
    // Guards against a mistyped case: npos added to row_at would wrap round to row_at - 1 and give
    // a misleading offset.
    ASSERT_NE(GetParam().row.find(GetParam().at), std::string::npos);
    // The search runs inside the case's own text, since in the whole sheet something as common as
    // a cell's end tag would first be met in row 1.
    const std::size_t at = row_at + GetParam().row.find(GetParam().at);

    const std::string one_walk = index_outcome(xml, RowIndexing{});
    // The single walk is held to a literal message and offset. The chunked runs are compared only
    // with it, so without this line they could all agree on a wrong answer.
    EXPECT_EQ(one_walk, "error at " + std::to_string(at) + ": " + GetParam().what);
    // Chunks of 1 to 64 bytes are shorter than any plain row, 200 bytes span almost three, and
    // 1000 bytes exceed the 820 or so bytes of plain rows here. Sixteen threads are more than the
    // sheet has rows.
    for (const unsigned threads : {2u, 3u, 16u})
        for (const std::size_t chunk_bytes : {1u, 7u, 29u, 64u, 200u, 1000u})
            EXPECT_EQ(index_outcome(xml, RowIndexing{threads, chunk_bytes}), one_walk)
                << threads << " threads, chunks of " << chunk_bytes << " bytes";
    try {
        // This has to throw. Without the FAIL() below, a sheet that opened would pass unnoticed.
        open(xml);
        FAIL() << "opened";
    } catch (const Error& error) {
        // What open() reports wraps the same fault in the sheet's name and part, and gives the
        // byte offset as a position worded by xml::describe_position.
        EXPECT_EQ(std::string(error.what()), "worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: " +
                                                 GetParam().what + " at " + xml::describe_position(xml, at));
    }
}

// A wrong end tag is blamed at that end tag, not at the start tag left open, and a missing
// attribute value at the character standing where the equals sign was expected.
// MismatchBeforeADuplicateCell shows the order of checks: the second C7 stands ahead of the wrong
// end tag, yet the mismatch is reported, so a repeated column gives way to a markup fault later in
// the row. In BadReferenceBeforeAMismatch the bad 7A comes first in the text and wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRows,
    ::testing::Values(
        MalformedRowCase{"MismatchedEndTag", "<row r=\"7\"><c r=\"A7\"><x></y></c></row>",
                         "end tag </y> does not match start tag <x>", "</y>"},
        MalformedRowCase{"MismatchedEndTagOfACell", "<row r=\"7\"><c r=\"A7\"><v>1</c></row>",
                         "end tag </c> does not match start tag <v>", "</c>"},
        MalformedRowCase{"MismatchedEndTagDeep",
                         "<row r=\"7\"><c r=\"A7\" t=\"inlineStr\"><is><r><t>x</r></t></is></c></row>",
                         "end tag </r> does not match start tag <t>", "</r>"},
        MalformedRowCase{"EndTagOfAnotherElementInTheRow", "<row r=\"7\"><c r=\"A7\"/></x></row>",
                         "end tag </x> does not match start tag <row>", "</x>"},
        MalformedRowCase{"CellLeftOpenAtTheRowsEnd", "<row r=\"7\"><c r=\"A7\"><v>1</v></row>",
                         "end tag </row> does not match start tag <c>", "</row>"},
        MalformedRowCase{"TagWithoutName", "<row r=\"7\"><c r=\"A7\">< t=\"x\">1</f></c></row>",
                         "'<' that starts no element, comment or processing instruction", "< t"},
        MalformedRowCase{"NameStartingWithADigit", "<row r=\"7\"><c r=\"A7\"><1x/></c></row>",
                         "'<' that starts no element, comment or processing instruction", "<1x"},
        MalformedRowCase{"NameStartingWithADash", "<row r=\"7\"><-a/><c r=\"A7\"/></row>",
                         "'<' that starts no element, comment or processing instruction", "<-a"},
        MalformedRowCase{"QuotesInsteadOfAValue", "<row r=\"7\"><c r=\"A7\" st\"\"=></c></row>",
                         "attribute st of <c> has no value", "\"\"="},
        MalformedRowCase{"AttributeWithoutValue", "<row r=\"7\"><c r=\"A7\" hidden></c></row>",
                         "attribute hidden of <c> has no value", "></c>"},
        MalformedRowCase{"UnquotedValue", "<row r=\"7\"><c r=\"A7\" s=3></c></row>",
                         "value of attribute s is not quoted", "3>"},
        MalformedRowCase{"RepeatedAttribute", "<row r=\"7\"><c r=\"A7\" t=\"s\" t=\"s\"><v>0</v></c></row>",
                         "attribute t appears twice in start tag <c>", "t=\"s\"><v>"},
        MalformedRowCase{"RepeatedAttributeOfTheRow", "<row r=\"7\" spans=\"1:2\" spans=\"1:2\"></row>",
                         "attribute spans appears twice in start tag <row>", "spans=\"1:2\"></row>"},
        MalformedRowCase{"UnknownEntityInText", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v>&bogus;</v></c></row>",
                         "unknown entity &bogus;", "&bogus;"},
        MalformedRowCase{"NulReferenceInText", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v>&#0;</v></c></row>",
                         "character reference &#0; names a character XML does not allow", "&#0;"},
        MalformedRowCase{"SurrogateReferenceInText", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v>&#xD800;</v></c></row>",
                         "character reference &#xD800; names a character XML does not allow", "&#xD800;"},
        MalformedRowCase{"UnknownEntityInAValue", "<row r=\"7\"><c r=\"A7\" x=\"&bogus;\"/></row>",
                         "unknown entity &bogus;", "&bogus;"},
        MalformedRowCase{"NulReferenceInAValue", "<row r=\"7\" x='&#0;'><c r=\"A7\"/></row>",
                         "character reference &#0; names a character XML does not allow", "&#0;"},
        MalformedRowCase{"SurrogateReferenceInAValue", "<row r=\"7\"><c r=\"A7\" x=\"&#xD800;\"/></row>",
                         "character reference &#xD800; names a character XML does not allow", "&#xD800;"},
        MalformedRowCase{"CdataEndInText", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v>a]]>b</v></c></row>",
                         "\"]]>\" in character data (write it as ]]&gt;)", "]]>"},
        MalformedRowCase{"DashesInAComment", "<row r=\"7\"><!-- a -- b --><c r=\"A7\"/></row>",
                         "\"--\" inside a comment", "-- b"},
        MalformedRowCase{"XmlDeclarationInARow", "<row r=\"7\"><?xml version=\"1.0\"?><c r=\"A7\"/></row>",
                         "an XML declaration is allowed only at the start of the document", "<?xml"},
        MalformedRowCase{"NoSpaceBetweenAttributes", "<row r=\"7\"><c r=\"A7\"t=\"s\"><v>0</v></c></row>",
                         "unexpected character 't' in start tag <c>", "t=\"s\""},
        MalformedRowCase{"RowEndTagWithJunk", "<row r=\"7\"><c r=\"A7\"/></row x>",
                         "unexpected character in end tag </row>", "x>"},
        // Between rows, at the level of <sheetData>.
        MalformedRowCase{"AmpersandBetweenRows", "a & b",
                         "'&' that starts no entity or character reference (write it "
                         "as &amp;)",
                         "& b"},
        MalformedRowCase{"CdataEndBetweenRows", "\n]]>\n", "\"]]>\" in character data (write it as ]]&gt;)", "]]>"},
        MalformedRowCase{"LtBetweenRows", " 1 < 2 ", "'<' that starts no element, comment or processing instruction",
                         "< 2"},
        MalformedRowCase{"UnclosedElementBetweenRows", "<extra><x></extra>",
                         "end tag </extra> does not match start tag <x>", "</extra>"},
        MalformedRowCase{"DashesInACommentBetweenRows", "<!-- rows -- 7 -->", "\"--\" inside a comment", "-- 7"},
        MalformedRowCase{"ProcessingInstructionWithoutTargetBetweenRows", "<? x?>",
                         "processing instruction without a target", "<?"},
        // A row text inside a comment before the fault: a chunk may start there, and the join walks on.
        MalformedRowCase{"FaultAfterARowInAComment",
                         "<!-- <row r=\"7\"><c r=\"A7\"/></row> --><row r=\"7\"><c r=\"A7\"><x></y></c></row>",
                         "end tag </y> does not match start tag <x>", "</y>"},
        MalformedRowCase{"FaultInsideACommentedRowIsNone",
                         "<!-- <row r=\"7\"><x></y></row> --><row r=\"7\"><c r=\"A7\" s=\"1\" s=\"1\"/></row>",
                         "attribute s appears twice in start tag <c>", "s=\"1\"/>"},
        // Several faults in one row: the first in document order, then the last cell's reference,
        // then two cells in one column.
        MalformedRowCase{"BadReferenceBeforeAMismatch", "<row r=\"7\"><c/><c r=\"7A\"/><x></y></row>",
                         "cell reference \"7A\" is not a cell of a worksheet", "<c r=\"7A\""},
        MalformedRowCase{"MismatchBeforeADuplicateCell",
                         "<row r=\"7\"><c r=\"C7\"/><c r=\"A7\"/><c r=\"C7\"/><x></y></row>",
                         "end tag </y> does not match start tag <x>", "</y>"},
        MalformedRowCase{"MismatchBeforeABadLastReference", "<row r=\"7\"><c r=\"A7\"><x></y></c><c r=\"B7x\"/></row>",
                         "end tag </y> does not match start tag <x>", "</y>"}),
    [](const ::testing::TestParamInfo<MalformedRowCase>& case_info) { return std::string(case_info.param.name); });

// Text that ends inside a cell has no wrong tag to point at, so the fault's offset is the length
// of the text, and the message names the innermost open element, not the row or sheet around it.
TEST_F(WorksheetTest, ASheetCutShortInsideARowIsRefusedAtItsEnd) {
    const std::string whole = sheet(rows(1, 30));
    // The 29 is 12 bytes for the start tag of row 20 plus 17 for that of cell A20. It depends on
    // the exact text rows() writes and has to change with it.
    const std::string cut =
        whole.substr(0, whole.find("<row r=\"20\">") + 29);  // after row 20's first cell's start tag
    const std::string one_walk = index_outcome(cut, RowIndexing{});
    EXPECT_EQ(one_walk, "error at " + std::to_string(cut.size()) + ": element <c> is not closed");
    for (const std::size_t chunk_bytes : {1u, 13u, 100u})
        EXPECT_EQ(index_outcome(cut, RowIndexing{3, chunk_bytes}), one_walk);
}

// What XML allows in a row: each reads as written.
struct WellFormedRowCase {
    const char* name;
    std::string row;  // row 7
    // Counted from 1, as read() takes it, so 2 is the cell in column B.
    std::int64_t column;
    CellValue value;
};

class WellFormedRows : public WorksheetTest, public ::testing::WithParamInterface<WellFormedRowCase> {};

// Indexing alone shows that nothing is refused and that chunking changes nothing; the reads after
// open() show that the value itself came through.
TEST_P(WellFormedRows, OpenAndReadAsWritten) {
    const std::string xml = sheet(rows(1, 6) + GetParam().row + rows(8, 3));
    const std::string one_walk = index_outcome(xml, RowIndexing{});
    // With position 0, rfind matches only at the very start, so npos means that the outcome does
    // not begin with the word that opens a refusal.
    EXPECT_EQ(one_walk.rfind("error", 0), std::string::npos) << one_walk;
    for (const std::size_t chunk_bytes : {1u, 29u, 200u})
        EXPECT_EQ(index_outcome(xml, RowIndexing{3, chunk_bytes}), one_walk);
    const auto worksheet = open(xml);
    EXPECT_TRUE(same(worksheet->read(7, GetParam().column), GetParam().value));
    // Row 8 follows the odd row directly. Finding its own number in B8 shows that the end of row 7
    // was taken at the right place.
    EXPECT_TRUE(same(worksheet->read(8, 2), CellValue::integer(8)));
}

// Several cases sit right beside a forbidden form. Brackets and a greater-than sign broken up by a
// space are allowed, as only the unbroken run of three is not; xml-stylesheet is an ordinary
// processing instruction although its name begins with xml; a lone colon is a legal attribute
// name. In RichText the two runs are joined and the text in rPh is left out. In BothQuoteStyles
// the value 1 is an index into the shared strings, not a number to read.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedRows,
    ::testing::Values(
        WellFormedRowCase{"BothQuoteStyles", "<row r='7'><c r='A7' t=\"s\"><v>1</v></c></row>", 1,
                          CellValue::text("beta")},
        WellFormedRowCase{"WhiteSpaceWhereverAllowed",
                          "\n  <row\n r = \"7\"\t>\n <c\tr=\"B7\"\r\n t = 'str' ><v >x</v\n></c >\n</row >\n", 2,
                          CellValue::text("x")},
        WellFormedRowCase{"ReferencesInTextAndValues",
                          "<row r=\"7\" x=\"&amp;&#60;\"><c r=\"C7\" t=\"str\"><v>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;"
                          "</v></c></row>",
                          3, CellValue::text("<&>\"'AB")},
        WellFormedRowCase{"CdataInAValue", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v><![CDATA[<b> & ]]></v></c></row>", 1,
                          CellValue::text("<b> & ")},
        WellFormedRowCase{"CommentsAndProcessingInstructions",
                          "<!-- row 7 --><?pi before?><row r=\"7\"><!----><c r=\"A7\"><!-- a - b --><v>5</v><?pi?></c>"
                          "<?xml-stylesheet href=\"x\"?></row><!-- after -->",
                          1, CellValue::integer(5)},
        WellFormedRowCase{
            "RichText",
            "<row r=\"7\"><c r=\"B7\" t=\"inlineStr\"><is><r><rPr><b/><sz val=\"11\"/></rPr><t>ri</t></r>"
            "<r><t xml:space=\"preserve\">ch </t></r><rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></is></c></row>",
            2, CellValue::text("rich ")},
        WellFormedRowCase{
            "ExtensionsInsideTheRow",
            "<row r=\"7\"><c r=\"A7\"><v>3</v><extLst><ext uri=\"{C}\"><x:y xmlns:x=\"u\"/></ext></extLst>"
            "</c><extLst><ext uri=\"{R}\"/></extLst></row>",
            1, CellValue::integer(3)},
        WellFormedRowCase{"GreaterThanInText", "<row r=\"7\"><c r=\"A7\" t=\"str\"><v>a > b ]] ]></v></c></row>", 1,
                          CellValue::text("a > b ]] ]>")},
        WellFormedRowCase{"ManyAttributes",
                          "<row r=\"7\" spans=\"1:2\" s=\"0\" customFormat=\"0\" ht=\"15\" customHeight=\"1\" "
                          "hidden=\"0\" outlineLevel=\"0\" collapsed=\"0\" thickBot=\"0\" x14ac:dyDescent=\"0.25\">"
                          "<c r=\"A7\" s = \"0\" t=\"n\" cm='0' vm=\"0\" ph=\"0\" z=\"1\" :=\"2\"><v>9</v></c></row>",
                          1, CellValue::integer(9)},
        WellFormedRowCase{"EmptyAndSelfClosedElements", "<row r=\"7\"><c r=\"A7\" /><c r=\"B7\"><v></v></c></row>", 1,
                          CellValue()}),
    [](const ::testing::TestParamInfo<WellFormedRowCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, PrefixedRowsAreCheckedAndRead) {
    const std::string ns = std::string(main_namespace);
    const std::string good = "<x:worksheet xmlns:x=\"" + ns +
                             "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>p</x:t></x:is>"
                             "</x:c></x:row></x:sheetData></x:worksheet>";
    EXPECT_TRUE(same(open(good)->read(1, 1), CellValue::text("p")));
    std::string bad = good;
    // The replacement is as long as the six characters it displaces, so a single end tag changes
    // and all else stays valid and in place.
    bad.replace(bad.find("</x:t>"), 6, "</x:r>");
    try {
        open(bad);
        FAIL() << "opened";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("end tag </x:r> does not match start tag <x:t>"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
