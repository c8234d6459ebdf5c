// Reading many rows at once (Worksheet::read_rows, and as views with view_rows) gives cell for cell
// what read() gives, and stops at the first cell read() refuses, in row order and then in the order
// of the columns asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/worksheet_fixture.h"
#include "worksheet.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// A cell as the outcome shows it: its kind and its rendering.
std::string shown(const CellValue& value) {
    // The kind goes in beside the rendering so that two cells that render alike but differ in kind
    // still compare unequal. The space at the end keeps neighbouring cells apart.
    return std::to_string(static_cast<int>(value.kind())) + ":" + value.render() + " ";
}

// Rows read one cell at a time with read(); a row is shown only once all its cells read.
std::string cell_by_cell(const Worksheet& sheet, std::int64_t first_row, std::int64_t rows,
                         const std::vector<std::int64_t>& columns) {
    std::string outcome;
    for (std::int64_t row = first_row; row < first_row + rows; ++row) {
        // The row is gathered apart from the outcome, so a row that fails at its third cell leaves
        // nothing of its first two behind. The bulk helpers likewise show only finished rows.
        std::string line;
        try {
            for (const std::int64_t column : columns) line += shown(sheet.read(row, column));
        } catch (const Error& error) {
            // Stops at the first refused cell and names its absolute row. The wording must stay
            // the same in all three helpers, since their outcomes are compared as whole strings.
            return outcome + "row " + std::to_string(row) + " fails: " + error.what();
        }
        outcome += line + "\n";
    }
    return outcome;
}

// Runs read_rows over the same block and renders it in the format of cell_by_cell: the finished
// rows first, then the failure if there was one.
std::string in_bulk(const Worksheet& sheet, std::int64_t first_row, std::int64_t rows,
                    const std::vector<std::int64_t>& columns) {
    // One slot for each row and each column asked for, repeats included: 3 rows of {2, 2} take 6.
    // The call is given no row count, so the size of this buffer is what tells it how many rows
    // are wanted.
    std::vector<CellValue> values(static_cast<std::size_t>(rows) * columns.size());
    // Starts at a value no correct call leaves behind. If read_rows did not set it, no rows would
    // be shown, and a failure from row 1 would be reported as row 0, so the comparison would fail.
    std::int64_t rows_done = -1;
    std::string failure;
    try {
        sheet.read_rows(first_row, columns, values, rows_done);
    } catch (const Error& error) {
        // rows_done has to be set even when the call throws. It counts the rows finished before
        // the failing one: starting at row 1 with one row done, the failure is in row 2.
        failure = "row " + std::to_string(first_row + rows_done) + " fails: " + error.what();
    }
    std::string outcome;
    for (std::int64_t row = 0; row < rows_done; ++row) {
        // Values lie row by row, in the order of the columns asked for. With two columns, the
        // second cell of the third row is at 2 * 2 + 1 = 5.
        for (std::size_t k = 0; k < columns.size(); ++k) outcome += shown(values[row * columns.size() + k]);
        outcome += "\n";
    }
    return outcome + failure;
}

// The same through view_rows: each view shown as the value it stands for.
std::string in_views(const Worksheet& sheet, std::int64_t first_row, std::int64_t rows,
                     const std::vector<std::int64_t>& columns) {
    std::vector<CellView> views(static_cast<std::size_t>(rows) * columns.size());
    std::int64_t rows_done = -1;
    // Holds the texts that had to be decoded. It is declared outside the try block because the
    // views may point into it and are read further down, after the call.
    TextArena kept;
    std::string failure;
    try {
        sheet.view_rows(first_row, columns, views, rows_done, kept);
    } catch (const Error& error) {
        failure = "row " + std::to_string(first_row + rows_done) + " fails: " + error.what();
    }
    std::string outcome;
    for (std::int64_t row = 0; row < rows_done; ++row) {
        for (std::size_t k = 0; k < columns.size(); ++k) outcome += shown(views[row * columns.size() + k].value());
        outcome += "\n";
    }
    return outcome + failure;
}

// One sheet and the column lists to read from it; every list is a separate request.
struct BulkCase {
    const char* what;
    std::string xml;
    std::vector<std::vector<std::int64_t>> column_lists;
};

// read() is the measure here: the test holds no expected values of its own, only that both bulk
// paths give the same rows and the same failure as reading cell by cell.
TEST_F(WorksheetTest, BulkReadGivesWhatReadGives) {
    // Lists in sheet order, out of order with gaps, with a column twice, and with 0 and 16385,
    // which lie just outside the 16384 columns of an xlsx sheet.
    const std::vector<std::vector<std::int64_t>> columns = {{1, 2, 3, 4, 5}, {4, 1}, {2, 2}, {0, 16385, 1}, {3}};
    const BulkCase cases[] = {
        {"every kind of cell, a missing row, an unordered row, cells without r, shared formulas",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45000.5</v></c>"
               "<c r=\"C1\" t=\"b\"><v>1</v></c><c r=\"D1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
               "<row r=\"3\"><c r=\"D3\" t=\"str\"><f>\"a\"</f></c><c r=\"B3\"><f>A1+1</f><v>2</v></c>"
               "<c r=\"C3\" t=\"e\"><v>#N/A</v></c></row>"
               "<row r=\"4\"><c><v>1</v></c><c><v>2.5</v></c><c r=\"E4\" t=\"s\"><v>1</v></c></row>"
               "<row r=\"6\"><c r=\"A6\"><f t=\"shared\" ref=\"A6:A7\" si=\"0\">B6*2</f><v>4</v></c></row>"
               "<row r=\"7\"><c r=\"A7\"><f t=\"shared\" si=\"0\"/></c><c r=\"C7\" t=\"str\"><v>a_x000D_b</v></c>"
               "</row>"),
         columns},
        {"cells that cannot be read",
         sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
               "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\" s=\"9\"><v>3</v></c>"
               "<c r=\"C2\" t=\"s\"><v>9</v></c></row>"
               "<row r=\"4\"><c r=\"A4\" t=\"d\"><v>garbage</v></c><c r=\"B4\" t=\"b\"><v>2</v></c></row>"),
         {{1, 2}, {3, 1}, {2, 1}, {2}}},
        {"a fault inside an ordered row, behind a cell that cannot be read",
         sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
               "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>9</v></c><c r=\"B2x\"><v>2</v></c><c r=\"AAA2\"><v>3</v></c>"
               "</row>"),
         {{1, 2}, {2, 1}, {3}, {1}}},
        {"the strict namespace", strict_sheet, columns},
        {"prefixed names", prefixed_sheet, columns},
        {"an empty sheet", sheet(""), columns},
    };
    for (const auto& c : cases) {
        const auto worksheet = open(c.xml);
        // Two rows more than the sheet reaches, so that rows past the end are asked for too. If
        // last_row() is 7, the request from row 1 covers rows 1 to 9 and the one from row 3 covers
        // rows 3 to 11.
        const std::int64_t rows = worksheet->last_row() + 2;
        for (const auto& list : c.column_lists) {
            // Starting at 3 makes the bulk read pass over earlier rows. In the second sheet that
            // skips the unreadable cells of row 2 and begins on a missing row, so the first
            // failure can only come from row 4.
            for (const std::int64_t first : {std::int64_t{1}, std::int64_t{3}}) {
                const std::string expected = cell_by_cell(*worksheet, first, rows, list);
                EXPECT_EQ(in_bulk(*worksheet, first, rows, list), expected)
                    << c.what << ", from row " << first << ", " << list.size() << " columns from " << list.front();
                EXPECT_EQ(in_views(*worksheet, first, rows, list), expected)
                    << c.what << ", as views, from row " << first << ", " << list.size() << " columns from "
                    << list.front();
            }
        }
    }
}

// A text the file holds as it reads is viewed where it lies; one that had to be decoded is kept
// apart. Either way the view reads byte for byte as read() does.
TEST_F(WorksheetTest, ViewsPointIntoTheFileWhereTheTextReadsAsStored) {
    const std::string long_text(5000, 'k');
    struct Case {
        const char* what;
        std::string cell;  // the <c> of A1
        // Whether the arena must stay unused. This is judged by its capacity, not by comparing
        // addresses.
        bool in_place;
    };
    // The in-place cases have a text that is one unbroken run of stored bytes, or is empty. The
    // others need joining or decoding, as x_x005F_y, which stands for x_y, or have no stored value
    // to point at.
    const Case cases[] = {
        {"a shared string", "<c r=\"A1\" t=\"s\"><v>1</v></c>", true},
        {"a plain inline string", "<c r=\"A1\" t=\"inlineStr\"><is><t>" + long_text + "</t></is></c>", true},
        {"one <t> among white space and a comment",
         "<c r=\"A1\" t=\"inlineStr\"><is> <!-- c --> <t xml:space=\"preserve\"> a </t> </is></c>", true},
        {"an empty <t>", "<c r=\"A1\" t=\"inlineStr\"><is><t></t></is></c>", true},
        {"a self-closing <t>", "<c r=\"A1\" t=\"inlineStr\"><is><t/></is></c>", true},
        {"an inline string in <v>", "<c r=\"A1\" t=\"inlineStr\"><v>abc</v></c>", true},
        {"a formula's text result", "<c r=\"A1\" t=\"str\"><f>B1</f><v>" + long_text + "</v></c>", true},
        {"an error value", "<c r=\"A1\" t=\"e\"><v>#N/A</v></c>", true},
        {"a reference", "<c r=\"A1\" t=\"inlineStr\"><is><t>a&amp;" + long_text + "</t></is></c>", false},
        {"an escape", "<c r=\"A1\" t=\"inlineStr\"><is><t>a_x000D_b</t></is></c>", false},
        {"a character reference for CR", "<c r=\"A1\" t=\"str\"><v>a&#13;b</v></c>", false},
        {"CDATA", "<c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[a<b]]></t></is></c>", false},
        {"text and CDATA", "<c r=\"A1\" t=\"inlineStr\"><is><t>a<![CDATA[b]]></t></is></c>", false},
        {"rich text runs", "<c r=\"A1\" t=\"inlineStr\"><is><r><t>ab</t></r><r><t>c</t></r></is></c>", false},
        {"a phonetic run after the text", "<c r=\"A1\" t=\"inlineStr\"><is><t>ab</t><rPh><t>x</t></rPh></is></c>",
         false},
        {"two <t>", "<c r=\"A1\" t=\"inlineStr\"><is><t>ab</t><t>cd</t></is></c>", false},
        {"an empty <is>: no bytes to keep", "<c r=\"A1\" t=\"inlineStr\"><is></is></c>", true},
        {"a formula without a value", "<c r=\"A1\"><f>B1*2</f></c>", false},
        {"an escaped formula result", "<c r=\"A1\" t=\"str\"><v>x_x005F_y</v></c>", false},
    };
    for (const auto& c : cases) {
        const auto worksheet = open(sheet("<row r=\"1\">" + c.cell + "</row>"));
        const CellValue expected = worksheet->read(1, 1);
        // A cell of another kind would say nothing about where texts are kept, so a case that is
        // not text ends the test.
        ASSERT_EQ(expected.kind(), CellValue::Kind::text) << c.what;
        std::vector<CellView> views(1);
        std::int64_t rows_done = 0;
        // A new arena for each case, since capacity left from an earlier one would count against
        // an in-place text.
        TextArena kept;
        const std::vector<std::int64_t> columns = {1};
        worksheet->view_rows(1, columns, views, rows_done, kept);
        ASSERT_EQ(rows_done, 1) << c.what;
        EXPECT_EQ(views[0].kind(), CellValue::Kind::text) << c.what;
        EXPECT_EQ(views[0].as_text(), expected.as_text()) << c.what;
        // Both sides are booleans, so the check works in both directions: abc in <v> must leave
        // the capacity at 0, while a text with &amp; must raise it.
        EXPECT_EQ(kept.capacity() == 0, c.in_place) << c.what;
    }
}

// Four readers share one worksheet, and each must get the result that a single thread got
// beforehand. Column B holds a reference in every row, so the view readers decode throughout: row
// 7 gives a&7.
TEST_F(WorksheetTest, BulkReadsOnSeveralThreadsAtOnce) {
    std::string rows;
    for (int row = 1; row <= 400; ++row)
        rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(row) + "</v></c><c r=\"B" + std::to_string(row) + "\" t=\"str\"><v>a&amp;" +
                std::to_string(row) + "</v></c></row>";
    const auto worksheet = open(sheet(rows));
    const std::vector<std::int64_t> columns = {2, 1};
    const std::string expected = cell_by_cell(*worksheet, 1, 400, columns);
    // Sized before the threads start, so each one writes only its own element and nothing is
    // reallocated; no lock is needed.
    std::vector<std::string> outcomes(4);
    {
        // The jthread destructors join at the end of this block. Without the block, the outcomes
        // below could be compared while readers were still writing them.
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            readers.emplace_back([&, i] {
                // Even readers take values and odd ones take views, so both paths run side by
                // side. Buffers and arena are local to the helpers; only the worksheet and the
                // column list are shared.
                outcomes[i] = i % 2 == 0 ? in_bulk(*worksheet, 1, 400, columns) : in_views(*worksheet, 1, 400, columns);
            });
    }
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, expected);
}

// Once a cell has been stored, both bulk calls must throw std::logic_error instead of returning
// rows.
TEST_F(WorksheetTest, BulkReadRefusesAChangedSheet) {
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
    worksheet->store(1, 1, CellValue::integer(2));
    // One slot for one column is a well-formed request for row 1, so the store() above is the only
    // reason left for the refusal.
    std::vector<CellValue> values(1);
    std::int64_t rows_done = 0;
    const std::vector<std::int64_t> columns = {1};
    EXPECT_THROW(worksheet->read_rows(1, columns, values, rows_done), std::logic_error);
    std::vector<CellView> views(1);
    TextArena kept;
    EXPECT_THROW(worksheet->view_rows(1, columns, views, rows_done, kept), std::logic_error);
}

}  // namespace
}  // namespace sheetmerge::workbook
