// The rows of <sheetData> indexed in chunks on several threads give what the one walk gives: the
// same index, or the same first error, whatever the thread count and the chunk size, also where the
// guessed start of a chunk lies inside a comment, CDATA, an attribute value or another element.
#include <gtest/gtest.h>

#include <string>

#include "support/index_outcome.h"
#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using ::sheetmerge::testing::index_outcome;
using ::sheetmerge::testing::sheet;

// `count` rows numbered from `first`, each with two cells.
std::string rows(int first, int count) {
    std::string xml;
    // The end is exclusive: rows(5, 10) gives rows 5 to 14. Cases join several calls, so the next
    // call has to start past that end, unless the case wants a repeated or backward row, as
    // rows(1, 20) + rows(5, 10) does.
    for (int row = first; row < first + count; ++row) {
        const std::string number = std::to_string(row);
        xml += "<row r=\"" + number + "\"><c r=\"A" + number + "\"><v>" + number + "</v></c><c r=\"C" + number +
               "\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
    }
    return xml;
}

// `count` rows without r, each with one cell without r.
std::string unnumbered_rows(int count) {
    // Nothing in these rows says where they stand, so their numbers come from the row before them.
    // After rows(1, 5), six of them are rows 6 to 11, and a chunk that starts among them cannot
    // tell that from its own bytes.
    std::string xml;
    for (int row = 0; row < count; ++row) xml += "<row><c><v>1</v></c></row>";
    return xml;
}

// One whole worksheet part and what the one walk must make of it. The name becomes part of the
// test's name, where googletest takes letters, digits and underscores and wants no two alike.
struct ChunkCase {
    const char* name;
    std::string xml;
    const char* error;  // a part of the one walk's error message; empty when the sheet opens
};

class ChunkedRows : public ::testing::TestWithParam<ChunkCase> {};

// The default RowIndexing gives the reference outcome, and every pairing of thread count and chunk
// size must reproduce that text in full. The reference is first held against the case's own
// expectation, because comparing outcomes alone would also pass if all of them were wrong in the
// same way.
TEST_P(ChunkedRows, GiveTheOneWalksIndexOrFirstError) {
    const std::string& xml = GetParam().xml;
    const std::string one_walk = index_outcome(xml, RowIndexing{});
    // The first character decides: an empty error means the sheet must open. A refusal is
    // recognised by the word "error" at the very start of the outcome, which is why rfind searches
    // from position 0 only; the same word further on would not count.
    if (*GetParam().error)
        EXPECT_NE(one_walk.find(GetParam().error), std::string::npos) << one_walk;
    else
        EXPECT_EQ(one_walk.rfind("error", 0), std::string::npos) << one_walk;
    // Chunks of 1 or 5 bytes are shorter than any row, since even <row/> takes 6, so several
    // nominal cuts fall inside one row. At 1000 bytes a short case may fit into a single chunk.
    // Four thread counts and six sizes make 24 comparisons for each case.
    for (const unsigned threads : {1u, 2u, 3u, 16u})
        for (const std::size_t chunk_bytes : {1u, 5u, 17u, 64u, 250u, 1000u})
            EXPECT_EQ(index_outcome(xml, RowIndexing{threads, chunk_bytes}), one_walk)
                << threads << " threads, chunks of " << chunk_bytes << " bytes";
}

// Rows 1 to 12 without a gap. Shared index 0 is defined in row 1, used in row 5 and defined again
// with another range in row 9, so the order in which chunks are joined matters. The text has to
// end in "</row>": BadFormulaRangeLate cuts off those six characters and puts them back before
// adding its own rows.
const std::string shared_group =
    "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A30\" si=\"0\">B1*2</f><v>2</v></c></row>" + rows(2, 3) +
    "<row r=\"5\"><c r=\"A5\"><f t=\"shared\" si=\"0\"/><v>2</v></c>"
    "<c r=\"B5\"><f t=\"shared\" ref=\"B5:B9\" si=\"1\">C5</f></c></row>" +
    rows(6, 3) +
    "<row r=\"9\"><c r=\"A9\"><f t=\"shared\" ref=\"A9:A12\" si=\"0\">D9</f></c>"
    "<c r=\"B9\"><f t=\"array\" ref=\"B9:C10\">E9</f></c></row>" +
    rows(10, 2) + "<row r=\"12\"><c r=\"A12\"><f t=\"dataTable\" ref=\"A12:B13\" dt2D=\"1\"/></c></row>";

// The expected texts follow from the numbering. In RowWithoutNumberRepeatsTheNext, rows 1 to 10
// make the bare row number 11, so the numbered row 11 after it is the duplicate. In
// FaultsInTwoChunksTheFirstWins both row 9 and the last row are faulty, and only the fault that
// stands earlier in the text may be reported, even if the later chunk is finished first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedRows,
    ::testing::Values(
        ChunkCase{"PlainRows", sheet(rows(1, 40)), ""}, ChunkCase{"EmptySheetData", sheet(""), ""},
        ChunkCase{"SelfClosingRows",
                  sheet("<row r=\"1\"/><row r=\"4\" spans=\"1:2\"/>" + rows(5, 10) + "<row r=\"20\"/>"), ""},
        ChunkCase{"RowTextInComments",
                  sheet(rows(1, 5) + "<!-- <row r=\"3\"><c r=\"A3\"/></row> <row r=\"90\"> -->" + rows(6, 5) +
                        "<!--<row r=\"7\"/>-->"),
                  ""},
        ChunkCase{"RowTextInCdata",
                  sheet(rows(1, 4) +
                        "<row r=\"5\"><c r=\"A5\" t=\"str\"><v><![CDATA[<row r=\"2\"/> <row r=\"6\">]]></v>"
                        "</c></row>" +
                        rows(6, 4)),
                  ""},
        ChunkCase{"RowTextInProcessingInstruction", sheet(rows(1, 4) + "<?note <row r=\"1\"/> ?>" + rows(5, 4)), ""},
        ChunkCase{"MarkupTextInRowAttributeValues",
                  sheet(rows(1, 4) + "<row r=\"5\" x=\"a/>b\" y='r=\"9\" >'><c r=\"A5\"/></row>" + rows(6, 4)), ""},
        ChunkCase{"RawRowTagInARowAttributeValue",
                  sheet(rows(1, 4) + "<row r=\"5\" x=\"<row r='6'>\"></row>" + rows(6, 4)), "'<' inside the value"},
        ChunkCase{"RawRowTagInACellAttributeValue",
                  sheet(rows(1, 4) + "<row r=\"5\"><c r=\"A5\" x=\"<row r='6'/>\"/></row>" + rows(6, 4)),
                  "'<' inside the value"},
        ChunkCase{"RowTagInsideAnotherElement",
                  sheet(rows(1, 4) + "<extra><row r=\"2\"><c r=\"A2\"/></row><row r=\"7\"/></extra>" + rows(5, 4)), ""},
        ChunkCase{"RowsWithoutNumbers", sheet(unnumbered_rows(30)), ""},
        ChunkCase{"RowsWithoutNumbersBetweenNumberedOnes",
                  sheet(rows(1, 5) + unnumbered_rows(6) + rows(20, 5) + unnumbered_rows(6) + rows(40, 3)), ""},
        ChunkCase{"RowWithoutNumberBeyondTheLastRow", sheet(rows(1, 10) + "<row r=\"1048576\"/><row/>" + rows(1, 3)),
                  "more rows than a worksheet can hold"},
        ChunkCase{"RowWithoutNumberRepeatsTheNext", sheet(rows(1, 10) + "<row/>" + rows(11, 5)),
                  "row 11 appears twice"},
        ChunkCase{"RowsOutOfOrderLate", sheet(rows(1, 20) + rows(5, 10)), "row 5 comes after row 20"},
        ChunkCase{"RowTwiceLate", sheet(rows(1, 20) + rows(20, 3)), "row 20 appears twice"},
        ChunkCase{"UnorderedCells",
                  sheet(rows(1, 6) + "<row r=\"7\"><c r=\"C7\"/><c r=\"A7\"/><c/></row>" + rows(8, 6) +
                        "<row r=\"14\"><c r=\"D14\"/><c r=\"B14\"><f t=\"array\" ref=\"B14:B15\">1</f></c></row>" +
                        rows(15, 3)),
                  ""},
        ChunkCase{"DuplicateCellInAnUnorderedRowLate",
                  sheet(rows(1, 12) + "<row r=\"13\"><c r=\"C13\"/><c r=\"A13\"/><c r=\"C13\"/></row>" + rows(14, 3)),
                  "cell C13 appears twice"},
        ChunkCase{"FormulaGroupsAcrossChunks", sheet(shared_group), ""},
        ChunkCase{"BadFormulaRangeLate",
                  sheet(shared_group.substr(0, shared_group.size() - 6) + "</row>" + rows(13, 3) +
                        "<row r=\"16\"><c r=\"A16\"><f t=\"array\" ref=\"A16:\">1</f></c></row>"),
                  "\"A16:\""},
        ChunkCase{"FaultsInTwoChunksTheFirstWins",
                  sheet(rows(1, 8) + "<row r=\"9\"><c r=\"A10\"/></row>" + rows(10, 8) + "<row r=\"x\"/>"),
                  "cell A10 is inside row 9"},
        ChunkCase{"FaultInsideARowAfterARowTextInAComment",
                  sheet(rows(1, 6) + "<!-- <row r=\"8\"> --><row r=\"7\"><c r=\"1A\"/></row>" + rows(8, 3)), "\"1A\""},
        ChunkCase{"UnterminatedCommentLate", sheet(rows(1, 12) + "<!-- <row r=\"20\"/>" + rows(13, 4)),
                  "unterminated comment"},
        ChunkCase{"MismatchedEndTagLate", sheet(rows(1, 12) + "</rows>" + rows(13, 4)), "does not match"},
        ChunkCase{"SheetDataNotClosed",
                  sheet(rows(1, 12)).substr(0, sheet(rows(1, 12)).find("</sheetData>")) + rows(13, 3), "is not closed"},
        ChunkCase{"RowTextAfterSheetData",
                  sheet(rows(1, 10))
                      .insert(sheet(rows(1, 10)).find("<pageMargins"),
                              "<extLst><ext uri=\"u\"><row r=\"2\"><c r=\"A2\"/></row><row r=\"30\"/>"
                              "</ext></extLst>"),
                  ""},
        ChunkCase{"SecondSheetDataAfterTheFirst",
                  sheet(rows(1, 10))
                      .insert(sheet(rows(1, 10)).find("<pageMargins"), "<sheetData>" + rows(1, 4) + "</sheetData>"),
                  "a second <sheetData>"},
        ChunkCase{"PrefixedElements",
                  "<x:worksheet xmlns:x=\"" + std::string(::sheetmerge::testing::main_namespace) +
                      "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"/></x:row><row r=\"2\"/><x:row r=\"3\"><x:c "
                      "r=\"B3\"/></x:row><x:row r=\"4\"/><x:row/></x:sheetData></x:worksheet>",
                  ""},
        ChunkCase{"TwoPrefixesForTheMainNamespace",
                  "<worksheet xmlns=\"" + std::string(::sheetmerge::testing::main_namespace) + "\" xmlns:y=\"" +
                      std::string(::sheetmerge::testing::main_namespace) +
                      "\"><sheetData><row r=\"1\"/><y:row r=\"2\"><y:c r=\"A2\"/></y:row><row r=\"3\"/>"
                      "<z:row r=\"1\"/><y:row r=\"4\"/></sheetData></worksheet>",
                  ""}),
    [](const ::testing::TestParamInfo<ChunkCase>& case_info) { return std::string(case_info.param.name); });

// A part large enough for the chunks on all usable threads that index_sheet chooses itself.
TEST(ChunkedRowsOfALargePart, GiveTheOneWalksIndex) {
    std::string content;
    // The loop stops at the first block that reaches 9 MiB. A row from rows() takes at least 84
    // bytes, so the numbers end at little more than a hundred thousand, far below the limit of
    // 1048576 rows.
    for (int block = 0; content.size() < (std::size_t{9} << 20); ++block) {
        content += rows(block * 100 + 1, 99);
        content += "<!-- <row r=\"" + std::to_string(block * 100 + 1) + "\"/> -->";
        // This row has no r, so it takes the number after the block's 99 rows: in block 0 these
        // are 1 to 99 and the row is 100, which its cell A100 must match or the sheet is refused.
        // The shared index runs from 0 to 63 and then repeats, so the same index is defined in
        // places far apart.
        content += "<row><c r=\"A" + std::to_string(block * 100 + 100) + "\"><f t=\"shared\" ref=\"A1:A2\" si=\"" +
                   std::to_string(block % 64) + "\">1</f></c></row>";
    }
    const std::string xml = sheet(content);
    // Called without a RowIndexing, index_sheet picks threads and chunks itself; the right side is
    // the one walk over the same text.
    EXPECT_EQ(::sheetmerge::testing::describe_index(index_sheet(xml)), index_outcome(xml, RowIndexing{}));
}

}  // namespace
}  // namespace sheetmerge::workbook
