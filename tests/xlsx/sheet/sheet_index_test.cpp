// The opening pass: structural faults refuse the sheet when it is opened; rows and their extent.
#include "sheet_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// Checks three parts of the message apart from each other: the sheet and part named at its start,
// the case's own detail anywhere in it, and a place in the text. The line number itself is not
// compared, so a case may change its markup without a new expectation.
void expect_malformed(const Error& error, const char* detail) {
    const std::string message = error.what();
    // Searching backwards from position 0 can match only at the start, so the result is 0 for the
    // right prefix and npos otherwise.
    EXPECT_EQ(message.rfind("worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: ", 0), 0u) << message;
    EXPECT_NE(message.find(detail), std::string::npos) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
}

// The body has two phases, opening and then reading and saving, and a case says in which of them
// its fault must show. The cases that sheet_rows_test.cpp instantiates for this suite have no body
// of their own there and rely on this one.
TEST_P(MalformedWorksheets, AreRefusedNamingSheetAndPart) {
    // Declared outside the try block because the second phase goes on using the worksheet that the
    // first one opened.
    std::unique_ptr<Worksheet> worksheet;
    try {
        worksheet = open(GetParam().xml);
    } catch (const Error& error) {
        // An error here is right only for a case marked as opening. One marked as reading fails at
        // this check, yet its message is still examined below.
        EXPECT_EQ(GetParam().when, FoundWhen::opening) << error.what();
        expect_malformed(error, GetParam().detail);
        // Opening failed, so there is no worksheet to read from; without this return the second
        // phase would use a null pointer.
        return;
    }
    // Reached only when the sheet opened. For a case marked as opening this fails but does not
    // stop the test, so the output also shows whether reading or saving would have found the
    // fault.
    EXPECT_EQ(GetParam().when, FoundWhen::reading) << "opened";
    try {
        // Nine reads cover A1 to C3, enough for the short rows of the cases marked as reading:
        // "1A" stands in the first cell of row 1.
        for (std::int64_t row = 1; row <= 3; ++row)
            for (std::int64_t column = 1; column <= 3; ++column) worksheet->read(row, column);
        // The store goes into row 1, where the faulty cell is, but at the last column, so it
        // replaces none of the cells the cases write. Together with serialize it gives a fault
        // that the reads passed over two more chances to show.
        worksheet->store(1, Worksheet::max_columns, CellValue::integer(1));
        worksheet->serialize();
        FAIL() << "read and saved without error";
    } catch (const Error& error) {
        expect_malformed(error, GetParam().detail);
    }
}

// Several cases depend on implied positions. After XFD1, column 16384 and the last one, a cell
// without r would be column 16385, so it is "more cells" and not a bad reference. After B1 and A1,
// a cell without r follows A1 and is therefore B1 again. An opening row without r is row 1, so a
// numbered row 1 after it is a duplicate.
INSTANTIATE_TEST_SUITE_P(
    AtOpening, MalformedWorksheets,
    ::testing::Values(
        MalformedCase{"UnclosedRoot", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/>",
                      "is not closed", FoundWhen::opening},
        MalformedCase{"UnclosedSheetData", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData>",
                      "is not closed", FoundWhen::opening},
        MalformedCase{"UnterminatedQuote", sheet("<row r=\"1\"><c r=\"A1><v>1</v></c></row>"), "value of attribute r",
                      FoundWhen::opening},
        MalformedCase{"UnterminatedComment", sheet("<row r=\"1\"><!-- </row>"), "unterminated comment",
                      FoundWhen::opening},
        MalformedCase{"UnterminatedCdata", sheet("<row r=\"1\"><c><v><![CDATA[1</v></c></row>"), "unterminated CDATA",
                      FoundWhen::opening},
        MalformedCase{"DigitsBeforeLetters", sheet("<row r=\"1\"><c r=\"1A\"/></row>"), "\"1A\"", FoundWhen::opening},
        MalformedCase{"RowZero", sheet("<row r=\"1\"><c r=\"B0\"/></row>"), "\"B0\"", FoundWhen::opening},
        MalformedCase{"RowInsideRow", sheet("<row r=\"1\"><c r=\"A1\"><row r=\"2\"/></c></row>"), "a row inside row 1",
                      FoundWhen::opening},
        MalformedCase{"LowerCaseColumn", sheet("<row r=\"1\"><c r=\"b1\"/></row>"), "\"b1\"", FoundWhen::opening},
        MalformedCase{"AnchoredReference", sheet("<row r=\"1\"><c r=\"$A$1\"/></row>"), "\"$A$1\"", FoundWhen::opening},
        MalformedCase{"ColumnBeyondLimit", sheet("<row r=\"1\"><c r=\"XFE1\"/></row>"), "\"XFE1\"", FoundWhen::opening},
        MalformedCase{"RowBeyondLimit", sheet("<row r=\"1048577\"/>"), "\"1048577\"", FoundWhen::opening},
        MalformedCase{"ImplicitRowBeyondLimit", sheet("<row r=\"1048576\"/><row/>"), "more rows", FoundWhen::opening},
        MalformedCase{"ImplicitCellBeyondLimit", sheet("<row r=\"1\"><c r=\"XFD1\"/><c/></row>"), "more cells",
                      FoundWhen::opening},
        MalformedCase{"BadRowNumber", sheet("<row r=\"x\"/>"), "\"x\"", FoundWhen::opening},
        MalformedCase{"RowZeroNumber", sheet("<row r=\"0\"/>"), "\"0\"", FoundWhen::opening},
        MalformedCase{"RowsOutOfOrder", sheet("<row r=\"3\"/><row r=\"2\"/>"), "row 2 comes after row 3",
                      FoundWhen::opening},
        MalformedCase{"DuplicateRow", sheet("<row r=\"2\"/><row r=\"2\"/>"), "row 2 appears twice", FoundWhen::opening},
        MalformedCase{"ImplicitRowDuplicates", sheet("<row/><row r=\"1\"/>"), "row 1 appears twice",
                      FoundWhen::opening},
        MalformedCase{"CellInOtherRow", sheet("<row r=\"2\"><c r=\"A3\"/></row>"), "cell A3 is inside row 2",
                      FoundWhen::opening},
        MalformedCase{"DuplicateCell", sheet("<row r=\"1\"><c r=\"B1\"/><c r=\"B1\"/></row>"), "cell B1 appears twice",
                      FoundWhen::opening},
        MalformedCase{"DuplicateCellOutOfOrder", sheet("<row r=\"1\"><c r=\"C1\"/><c r=\"A1\"/><c r=\"C1\"/></row>"),
                      "cell C1 appears twice", FoundWhen::opening},
        MalformedCase{"CellWithoutReferenceNamesAnEarlierColumn",
                      sheet("<row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/><c/></row>"), "cell B1 appears twice",
                      FoundWhen::opening},
        MalformedCase{
            "UnorderedRowWithACellLeftOpen",
            "<worksheet><sheetData><row r=\"2\"><c></c><c></c><c></c><c r=\"A2\"></row></sheetData></worksheet>",
            "does not match", FoundWhen::opening},
        MalformedCase{"UnorderedRowWithASelfClosedCellAndACellLeftOpen",
                      "<worksheet><sheetData><row r=\"2\"><c></c><c/><c></c><c r=\"A2\"></row></sheetData></worksheet>",
                      "does not match", FoundWhen::opening},
        MalformedCase{"AttributeWithoutEqualsAndACellLeftOpen",
                      "<worksheet><sheetData><row r=\"2\"><c r\"C2\"></c><c r=\"A2\"></row></sheetData></worksheet>",
                      "attribute r of <c> has no value", FoundWhen::opening},
        MalformedCase{
            "AttributeWithoutEqualsThenCellsWithoutReferenceAndACellLeftOpen",
            "<worksheet><sheetData><row r=\"2\"><c r\"B2\"></c><c></c><c r=\"A2\"></row></sheetData></worksheet>",
            "attribute r of <c> has no value", FoundWhen::opening},
        MalformedCase{"BadArrayRange", sheet("<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:\">1</f></c></row>"),
                      "\"A1:\"", FoundWhen::opening},
        MalformedCase{"BadSharedIndex",
                      sheet("<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"x\">1</f></c></row>"), "\"x\"",
                      FoundWhen::opening},
        MalformedCase{"NoSheetData", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"/>", "no <sheetData>",
                      FoundWhen::opening},
        MalformedCase{"TwoSheetData",
                      "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/><sheetData/></worksheet>",
                      "second <sheetData>", FoundWhen::opening},
        MalformedCase{"NotAWorksheet", "<chartsheet xmlns=\"" + std::string(main_namespace) + "\"/>", "<chartsheet>",
                      FoundWhen::opening},
        MalformedCase{"Doctype", "<!DOCTYPE worksheet [<!ENTITY e \"x\">]>" + sheet(""), "document type",
                      FoundWhen::opening},
        MalformedCase{"TextAfterRoot", sheet("") + "x", "text after the root", FoundWhen::opening},
        MalformedCase{"Empty", "", "no root element", FoundWhen::opening},
        MalformedCase{"Utf16", "\xFF\xFE<\0w\0", "UTF-8", FoundWhen::opening},
        MalformedCase{"MismatchOutsideSheetData", sheet("", "<sheetViews><sheetView></sheetViews>"), "does not match",
                      FoundWhen::opening}),
    [](const ::testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

// The last row is read first and the earlier ones after it, and column B before column A, so
// reading may not depend on going forward through the sheet.
TEST_F(WorksheetTest, ReadsManyCellsOfOneRowAndJumpsBetweenRows) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
                   "<row r=\"2\"><c r=\"A2\"><v>3</v></c></row>"
                   "<row r=\"9\"><c r=\"Z9\"><v>4</v></c></row>"));
    EXPECT_TRUE(same(worksheet->read(9, 26), CellValue::integer(4)));
    EXPECT_TRUE(same(worksheet->read(1, 2), CellValue::integer(2)));
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue::integer(1)));
    EXPECT_TRUE(same(worksheet->read(2, 1), CellValue::integer(3)));
    // Row 2 exists but has no cell in column B; that reads as an empty value and is not an error.
    EXPECT_TRUE(same(worksheet->read(2, 2), CellValue()));
    EXPECT_EQ(worksheet->last_row(), 9);
    EXPECT_EQ(worksheet->last_column(1), 2);
    EXPECT_EQ(worksheet->last_column(9), 26);
    // Row 5 lies in the gap between rows 2 and 9. A row that is not there has last column 0, the
    // same answer the sheet gives for its last row when it has none.
    EXPECT_EQ(worksheet->last_column(5), 0);
}

TEST_F(WorksheetTest, EmptySheetHasNoRows) {
    // Both spellings of an empty sheet are tried, the start and end tag here and the self-closing
    // tag below, as the second has no end tag for a walk to stop at.
    const auto worksheet = open(sheet(""));
    EXPECT_EQ(worksheet->last_row(), 0);
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue()));
    const auto self_closing = open("<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/></worksheet>");
    EXPECT_EQ(self_closing->last_row(), 0);
}

// Finding a row by number takes a shortcut for rows numbered without gaps: with and without gaps,
// before, between and after the rows, it finds what a search from the first row finds.
TEST(SheetIndexRows, FirstRowFromAgreesWithASearchFromTheTop) {
    // The lists differ in where the numbers run on without a gap: throughout, in a run at the
    // start with gaps after it, in a run in the middle, in a single row that is not row 1, and
    // nowhere. A shortcut that counts on from a known row has to notice each break.
    const std::vector<std::vector<std::uint32_t>> numberings = {
        {1, 2, 3, 4, 5}, {3, 4, 5, 9, 10, 20}, {2, 40, 41, 42, 1000}, {7}, {1, 3, 5, 7, 9, 11}};
    for (const auto& numbers : numberings) {
        std::string rows;
        for (const std::uint32_t number : numbers) rows += "<row r=\"" + std::to_string(number) + "\"/>";
        const SheetIndex index = index_sheet(sheet(rows));
        // This has to stop the test, because the positions compared below mean nothing if the
        // index holds another number of rows than the list.
        ASSERT_EQ(index.rows.size(), numbers.size());
        // Starts at 0, before any valid row, and ends two past the last one. For {7} the rows
        // asked for are 0 to 9: up to 7 the answer is position 0, for 8 and 9 it is 1.
        for (std::int64_t row = 0; row <= numbers.back() + 2; ++row) {
            // The expected value is the position of the first number not below the row asked for.
            // In {3, 4, 5, 9, 10, 20}, row 6 gives position 3, where 9 stands, and row 21 gives 6,
            // the number of rows, meaning that none follows.
            const auto expected = static_cast<std::size_t>(
                std::lower_bound(numbers.begin(), numbers.end(), row,
                                 [](std::uint32_t number, std::int64_t sought) { return number < sought; }) -
                numbers.begin());
            EXPECT_EQ(index.first_row_from(row), expected) << "row " << row << " among " << rows;
        }
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
