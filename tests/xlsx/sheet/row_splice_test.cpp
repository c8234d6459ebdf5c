// Splicing changed rows into the original bytes: what keeps its bytes, what is rebuilt, and the
// start tags, prefixes, dimension and spans of what is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "support/pinned_to_cpus.h"
#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// The byte order mark, the blanks around the row, the comment and the odd attribute must all come
// back, so the comparison covers the whole string. Cell A1 is read first because reading a row
// must not count as a change to it.
TEST_F(WorksheetTest, SerializeWithoutChangesGivesTheOriginalBytes) {
    const std::string xml = "\xEF\xBB\xBF" + sheet(
                                                 "\n  <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\"><c r=\"A1\">"
                                                 "<v>1</v></c></row><!-- c --><row r=\"2\"/>\n",
                                                 "<dimension ref=\"A1:B2\"/><cols><col min=\"1\" max=\"2\" "
                                                 "width=\"9\"/></cols>");
    const auto worksheet = open(xml);
    worksheet->read(1, 1);
    EXPECT_EQ(worksheet->serialize(), xml);
}

TEST_F(WorksheetTest, UnchangedRowsAndCellsKeepTheirBytes) {
    // Single quotes and the blank before the closing bracket would be lost if this row were parsed
    // and written anew, so an exact match shows that its bytes were copied.
    const std::string row1 = "<row r=\"1\" ht=\"20\" customHeight=\"1\"><c r='A1' t=\"s\" ><v>0</v></c></row>";
    const std::string row2_head = "<row r=\"2\">\n  ";
    const std::string a2 = "<c r=\"A2\"><!-- note --><v> 2 </v></c>";
    const std::string c2 = "<c r=\"C2\" s=\"3\"><v>3</v></c>";
    const std::string row2_tail = "\n  <extLst/></row>";
    const std::string row3 = "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row>";
    const std::string xml = sheet(row1 + row2_head + a2 + "\n  " + c2 + row2_tail + row3);
    const auto worksheet = open(xml);
    worksheet->store(2, 2, CellValue::integer(22));
    worksheet->store(2, 3, CellValue::integer(33));
    // B2 goes straight after the end of A2, before the line break that stood between A2 and C2. C2
    // gets a new value but keeps s="3", while the comment in A2 and the extLst after the last cell
    // stay as they were.
    const std::string expected = sheet(row1 + row2_head + a2 + "<c r=\"B2\"><v>22</v></c>\n  " +
                                       "<c r=\"C2\" s=\"3\"><v>33</v></c>" + row2_tail + row3);
    EXPECT_EQ(worksheet->serialize(), expected);
}

TEST_F(WorksheetTest, CellsAfterTheLastChangeOfARowKeepTheirBytes) {
    // The comment inside C1 holds a closing cell tag, so a plain search for that text would end
    // the cell too early. The next cell has no r and counts as the one after C1, which makes it
    // D1.
    const std::string tail = "<c r='C1'  ><!-- </c> --><v>3</v></c>\n<c><v>4</v></c><extLst><ext uri=\"u\"/></extLst>";
    const auto worksheet =
        open(sheet("<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c>" + tail + "</row>"));
    worksheet->store(1, 1, CellValue::integer(10));
    worksheet->fill(1, 2);
    const std::string out = worksheet->serialize();
    // B1 has no s attribute and so has format 0. The fill therefore writes the highlighted
    // counterpart of format 0 and leaves the value 2 alone.
    EXPECT_NE(out.find("<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>10</v></c><c r=\"B1\" s=\"" +
                       std::to_string(styles.highlighted(0)) + "\"><v>2</v></c>" + tail + "</row>"),
              std::string::npos)
        << out;
    // Reading column 4 proves that the cell without r still counts as D1 after A1 and B1 were
    // rebuilt in front of it.
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 4), CellValue::integer(4)));
}

// Changes to a row made over several visits, with reads of it and of other rows between, all reach
// the saved row; a cell without r after a dropped one says where it is.
TEST_F(WorksheetTest, ARowChangedOverSeveralVisitsSavesAsIfChangedAtOnce) {
    const std::string row3 = "<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>";
    // Row 2 lists B2 before A2. Once A2 is changed, the expected row has its cells in column
    // order, whereas row 3, which is only read, keeps its bytes.
    const auto worksheet = open(
        sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c><v>3</v></c><c r=\"E1\"><v>5</v></c>"
              "</row><row r=\"2\"><c r=\"B2\"><v>2</v></c><c r=\"A2\"><v>1</v></c></row>" +
              row3));
    worksheet->store(1, 1, CellValue::integer(10));
    worksheet->read(3, 1);
    worksheet->store(2, 1, CellValue::integer(11));
    EXPECT_TRUE(same(worksheet->read(1, 3), CellValue::integer(3)));
    // Storing an empty value removes B1 altogether. The third cell would then count as column 2 if
    // it still had no r, which is why r="C1" is expected in the saved row.
    worksheet->store(1, 2, CellValue());
    EXPECT_TRUE(same(worksheet->read(2, 2), CellValue::integer(2)));
    worksheet->fill(1, 5);
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue::integer(10)));
    const std::string expected =
        sheet("<row r=\"1\"><c r=\"A1\"><v>10</v></c><c r=\"C1\"><v>3</v></c><c r=\"E1\" s=\"" +
              std::to_string(styles.highlighted(0)) +
              "\"><v>5</v></c></row><row r=\"2\"><c r=\"A2\"><v>11</v></c><c r=\"B2\"><v>2</v></c></row>" + row3);
    EXPECT_EQ(worksheet->serialize(), expected);
}

TEST_F(WorksheetTest, NewElementsUseThePrefixOfSheetData) {
    const auto worksheet = open(prefixed_sheet);
    worksheet->store(2, 1, CellValue::text("new"));
    worksheet->store(5, 3, CellValue::integer(5));
    const std::string out = worksheet->serialize();
    // A2 is new and must come before the B2 that the row already has. The row, the cell and the
    // inline string elements inside it all need the prefix, since an element without it could fall
    // outside the worksheet's namespace.
    EXPECT_NE(out.find("<x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t>new</x:t></x:is></x:c><x:c r=\"B2\""),
              std::string::npos)
        << out;
    // Row 5 lies beyond the last row of the file, so it is written between that row's end and the
    // end tag of sheetData.
    EXPECT_NE(out.find("</x:row><x:row r=\"5\"><x:c r=\"C5\"><x:v>5</x:v></x:c></x:row></x:sheetData>"),
              std::string::npos)
        << out;
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(2, 1), CellValue::text("new")));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::text("prefixed")));
    EXPECT_TRUE(same(saved->read(5, 3), CellValue::integer(5)));
}

// One cell is left as it was and its neighbour is stored, so reopening shows that both a kept
// value and a written one can be read from the saved sheet.
TEST_F(WorksheetTest, StrictSheetsStayStrict) {
    const auto worksheet = open(strict_sheet);
    worksheet->store(1, 2, CellValue::boolean(false));
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::text("alpha")));
    EXPECT_TRUE(same(saved->read(1, 2), CellValue::boolean(false)));
}

struct DimensionCase {
    const char* name;
    // The ref in the file, which may be a range, a single cell or text that is no ref at all.
    const char* before;
    std::int64_t row;
    std::int64_t column;
    const char* expected;  // the ref afterwards
};

class DimensionGrowth : public WorksheetTest, public ::testing::WithParamInterface<DimensionCase> {};

TEST_P(DimensionGrowth, OnlyWhenTheUsedRangeGrows) {
    const std::string rows = "<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>";
    // The only cell in the file is B2 whatever the ref says, so growth has to start from the ref:
    // with A1:C3, a store in C3's row or column range must not shrink it to the cells present.
    const auto worksheet = open(sheet(rows, std::string("<dimension ref=\"") + GetParam().before + "\"/>"));
    worksheet->store(GetParam().row, GetParam().column, CellValue::integer(1));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find(std::string("<dimension ref=\"") + GetParam().expected + "\"/>"), std::string::npos) << out;
}

// The new ref is the smallest range holding the old one and the stored cell: A1:C3 with row 7,
// column 5 (E7) gives A1:E7, and B2 with row 4, column 2 gives B2:B4. A ref that stays one cell is
// not written as a range, and one that cannot be parsed is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DimensionGrowth,
    ::testing::Values(DimensionCase{"Grows", "A1:C3", 7, 5, "A1:E7"}, DimensionCase{"Inside", "A1:C3", 2, 3, "A1:C3"},
                      DimensionCase{"UpAndLeft", "B2:C3", 1, 1, "A1:C3"},
                      DimensionCase{"FromOneCell", "B2", 4, 2, "B2:B4"}, DimensionCase{"SameCell", "B2", 2, 2, "B2"},
                      DimensionCase{"Unparsable", "bogus", 9, 9, "bogus"}),
    [](const ::testing::TestParamInfo<DimensionCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, SpansAreKeptWhileRightAndDroppedOtherwise) {
    const auto worksheet =
        open(sheet("<row r=\"1\" spans=\"1:3\" ht=\"9\"><c r=\"A1\"><v>1</v></c></row>"
                   "<row r=\"2\" spans=\"1:3\"><c r=\"A2\"><v>1</v></c></row>"));
    // Column 3 still lies within 1:3, so row 1 keeps its start tag. Column 4 does not, and row 2
    // loses the spans attribute rather than having it widened to 1:4.
    worksheet->store(1, 3, CellValue::integer(3));
    worksheet->store(2, 4, CellValue::integer(4));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find("<row r=\"1\" spans=\"1:3\" ht=\"9\">"), std::string::npos) << out;
    EXPECT_NE(out.find("<row r=\"2\">"), std::string::npos) << out;
}

TEST_F(WorksheetTest, SelfClosingRowGainsCells) {
    const auto worksheet = open(sheet("<row r=\"1\" ht=\"9\"/><row r=\"2\"/>"));
    worksheet->store(1, 2, CellValue::integer(2));
    const std::string out = worksheet->serialize();
    // Row 1 has to be opened up into a start and an end tag to hold B1, with ht kept. Row 2 has no
    // change and stays self-closing.
    EXPECT_NE(out.find("<row r=\"1\" ht=\"9\"><c r=\"B1\"><v>2</v></c></row><row r=\"2\"/>"), std::string::npos) << out;
    EXPECT_TRUE(same(reopen(*worksheet)->read(1, 2), CellValue::integer(2)));
}

// Records what a sheet writes to a sink: all of it, and its largest single piece.
struct RecordingSink : ByteSink {
    void write(std::string_view bytes) override {
        // The bytes are copied here, so the view need not stay valid after the call.
        text.append(bytes);
        largest = std::max(largest, bytes.size());
    }
    std::string text;
    std::size_t largest = 0;
};

// A save streams the sheet: however many rows are rebuilt, next to one another or as new rows of
// an empty sheet, they reach the sink in bounded pieces, and the pieces make the whole sheet.
TEST_F(WorksheetTest, RebuiltRowsReachASinkInBoundedPieces) {
    constexpr int rows = 20000;
    std::string existing;
    for (int row = 1; row <= rows; ++row)
        existing += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>1</v></c></row>";
    std::string no_rows = sheet("");
    // The text replaced is 23 characters long, 11 for the start tag and 12 for the end tag. If the
    // fixture wrote it otherwise, find would give npos and replace would throw instead of letting
    // the test run on the wrong sheet.
    no_rows.replace(no_rows.find("<sheetData></sheetData>"), 23, "<sheetData/>");
    for (const std::string& xml : {sheet(existing), no_rows}) {
        const auto worksheet = open(xml);
        for (int row = 1; row <= rows; ++row) worksheet->store(row, 2, CellValue::integer(row));
        RecordingSink sink;
        worksheet->serialize(sink);
        EXPECT_EQ(sink.text, worksheet->serialize());
        // At 20 bytes a row this is over 400,000 bytes, more than the 262,144 allowed for one
        // piece below. A sheet sent in a single write would therefore fail the next check.
        EXPECT_GT(sink.text.size(), std::size_t{20} * rows);
        EXPECT_LT(sink.largest, std::size_t{1} << 18);
    }
}

// The sheet's rows are spliced in ranges on as many threads as the process may use: whatever that
// number, the saved bytes (as one string and through a sink) are those of one thread. The sheets
// span several ranges, by bytes and by rows: stored and new cells, fills, a dropped cell, new rows
// between the file's rows and after its last, and a sheet of new rows only.
TEST_F(WorksheetTest, SplicedOnAnyNumberOfThreadsGivesTheBytesOfOne) {
    constexpr int rows = 9000;  // every second row number, 3.4 MB
    std::string existing;
    for (int i = 1; i <= rows; ++i) {
        const std::string n = std::to_string(2 * i);
        // C is left out between B and D so that a store in column 3 has to insert a cell, and the
        // 280 blanks make the sheet large without adding cells.
        existing += "<row r=\"" + n + "\" spans=\"1:4\"><c r=\"A" + n + "\" t=\"s\"><v>0</v></c><c r=\"B" + n +
                    "\"><v>" + std::to_string(i) + "</v></c><c r=\"D" + n + "\" s=\"3\"><v>" +
                    std::to_string(i * 7 % 1000) + ".5</v></c>" + std::string(280, ' ') + "</row>";
    }
    std::string no_rows = sheet("");
    no_rows.replace(no_rows.find("<sheetData></sheetData>"), 23, "<sheetData/>");
    // The steps 3, 5, 7, 11 and 13 share no factor, so the changes meet in varying combinations:
    // row i = 15 has both a store and a fill, and i = 105 also gains a cell in column 3.
    const auto change = [](workbook::Worksheet& worksheet, bool has_rows) {
        for (int i = 1; i <= rows; ++i) {
            const std::int64_t row = has_rows ? 2 * i : i;
            if (i % 3 == 0) worksheet.store(row, 2, CellValue::text("stored " + std::to_string(i)));
            if (i % 5 == 0) worksheet.fill(row, 4);
            if (i % 7 == 0) worksheet.store(row, 3, CellValue::real(i + 0.25));
            // The file has even row numbers only, so row - 1 is always a gap: i = 11 adds row 21
            // between rows 20 and 22.
            if (has_rows && i % 11 == 0) worksheet.store(row - 1, 5, CellValue::integer(i));  // a new row
            if (has_rows && i % 13 == 0) worksheet.store(row, 1, CellValue());                // dropped
        }
        if (has_rows)
            for (int i = 1; i <= 300; ++i) worksheet.store(2 * rows + i, 1, CellValue::integer(i));
    };
    for (const bool has_rows : {true, false}) {
        const std::string xml = has_rows ? sheet(existing) : no_rows;
        // The sheet with rows must exceed 3,145,728 bytes, or it might no longer be split by
        // bytes; the sheet without rows need only not be empty.
        ASSERT_GT(xml.size(), has_rows ? std::size_t{3} << 20 : 0);
        const auto worksheet = open(xml);
        change(*worksheet, has_rows);
        std::string one;
        {
            // The inner block ends this pin before the other thread counts are tried.
            testing::PinnedToCpus pinned(1);
            if (!pinned.ok()) GTEST_SKIP() << "the system does not let this process pin itself to one CPU";
            one = worksheet->serialize();
        }
        ASSERT_GT(one.size(), std::size_t{20} * rows);
        for (const int threads : {2, 3, 0}) {
            // Made anew on each pass, so one pin is gone before the next is set. With 0 it stays
            // empty and the process runs unpinned.
            std::optional<testing::PinnedToCpus> pinned;
            if (threads > 0) {
                pinned.emplace(threads);
                if (!pinned->ok()) continue;  // fewer CPUs than that
            }
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of several
            // megabytes, as EXPECT_EQ would.
            EXPECT_TRUE(worksheet->serialize() == one) << threads << " threads (0: all), rows " << has_rows;
            RecordingSink sink;
            worksheet->serialize(sink);
            EXPECT_TRUE(sink.text == one) << threads << " threads (0: all), rows " << has_rows;
            EXPECT_LT(sink.largest, std::size_t{1} << 18);
        }
        const auto saved = reopen(*worksheet);
        // The text "stored 3" comes from i = 3, which is row 6 in the sheet with even rows and row
        // 3 in the other. Likewise i = 11 gives row 21, and only where the file has rows, so the
        // other sheet must read as empty there.
        EXPECT_TRUE(same(saved->read(has_rows ? 6 : 3, 2), CellValue::text("stored 3")));
        EXPECT_TRUE(same(saved->read(has_rows ? 21 : 11, 5), has_rows ? CellValue::integer(11) : CellValue()));
        if (has_rows) {
            EXPECT_TRUE(same(saved->read(2 * rows + 300, 1), CellValue::integer(300)));
        }
    }
}

TEST_F(WorksheetTest, LastRowAndColumnCoverStores) {
    const auto worksheet = open(sheet("<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>"));
    worksheet->store(2, 7, CellValue::integer(1));
    worksheet->store(12, 3, CellValue::integer(1));
    EXPECT_EQ(worksheet->last_row(), 12);
    // The last row is checked exactly, but the last column only has to be at least the stored one,
    // so callers may take it as an upper bound and not as the exact last cell.
    EXPECT_GE(worksheet->last_column(2), 7);
    EXPECT_GE(worksheet->last_column(12), 3);
}

}  // namespace
}  // namespace sheetmerge::workbook
