// The check of rebuilt rows, given rows as a faulty save might make them: each must be refused with
// the row or cell and what is wrong, and rows made right must pass, whichever way they were made.
#include "saved_rows_check.h"

#include <gtest/gtest.h>

#include <string>

#include "save_check_fault.h"
#include "sheet_index.h"
#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// Stands for both file offsets of a cell that the file does not have.
constexpr std::size_t none = SavedRowsCheck::none;

// The file's row 1: A1 1, B1 2 under format 3 ("0.00"), C1 3.
const std::string file_row =
    "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"3\"><v>2</v></c><c r=\"C1\"><v>3</v></c></row>";
// These three must stay exact pieces of file_row, because the test finds a cell's place in the
// file by searching the sheet for them.
const std::string a1 = "<c r=\"A1\"><v>1</v></c>";
const std::string b1 = "<c r=\"B1\" s=\"3\"><v>2</v></c>";
const std::string c1 = "<c r=\"C1\"><v>3</v></c>";

// What a change did to one cell of row 1, and the bytes a save wrote for the whole row: `before`,
// the changed cell, `after`.
struct RowCase {
    const char* name;
    // A store replaces a cell of the file, while an insert adds one the file lacks. Both record
    // the same kind of change and differ only in the file range handed to the check.
    enum Kind { fill, store, drop, insert } kind;
    std::int64_t column;
    std::uint32_t style;  // a fill's
    CellValue value;      // a store's
    std::string before;
    std::string cell;
    std::string after;
    const char* fault;  // "" when the row must pass
};

// Names the case in failure output, where gtest would otherwise dump the bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

// The members are initialised in the order declared, and each uses those above it: index needs
// xml, context needs name, part, xml and index, and changes needs the number of rows in index.
// Moving one up would read a member not yet built.
class SavedRowsCheckCases : public WorksheetTest, public ::testing::WithParamInterface<RowCase> {
protected:
    std::string xml = sheet(file_row);
    SheetIndex index = index_sheet(xml);
    std::string name = "Sheet1";
    std::string part = "xl/worksheets/sheet1.xml";
    SheetContext context{name, part, xml, index.markup.main, strings, styles, index.formulas, false};
    CellChanges changes{index.rows.size()};
};

TEST_P(SavedRowsCheckCases, FindTheFaultOrPass) {
    const RowCase& c = GetParam();
    // The row is given twice, as its place in index.rows, counted from 0, and as its number in the
    // sheet, counted from 1.
    CellChange& change = changes.obtain(0, 1, c.column);
    const std::string original_cell = c.column == 1 ? a1 : c.column == 2 ? b1 : c.column == 3 ? c1 : "";
    // These offsets count from the start of the whole sheet, unlike those of the written cell
    // below, which count from the start of the buffer.
    std::size_t original_begin = original_cell.empty() ? none : xml.find(original_cell);
    std::size_t original_end = original_cell.empty() ? none : original_begin + original_cell.size();
    if (c.kind == RowCase::fill) {
        change.restyled = true;
        change.style = c.style;
    } else if (c.kind == RowCase::store || c.kind == RowCase::insert) {
        // The hash comes from the value meant to be stored and the bytes from the case, so the two
        // can disagree. In StoreThatReadsOtherwise the bytes say 21 and the hash is that of 20,
        // and since the buffer holds the same bytes, only the hash can reveal the fault.
        changes.set_xml(change, c.cell, c.value.hash());
    } else {
        CellChanges::drop(change);
    }
    // An inserted cell replaces nothing, so its file range is empty and sits just past the end of
    // C1, where the new cell belongs.
    if (c.kind == RowCase::insert) original_begin = original_end = xml.find(c1) + c1.size();

    const std::string row = c.before + c.cell + c.after;
    std::string buffer = row;
    SavedRowsCheck check(context, index.markup, changes);
    // The calls follow the order of writing: the row begins, its changed cell is reported, the row
    // ends. The row starts at 0 because it is the only one in the buffer, and the index supplies
    // its range in the file.
    check.row_begins(1, 0, index.rows[0].begin, index.rows[0].end);
    // For a drop that left nothing, the cell is empty and both buffer offsets are equal.
    // DropThatLeftTheCell gives a range that still holds B1.
    check.cell_written(change, c.before.size(), c.before.size() + c.cell.size(), original_begin, original_end);
    check.row_ends(row.size());
    if (*c.fault == '\0') {
        EXPECT_NO_THROW(check.finish(buffer));
        return;
    }
    try {
        check.finish(buffer);
        // This records a failure without throwing, so the handler below runs only for a fault that
        // the check itself raised.
        ADD_FAILURE() << "no fault found in " << row;
    } catch (const SaveCheckFault& fault) {
        RecordProperty("reason", fault.reason());
        EXPECT_EQ(fault.part(), part);
        // The cases give only part of the expected reason, so wording around that part may change
        // without breaking them.
        EXPECT_NE(fault.reason().find(c.fault), std::string::npos) << fault.reason();
    }
}

const std::string head = "<row r=\"1\">";
const std::string tail = "</row>";
const CellValue twenty = CellValue::integer(20);

// Each row is before, cell and after joined, and a faulty case departs from a right row in one of
// them. FillThatWroteNoFormat leaves B1 with s="3" although 7 was asked for, and RowNotClosed
// omits the end tag. Among the passing cases, a start tag with spans added is accepted, and so is
// a stored B1 without its old format.
INSTANTIATE_TEST_SUITE_P(
    Rows, SavedRowsCheckCases,
    ::testing::Values(
        RowCase{"FillReplacingTheFormat",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B1\" s=\"7\"><v>2</v></c>",
                c1 + tail,
                ""},
        RowCase{
            "FillAddingAFormat", RowCase::fill, 1, 7, {}, head, "<c r=\"A1\" s=\"7\"><v>1</v></c>", b1 + c1 + tail, ""},
        RowCase{"FillInARowWhoseStartTagWasRebuilt",
                RowCase::fill,
                2,
                7,
                {},
                "<row r=\"1\" spans=\"1:3\">" + a1,
                "<c r=\"B1\" s=\"7\"><v>2</v></c>",
                c1 + tail,
                ""},
        RowCase{"FillThatWroteNoFormat",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                b1,
                c1 + tail,
                "cell B1 has format 3, not the 7 it was given"},
        RowCase{"FillWithAnotherFormat",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B1\" s=\"8\"><v>2</v></c>",
                c1 + tail,
                "cell B1 has format 8, not the 7 it was given"},
        RowCase{"FillThatShowsTheNumberAsADate",
                RowCase::fill,
                2,
                1,
                {},
                head + a1,
                "<c r=\"B1\" s=\"1\"><v>2</v></c>",
                c1 + tail,
                "shows its value otherwise than the file's format 3"},
        RowCase{"FillThatChangedTheValue",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B1\" s=\"7\"><v>5</v></c>",
                c1 + tail,
                "cell B1 does not keep the content of the file's cell"},
        RowCase{"FillThatChangedTheType",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B1\" s=\"7\" t=\"s\"><v>2</v></c>",
                c1 + tail,
                "does not keep the type"},
        RowCase{"FillInTheWrongCell",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B2\" s=\"7\"><v>2</v></c>",
                c1 + tail,
                "cell B1 was written as cell \"B2\""},
        RowCase{
            "FillCutShort", RowCase::fill, 2, 7, {}, head + a1, "<c r=\"B1\" s=\"7\"><v>2</v>", c1 + tail, "cell B1"},
        RowCase{"StoreReplacingACell", RowCase::store, 2, 0, twenty, head + a1, "<c r=\"B1\"><v>20</v></c>", c1 + tail,
                ""},
        RowCase{"StoreThatReadsOtherwise", RowCase::store, 2, 0, twenty, head + a1, "<c r=\"B1\"><v>21</v></c>",
                c1 + tail, "cell B1 reads back as 21, not as the value stored"},
        RowCase{"StoredTextWrittenAsANumber", RowCase::store, 2, 0, CellValue::text("20"), head + a1,
                "<c r=\"B1\"><v>20</v></c>", c1 + tail, "reads back as 20, not as the value stored"},
        RowCase{"StoreThatLostANeighbour", RowCase::store, 2, 0, twenty, head + a1, "<c r=\"B1\"><v>20</v></c>", tail,
                "cell C1 of the file is missing from its row"},
        RowCase{"StoreThatChangedANeighbour", RowCase::store, 2, 0, twenty, head + a1, "<c r=\"B1\"><v>20</v></c>",
                "<c r=\"C1\"><v>4</v></c>" + tail, "cell C1 is not written as the file has it"},
        RowCase{"StoreThatAddedACell", RowCase::store, 2, 0, twenty, head + a1, "<c r=\"B1\"><v>20</v></c>",
                c1 + "<c r=\"D1\"><v>9</v></c>" + tail, "cell D1 was written where nothing was stored"},
        RowCase{"StoreInsertedAfterTheLastCell", RowCase::insert, 4, 0, twenty, head + a1 + b1 + c1,
                "<c r=\"D1\"><v>20</v></c>", tail, ""},
        RowCase{"StoreInsertedInsideACell", RowCase::insert, 4, 0, twenty, head + a1 + b1 + "<c r=\"C1\"><v>3</v>",
                "<c r=\"D1\"><v>20</v></c>", "</c>" + tail, "cell"},
        RowCase{"DropLeavingNothing", RowCase::drop, 2, 0, {}, head + a1, "", c1 + tail, ""},
        RowCase{"DropThatLeftTheCell",
                RowCase::drop,
                2,
                0,
                {},
                head + a1,
                b1,
                c1 + tail,
                "cell B1 was written although it was dropped"},
        RowCase{"RowWithAnotherNumber",
                RowCase::fill,
                2,
                7,
                {},
                "<row r=\"2\">" + a1,
                "<c r=\"B1\" s=\"7\"><v>2</v></c>",
                c1 + tail,
                "row 1 was written as row \"2\""},
        RowCase{"RowNotClosed",
                RowCase::fill,
                2,
                7,
                {},
                head + a1,
                "<c r=\"B1\" s=\"7\"><v>2</v></c>",
                c1,
                "row 1 does not end where it was written"}),
    [](const ::testing::TestParamInfo<RowCase>& param) { return std::string(param.param.name); });

// Rows enough for several buffers, checked on the threads the machine has: of two faulty rows, the
// first is the one reported, whichever buffer's check ends first.
TEST_F(WorksheetTest, TheFirstFaultyRowIsReportedWhateverTheThreads) {
    constexpr int rows = 30000;
    std::string rows_xml;
    for (int r = 1; r <= rows; ++r)
        rows_xml += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" s=\"3\"><v>" +
                    std::to_string(r) + "</v></c></row>";
    const std::string xml = sheet(rows_xml);
    const SheetIndex index = index_sheet(xml);
    const std::string name = "Sheet1", part = "xl/worksheets/sheet1.xml";
    const SheetContext context{name, part, xml, index.markup.main, strings, styles, index.formulas, false};
    CellChanges changes(index.rows.size());
    for (int r = 1; r <= rows; ++r) {
        // Every row gets a change, so the lookup by find further down always has one to return.
        CellChange& change = changes.obtain(static_cast<std::size_t>(r - 1), r, 1);
        change.restyled = true;
        change.style = 7;
    }
    SavedRowsCheck check(context, index.markup, changes);
    std::string buffer;
    for (int r = 1; r <= rows; ++r) {
        const RowEntry& entry = index.rows[static_cast<std::size_t>(r - 1)];
        // A row with a five-digit number takes 57 bytes, so a buffer of 65,536 holds about 1,150
        // of them. The two faulty rows are 11,111 rows apart and therefore land in different
        // buffers.
        const std::string style = r == 12345 || r == 23456 ? "8" : "7";
        const std::string cell =
            "<c r=\"A" + std::to_string(r) + "\" s=\"" + style + "\"><v>" + std::to_string(r) + "</v></c>";
        // The row's start is the buffer's size before its start tag is appended, so this call has
        // to come first.
        check.row_begins(r, buffer.size(), entry.begin, entry.end);
        buffer += "<row r=\"" + std::to_string(r) + "\">";
        const std::size_t cell_at = buffer.size();
        buffer += cell;
        // Searching from the row's own start keeps each search short; starting from the top of the
        // sheet would make the loop quadratic over 30,000 rows.
        const std::size_t original = xml.find("<c r=\"A" + std::to_string(r) + "\"", entry.begin);
        // The 4 added is the length of the closing tag, so the range ends just past the cell.
        check.cell_written(*changes.find(static_cast<std::size_t>(r - 1), r, 1), cell_at, buffer.size(), original,
                           xml.find("</c>", original) + 4);
        buffer += "</row>";
        check.row_ends(buffer.size());
        // Handed over only after row_ends, so no row is split between two buffers, and the offsets
        // of the next row count from what the buffer holds then.
        if (buffer.size() > (std::size_t{1} << 16)) check.take(buffer);
    }
    try {
        // The fault has to come out of finish. The calls to take lie outside this try, so a fault
        // thrown there would fail the test.
        check.finish(buffer);
        ADD_FAILURE() << "no fault found";
    } catch (const SaveCheckFault& fault) {
        // The whole reason is compared, so naming row 23456 instead would fail even though that
        // row has the same fault.
        EXPECT_EQ(fault.reason(), "cell A12345 has format 8, not the 7 it was given");
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
