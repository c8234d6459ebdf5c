// The fast well-formedness check refuses exactly what Scanner's tokens with a stack of open elements
// refuse, with the same message at the same offset, and accepts what XML allows; an element is read
// to the same end as skip_element reads it.
#include "xml_well_formed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/well_formed_outcome.h"

namespace sheetmerge::workbook::xml {
namespace {

using ::sheetmerge::testing::checked_content;
using ::sheetmerge::testing::checked_element;
using ::sheetmerge::testing::scanned_content;
using ::sheetmerge::testing::skipped_element;

// One broken piece of content with the single error that both readers must report for it.
struct MalformedCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and made of
    // characters a test name may hold.
    const char* name;
    std::string content;
    std::string what;  // the whole message
    std::string at;    // where the fault is: the first place this text occurs in the content
};

class MalformedContent : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedContent, IsRefusedWhereTheFaultIsAsScannerRefusesIt) {
    const std::string& content = GetParam().content;
    // The expected offset is looked up instead of counted by hand. The search finds the first
    // occurrence, so the text has to be long enough to skip earlier look-alikes.
    const std::size_t at = content.find(GetParam().at);
    // A typing slip in a case stops here, before npos could end up in the expected message.
    ASSERT_NE(at, std::string::npos);
    const std::string expected = "error at " + std::to_string(at) + ": " + GetParam().what;
    // The fast check and the scanner are each compared with the same expected string, so a shared
    // mistake fails as surely as a disagreement.
    EXPECT_EQ(checked_content(content, 0, content.size()), expected);
    EXPECT_EQ(scanned_content(content, 0, content.size()), expected);
}

// In RepeatedAttribute the location text is r="A1"/> with its closing "/>", because r="A1" alone
// would be found at offset 3 and the fault is the second one, at 16. Unterminated constructs are
// reported where they open: the comment in "<c><!-- a </c>" at 3, an unclosed value at its quote.
// The long texts put the fault behind 40 plain bytes, at offset 44 for the bare ampersand and 43
// for "]]>", so a scan that takes many bytes at once must still give the exact place.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedContent,
    ::testing::Values(
        MalformedCase{"MismatchedEndTag", "<c><x></y></c>", "end tag </y> does not match start tag <x>", "</y>"},
        MalformedCase{"MismatchedDeep", "<c><is><r><t>x</r></t></is></c>", "end tag </r> does not match start tag <t>",
                      "</r>"},
        MalformedCase{"UnbalancedCell", "<c><v>1</c>", "end tag </c> does not match start tag <v>", "</c>"},
        MalformedCase{"EndTagWithoutStart", "<c/></x>", "end tag </x> has no start tag", "</x>"},
        MalformedCase{"NoName", "<c>< t=\"x\">1</f></c>",
                      "'<' that starts no element, comment or processing instruction", "< t"},
        MalformedCase{"NameStartsWithDigit", "<1x/>", "'<' that starts no element, comment or processing instruction",
                      "<1x"},
        MalformedCase{"NameStartsWithDash", "<-a/>", "'<' that starts no element, comment or processing instruction",
                      "<-a"},
        MalformedCase{"BadByteInName", "<a#b/>", "unexpected character '#' in start tag <a>", "#"},
        MalformedCase{"BadByteInEndTag", "<c></c#>", "unexpected character in end tag </c>", "#"},
        MalformedCase{"EndTagWithoutName", "<c></ c>", "end tag without a valid element name", "</"},
        MalformedCase{"QuotesForAName", "<c r=\"A1\" st\"\"=>", "attribute st of <c> has no value", "\"\"="},
        MalformedCase{"AttributeWithoutValue", "<c hidden></c>", "attribute hidden of <c> has no value", "></c>"},
        MalformedCase{"UnquotedValue", "<c r=A1/>", "value of attribute r is not quoted", "A1"},
        MalformedCase{"ValueNotClosed", "<c r=\"A1/>", "unterminated value of attribute r", "\""},
        MalformedCase{"RepeatedAttribute", "<c r=\"A1\" s=\"1\" r=\"A1\"/>",
                      "attribute r appears twice in start tag <c>", "r=\"A1\"/>"},
        MalformedCase{"RepeatedLongAttribute", "<c spans=\"1\" x:a=\"1\" spans='2'/>",
                      "attribute spans appears twice in start tag <c>", "spans='2'"},
        MalformedCase{"RepeatedNinthAttribute",
                      "<c a=\"\" b=\"\" d=\"\" e=\"\" g=\"\" h=\"\" i=\"\" j=\"\" k=\"\" k=\"\"/>",
                      "attribute k appears twice in start tag <c>", "k=\"\"/>"},
        MalformedCase{"NoSpaceBetweenAttributes", "<c r=\"A1\"s=\"1\"/>", "unexpected character 's' in start tag <c>",
                      "s="},
        MalformedCase{"SlashWithoutGt", "<c r=\"A1\"/ >", "'/' not followed by '>' in start tag <c>", "/ >"},
        MalformedCase{"LtInValue", "<c s=\"<\"/>", "'<' inside the value of attribute s", "<\""},
        MalformedCase{"UnknownEntityInText", "<v>&bogus;</v>", "unknown entity &bogus;", "&bogus;"},
        MalformedCase{"NulReferenceInText", "<v>&#0;</v>",
                      "character reference &#0; names a character XML does not allow", "&#0;"},
        MalformedCase{"SurrogateReferenceInText", "<v>a&#xD800;</v>",
                      "character reference &#xD800; names a character XML does not allow", "&#xD800;"},
        MalformedCase{"BareAmpersandInLongText", "<t>" + std::string(40, 'x') + " & y</t>",
                      "'&' that starts no entity or character reference (write it as &amp;)", "& y"},
        MalformedCase{"UnknownEntityInValue", "<c s=\"&bogus;\"/>", "unknown entity &bogus;", "&bogus;"},
        MalformedCase{"NulReferenceInValue", "<c s='&#0;'/>",
                      "character reference &#0; names a character XML does not allow", "&#0;"},
        MalformedCase{"SurrogateReferenceInValue", "<c s=\"&#xDFFF;\"/>",
                      "character reference &#xDFFF; names a character XML does not allow", "&#xDFFF;"},
        MalformedCase{"CdataEndInText", "<v>a]]>b</v>", "\"]]>\" in character data (write it as ]]&gt;)", "]]>"},
        MalformedCase{"CdataEndInLongText", "<t>" + std::string(40, 'x') + "]]></t>",
                      "\"]]>\" in character data (write it as ]]&gt;)", "]]>"},
        MalformedCase{"CdataEndAfterAReference", "<t>&amp;]]></t>", "\"]]>\" in character data (write it as ]]&gt;)",
                      "]]>"},
        MalformedCase{"DashesInComment", "<c><!-- a -- b --></c>", "\"--\" inside a comment", "-- b"},
        MalformedCase{"DashBeforeCommentEnd", "<c><!-- a ---></c>", "\"--\" inside a comment", "--->"},
        MalformedCase{"UnterminatedComment", "<c><!-- a </c>", "unterminated comment", "<!--"},
        MalformedCase{"UnterminatedCdata", "<v><![CDATA[1</v>", "unterminated CDATA section", "<![CDATA["},
        MalformedCase{"PiWithoutTarget", "<c><? x?></c>", "processing instruction without a target", "<?"},
        MalformedCase{"PiTargetRunsOn", "<c><?x\"y\"?></c>",
                      "processing instruction target not followed by white space", "\"y"},
        MalformedCase{"XmlDeclarationInContent", "<c><?xml version=\"1.0\"?></c>",
                      "an XML declaration is allowed only at the start of the document", "<?xml"},
        MalformedCase{"Doctype", "<c><!DOCTYPE c></c>", "a document type declaration is not allowed here", "<!D"},
        MalformedCase{"OtherMarkup", "<c><!ELEMENT c></c>", "unexpected markup \"<!\"", "<!E"},
        MalformedCase{"LtAtTheEnd", "x<", "the document ends inside markup", "<"},
        MalformedCase{"TagCutShort", "<c r=\"A1\"", "unterminated start tag <c>", "<c"},
        MalformedCase{"EndTagCutShort", "<c></c", "unterminated end tag </c>", "</c"}),
    [](const ::testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

TEST(MalformedContent, LeftOpenIsReportedAtTheEndOfTheRange) {
    // The content is 11 bytes long and v is closed, so c is the one element still open when the
    // range ends.
    const std::string content = "<c><v>1</v>";
    EXPECT_EQ(checked_content(content, 0, content.size()), "error at 11: element <c> is not closed");
    // Only the range counts: the bytes after it close nothing and are not read.
    const std::string longer = content + "</c>< junk";
    EXPECT_EQ(checked_content(longer, 0, content.size()), "error at 11: element <c> is not closed");
    // Starting at 3 leaves out "<c>", and what remains, "<v>1</v>", is balanced by itself. The
    // check knows nothing of elements opened before its range.
    EXPECT_EQ(checked_content(longer, 3, content.size()), "well-formed");
}

// What XML allows in rows: prefixes, both quotes, white space wherever it may stand, references,
// CDATA, comments, processing instructions, rich text, extensions, and shapes the inline reading
// leaves to the long way (spaces around '=', a reference or the other quote in a value, many
// attributes, one-byte names that share their low bits).
TEST(WellFormedContent, IsAcceptedAsScannerAcceptsIt) {
    // The names z and ':' share their low six bits, and A and a their low five, yet the four are
    // different attributes and must not be taken for repeats. The ten-attribute cell is the
    // accepted counterpart of the repeated tenth attribute above. The last entry nests 18
    // elements.
    const std::vector<std::string> contents = {
        "",
        "  \n\t ",
        "<c r=\"A1\" s=\"2\" t=\"s\"><v>12</v></c><c r='B1'><v>1.5</v></c>",
        "<x:c r=\"A1\" x:t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c>",
        "<c\tr = 'A1'\n t\r\n=\"str\" ><v >a &amp; b &lt; c &gt; &quot;&apos;&#65;&#x42;&#x1F600;</v ></c\n>",
        "<c r=\"A1\" s=\"&#49;\" x=\"a'b\" y='a\"b' z=\"a>b\"/>",
        "<c r=\"A1\" t=\"str\"><v><![CDATA[<row r=\"2\"/> & ]] ]>]]></v></c>",
        "<!----><!-- a - b --><c r=\"A1\"><!-- in a cell --><v>1</v><?pi data?></c><?xml-stylesheet href=\"x\"?>",
        "<c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/><sz val=\"11\"/></rPr><t>a</t></r><r><t xml:space=\"preserve\"> "
        "b</t></r><rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></is></c>",
        "<c r=\"A1\"><f t=\"shared\" ref=\"A1:A9\" si=\"0\">B1*2</f><v>4</v></c><extLst><ext uri=\"{X}\" "
        "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\"><x14:a/></ext></extLst>",
        "<c a=\"1\" b=\"1\" d=\"1\" e=\"1\" g=\"1\" h=\"1\" i=\"1\" j=\"1\" k=\"1\" l=\"1\"/>",
        "<c z=\"1\" :=\"2\" A=\"3\" a=\"4\"/>",
        "<c>a > b ]] ]> ]]]</c>",
        "<c>" + std::string(100, 'x') + "</c><t>" + std::string(50, ' ') + "&amp;</t>",
        "<\xC3\xA9l \xC3\xA9=\"\xE2\x82\xAC\">\xE2\x82\xAC</\xC3\xA9l>",
        "<a><b><c><d><e><f><g><h><i><j><k><l><m><n><o><p><q><r/></q></p></o></n></m></l></k></j></i></h></g></f></e>"
        "</d></c></b></a>",
    };
    // The verdict is stated for both readers, so content that both wrongly refused would fail here
    // too.
    for (const std::string& content : contents) {
        EXPECT_EQ(checked_content(content, 0, content.size()), "well-formed") << content;
        EXPECT_EQ(scanned_content(content, 0, content.size()), "well-formed") << content;
    }
}

TEST(ElementContent, IsNestedAsDeepAsSkipElementAllowsAndNoDeeper) {
    // The depths straddle the limit by one on either side. The last one, 200000, is also deep
    // enough to strain the call stack of a reader that recursed once per element.
    for (const std::size_t depth : {max_nesting - 1, max_nesting, max_nesting + 1, std::size_t{200000}}) {
        std::string element;
        for (std::size_t i = 0; i < depth; ++i) element += "<a>";
        for (std::size_t i = 0; i < depth; ++i) element += "</a>";
        // Both outcomes are compared with each other and not with a fixed text, so this holds
        // whatever the value of max_nesting is, as long as the two readers apply the same limit.
        EXPECT_EQ(checked_element(element, 0), skipped_element(element, 0)) << depth;
        // The same nesting read as plain content, where the outermost element is itself part of
        // the content, must also be judged alike.
        EXPECT_EQ(checked_content(element, 0, element.size()), scanned_content(element, 0, element.size())) << depth;
    }
}

// A row with every kind of markup a sheet holds, and then every byte of it replaced by one that
// matters to the syntax, deleted, or the row cut there: the check and Scanner agree on each.
const std::string rich_row =
    "<row r=\"7\" spans=\"1:4\" x14ac:dyDescent=\"0.25\"><c r=\"A7\" s=\"3\" t=\"s\"><v>12</v></c>"
    "<c r='B7' t=\"inlineStr\"><is><r><rPr><b/></rPr><t xml:space=\"preserve\"> a &amp; b</t></r></is></c>"
    "<!-- note --><c r=\"C7\"><f t=\"shared\" ref=\"C7:C9\" si=\"0\">A7&gt;1</f><v>1</v></c>"
    "<c r=\"D7\" t=\"str\"><v><![CDATA[x]]></v></c><?pi x?><extLst><ext uri=\"u\"/></extLst>\n</row>";

TEST(ElementContent, AgreesWithSkipElementOnTheRowItself) {
    // "</row>" takes the last 6 bytes, so the content ends at size minus 6 and the element at
    // size. The line end before that tag still belongs to the content.
    EXPECT_EQ(checked_element(rich_row, 0),
              "element to " + std::to_string(rich_row.size() - 6) + "-" + std::to_string(rich_row.size()));
    EXPECT_EQ(checked_content(rich_row, 0, rich_row.size()), "well-formed");
}

TEST(ElementContent, AgreesWithScannerOnEveryChangeOfOneByte) {
    // 18 bytes: the markup delimiters, quotes and white space, and x and 1, which can turn up in
    // names, values and references.
    const std::string replacements = "<>&;\"'/=! -?][#x1\t";
    std::vector<std::string> variants;
    // For a row of n bytes this builds n + 1 cuts, n deletions and 18n replacements, 20n + 1
    // variants in total. A replacement equal to the byte it replaces just repeats the intact row.
    for (std::size_t i = 0; i <= rich_row.size(); ++i) {
        // The cut before byte i runs from the empty string at 0 to the whole row at the last step,
        // where there is no byte left to delete or replace.
        variants.push_back(rich_row.substr(0, i));
        if (i == rich_row.size()) break;
        variants.push_back(rich_row.substr(0, i) + rich_row.substr(i + 1));
        for (const char c : replacements) {
            std::string changed = rich_row;
            changed[i] = c;
            variants.push_back(changed);
        }
    }
    std::size_t refused = 0;
    for (const std::string& variant : variants) {
        const std::string checked = checked_content(variant, 0, variant.size());
        // ASSERT stops at the first disagreement; with this many variants, going on could flood
        // the output with the same failure.
        ASSERT_EQ(checked, scanned_content(variant, 0, variant.size())) << variant;
        // Here the variant is read as one element from its start tag, so the reported end is
        // compared as well as the errors.
        ASSERT_EQ(checked_element(variant, 0), skipped_element(variant, 0)) << variant;
        ASSERT_TRUE(::sheetmerge::testing::plain_start_tags_agree(variant)) << variant;
        // Inside the row, as the opening pass reads it.
        const std::size_t content_begin = rich_row.find('>') + 1;
        // Cuts that end within the start tag leave no content to read from here.
        if (variant.size() > content_begin) {
            ASSERT_EQ(checked_content(variant, content_begin, variant.size()),
                      scanned_content(variant, content_begin, variant.size()))
                << variant;
        }
        refused += checked.starts_with("error") ? 1 : 0;
    }
    // If nearly every variant were accepted, agreement would prove little. Requiring more than
    // half to be refused keeps the comparison meaningful.
    EXPECT_GT(refused, variants.size() / 2);  // the changes do reach the checks
}

TEST(ElementContent, HandsOnEveryStartTagInOrderWithItsDepth) {
    // Collects name and depth in the order the callback is called, with a slash marking
    // self-closing tags.
    std::vector<std::pair<std::string, std::size_t>> met;
    // The check begins after the start tag of row, whose name is passed separately so that the
    // closing tag can be matched against it.
    const std::size_t start_end = rich_row.find('>') + 1;
    const ElementExtent extent =
        check_element_content(rich_row, start_end, "row", [&](const Token& tag, std::size_t depth) {
            // A fresh Scanner started at the tag's own offset gives an independent token to
            // compare field by field. This catches a fast path that finds the right name but the
            // wrong end or attribute range.
            const Token scanned = Scanner(rich_row, tag.begin).next();  // the token Scanner makes of it
            EXPECT_EQ(tag.kind, scanned.kind);
            EXPECT_EQ(tag.end, scanned.end);
            EXPECT_EQ(tag.name, scanned.name);
            EXPECT_EQ(tag.attributes, scanned.attributes);
            EXPECT_EQ(tag.self_closing, scanned.self_closing);
            met.emplace_back(std::string(tag.name) + (tag.self_closing ? "/" : ""), depth);
        });
    // Reading stops after "</row>", which here is also the end of the string.
    EXPECT_EQ(extent.end, rich_row.size());
    // Depth counts from the content of row, so a cell is at 0 and b, inside c, is, r and rPr, is
    // at 4. The row itself, end tags, comments, CDATA and processing instructions are not handed
    // on.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"c", 0}, {"v", 1}, {"c", 0}, {"is", 1}, {"r", 2}, {"rPr", 3},    {"b/", 4},  {"t", 3},
        {"c", 0}, {"f", 1}, {"v", 1}, {"c", 0},  {"v", 1}, {"extLst", 0}, {"ext/", 1}};
    EXPECT_EQ(met, expected);
}

TEST(ElementContent, AFaultFoundAtAStartTagStopsTheCheckThere) {
    // The x tag starts at 9, after 5 bytes of "<row>" and 4 of "<c/>". The mismatched "</y>" comes
    // later, at 12, so an error about it would show that the callback ran too late.
    const std::string row = "<row><c/><x></y></row>";
    try {
        // Content starts at 5, just past "<row>". The c tag goes through the callback without
        // complaint first.
        check_element_content(row, 5, "row", [&](const Token& tag, std::size_t) {
            if (tag.name == "x") throw SyntaxError("no x here", tag.begin);
        });
        FAIL() << "accepted";
    } catch (const SyntaxError& error) {
        // The callback's own message and offset must arrive unchanged, neither wrapped nor
        // replaced by the mismatch that follows.
        EXPECT_STREQ(error.what(), "no x here");
        EXPECT_EQ(error.offset(), 9u);
    }
}

}  // namespace
}  // namespace sheetmerge::workbook::xml
