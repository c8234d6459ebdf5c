// The bytes of a saved row after stores and fills: cells replaced, dropped and inserted where the
// row's table placed them, the bytes between cells kept, a cell without r after a dropped one given
// its r, start tags and spans, and the rows saving rebuilds from their decoded cells (unordered
// rows, rows a shared formula's new master lies in).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// Runs short lists of edits against a worksheet parsed from literal row XML and compares the saved
// sheet with literal expected XML, byte for byte. Small builder functions make the edits, a table
// pairs them with the rows before and after, and the parameterized test opens one worksheet per
// table entry, applies the edits in order and serializes once at the end. What is checked is
// therefore the combined effect of a case's edits, not the state after each one.
struct Edit {
    // Chooses the worksheet call the test makes. Dropping a cell has no kind of its own: it is a
    // store of an empty value.
    enum Kind { store, fill } kind;
    // Rows and columns count from 1, so row 1, column 2 is B1.
    std::int64_t row;
    std::int64_t column;
    // The default lets a fill be built without a value; the test does not read this member for a
    // fill.
    CellValue value = CellValue();
};

// On a cell that exists, the expected rows change the value but keep the format: B1 with s="3"
// goes from 2 to 20 and still has s="3". A column with no cell gets a new one in column order,
// whatever the order of the edits: storing to column 5 and then 3 in a row holding A1 gives A1,
// C1, E1.
Edit put(std::int64_t row, std::int64_t column, CellValue value) { return {Edit::store, row, column, value}; }
// Storing an empty value takes the whole <c> element out. A cell without r gets its column from
// the cell before it, so dropping B1 from A1, B1, (no r), (no r) would make the third cell read as
// B1. The expected row therefore gives that cell r="C1", while the fourth needs nothing, since it
// now counts on from C1.
Edit clear(std::int64_t row, std::int64_t column) { return {Edit::store, row, column, CellValue()}; }
// A filled cell keeps its value and takes the highlighted format; where the row has no cell, an
// empty one with just that format is inserted, as C1 is in the Fills case.
Edit paint(std::int64_t row, std::int64_t column) { return {Edit::fill, row, column}; }

// The table initializes this aggregate by position, so the order of its members must match the
// entries.
struct RowBytesCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores only, as GoogleTest requires.
    const char* name;
    std::string rows;  // <sheetData> before
    // Order matters: clearing A1 and then storing 7 leaves A1 with 7, while the reverse order
    // would leave it dropped.
    std::vector<Edit> edits;
    // Goes through the same sheet() wrapper as the rows before, so the markup around the rows must
    // also come out unchanged.
    std::string expected;  // <sheetData> after
};

// WorksheetTest is already a GoogleTest fixture, so only the parameter interface is added;
// deriving from TestWithParam as well would bring in a second testing::Test base.
class ChangedRowBytes : public WorksheetTest, public ::testing::WithParamInterface<RowBytesCase> {};

TEST_P(ChangedRowBytes, AreTheOriginalWithTheChangesSpliced) {
    const RowBytesCase& c = GetParam();
    const auto worksheet = open(sheet(c.rows));
    for (const Edit& edit : c.edits) {
        // Everything that is not a store is treated as a fill, so a new kind needs its own branch
        // here.
        if (edit.kind == Edit::store)
            worksheet->store(edit.row, edit.column, edit.value);
        else
            worksheet->fill(edit.row, edit.column);
    }
    // Compares the text, not the decoded cells, so a lost space, a moved comment or a reordered
    // attribute fails the case even when the sheet would read the same.
    EXPECT_EQ(worksheet->serialize(), sheet(c.expected));
}

CellValue n(std::int64_t value) { return CellValue::integer(value); }

// The highlighted format of format 0 in the fixture's stylesheet.
const std::string red = "s=\"7\"";

// Gaps show where an insertion lands: B1 and C1, added between A1 and D1, go directly after A1,
// ahead of the space and comment. A new row 3 goes directly before row 4, and row 6 directly after
// it, ahead of the last newline. The spans "1:2 4:4" stay when columns 2 and 4 are stored, but the
// attribute is dropped when column 3, outside both ranges, gains a cell. Overwriting the shared
// master A1 moves the formula to A2, where B1 becomes B2 and ref shrinks to A2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedRowBytes,
    ::testing::Values(
        RowBytesCase{"ReplacedInTheMiddle",
                     "<row r=\"1\" spans=\"1:3\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"3\"><v>2</v></c>"
                     "<c r=\"C1\"><v>3</v></c></row>",
                     {put(1, 2, n(20))},
                     "<row r=\"1\" spans=\"1:3\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"3\"><v>20</v></c>"
                     "<c r=\"C1\"><v>3</v></c></row>"},
        RowBytesCase{"NewBeforeTheFirstCell",
                     "<row r=\"1\"> <c r=\"C1\"><v>3</v></c> </row>",
                     {put(1, 1, n(1)), put(1, 2, n(2))},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c> <c r=\"C1\"><v>3</v></c> </row>"},
        RowBytesCase{"NewBetweenCellsWithCommentsBetween",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c> <!-- x --> <c r=\"D1\"><v>4</v></c><!--y--></row>",
                     {put(1, 3, n(3)), put(1, 2, n(2)), put(1, 4, n(40))},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c r=\"C1\"><v>3</v></c> "
                     "<!-- x --> <c r=\"D1\"><v>40</v></c><!--y--></row>"},
        RowBytesCase{"NewAfterTheLastCell",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c>\n  <extLst/>\n</row>",
                     {put(1, 5, n(5)), put(1, 3, n(3))},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c><c r=\"E1\"><v>5</v></c>\n"
                     "  <extLst/>\n</row>"},
        RowBytesCase{"CellsWithoutReference",
                     "<row r=\"2\"><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row>",
                     {put(2, 2, n(9)), put(2, 5, n(5))},
                     "<row r=\"2\"><c><v>1</v></c><c r=\"B2\"><v>9</v></c><c><v>3</v></c><c r=\"E2\"><v>5</v></c>"
                     "</row>"},
        RowBytesCase{"DroppedBeforeACellWithoutReference",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c><v>3</v></c><c><v>4</v></c>"
                     "</row>",
                     {clear(1, 2)},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c><c><v>4</v></c></row>"},
        RowBytesCase{"DroppedFirstCellWithoutReferenceAfterAComment",
                     "<row r=\"1\"><c><v>1</v></c><!-- gap --> <c><v>2</v></c><c r=\"D1\"><v>4</v></c></row>",
                     {clear(1, 1), put(1, 4, n(40))},
                     "<row r=\"1\"><!-- gap --> <c r=\"B1\"><v>2</v></c><c r=\"D1\"><v>40</v></c></row>"},
        RowBytesCase{"DroppedBeforeAChangedCellWithoutReference",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row>",
                     {clear(1, 1), put(1, 2, n(20))},
                     "<row r=\"1\"><c r=\"B1\"><v>20</v></c><c><v>3</v></c></row>"},
        RowBytesCase{"DroppedBeforeAFilledCellWithoutReference",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c><v>2</v></c></row>",
                     {paint(1, 2), clear(1, 1)},
                     "<row r=\"1\"><c r=\"B1\" " + red + "><v>2</v></c></row>"},
        RowBytesCase{"DroppedBeforeACellWithReference",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c> <c r=\"B1\"><v>2</v></c></row>",
                     {clear(1, 1)},
                     "<row r=\"1\"> <c r=\"B1\"><v>2</v></c></row>"},
        RowBytesCase{"DroppedThenStoredAgain",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c><v>2</v></c></row>",
                     {clear(1, 1), put(1, 1, n(7))},
                     "<row r=\"1\"><c r=\"A1\"><v>7</v></c><c><v>2</v></c></row>"},
        RowBytesCase{"DroppedThenFilled",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c><v>2</v></c></row>",
                     {clear(1, 1), paint(1, 1)},
                     "<row r=\"1\"><c r=\"A1\" " + red + "/><c><v>2</v></c></row>"},
        RowBytesCase{"DroppedTheLastCell",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c>\n</row>",
                     {clear(1, 2)},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c>\n</row>"},
        RowBytesCase{"Fills",
                     "<row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c><c><v>2</v></c><c r=\"D1\"/></row>",
                     {paint(1, 2), paint(1, 3), paint(1, 4)},
                     "<row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c><c r=\"B1\" " + red + "><v>2</v></c><c r=\"C1\" " +
                         red + "/><c r=\"D1\" " + red + "/></row>"},
        RowBytesCase{"StoredThenFilled",
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
                     {put(1, 1, n(2)), paint(1, 1), put(1, 3, n(3)), paint(1, 3)},
                     "<row r=\"1\"><c r=\"A1\" " + red + "><v>2</v></c><c r=\"C1\" " + red + "><v>3</v></c></row>"},
        RowBytesCase{"EmptyRows",
                     "<row r=\"1\"></row><row r=\"2\">\n</row>",
                     {put(1, 2, n(2)), put(2, 1, n(1))},
                     "<row r=\"1\"><c r=\"B1\"><v>2</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c>\n</row>"},
        RowBytesCase{"SelfClosingRows",
                     "<row r=\"1\" spans=\"1:2\" ht=\"9\"/><row r=\"2\" spans=\"1:2\"/><row r=\"3\"/>",
                     {put(1, 2, n(2)), put(2, 3, n(3)), paint(3, 1)},
                     "<row r=\"1\" spans=\"1:2\" ht=\"9\"><c r=\"B1\"><v>2</v></c></row><row r=\"2\"><c r=\"C2\">"
                     "<v>3</v></c></row><row r=\"3\"><c r=\"A3\" " + red + "/></row>"},
        RowBytesCase{"SelfClosingRowGainingNothing",
                     "<row r=\"1\" spans=\"1:2\"/>",
                     {put(1, 1, n(1)), clear(1, 1)},
                     "<row r=\"1\" spans=\"1:2\"/>"},
        RowBytesCase{"Spans",
                     "<row r=\"1\" spans=\"1:2 4:4\" ht=\"9\"><c r=\"A1\"><v>1</v></c><c r=\"D1\"><v>4</v></c></row>"
                     "<row r=\"2\" spans=\"1:2 4:4\"><c r=\"A2\"><v>1</v></c></row>",
                     {put(1, 2, n(2)), put(1, 4, n(40)), put(2, 3, n(3))},
                     "<row r=\"1\" spans=\"1:2 4:4\" ht=\"9\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c>"
                     "<c r=\"D1\"><v>40</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\"><v>3</v></c>"
                     "</row>"},
        RowBytesCase{"RowsBetweenAndAfter",
                     "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>\n<row r=\"4\"><c r=\"A4\"><v>1</v></c></row>\n",
                     {put(4, 1, n(5)), put(3, 2, n(3)), put(1, 1, n(1)), put(6, 1, n(6))},
                     "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>\n"
                     "<row r=\"3\"><c r=\"B3\"><v>3</v></c></row><row r=\"4\"><c r=\"A4\"><v>5</v></c></row>"
                     "<row r=\"6\"><c r=\"A6\"><v>6</v></c></row>\n"},
        RowBytesCase{"UnorderedRow",
                     "<row r=\"1\"> <c r=\"C1\"><v>3</v></c> <c r=\"A1\"><v>1</v></c> </row>",
                     {put(1, 2, n(2)), put(1, 3, n(30))},
                     "<row r=\"1\"> <c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c r=\"C1\"><v>30</v></c> </row>"},
        RowBytesCase{"SharedFormulaMasterOverwritten",
                     "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>1</v></c>"
                     "<c r=\"B1\"><v>1</v></c></row><row r=\"2\"> <c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>1</v></c>"
                     "<c r=\"B2\"><v>1</v></c></row>",
                     {put(1, 1, n(5)), put(2, 2, n(2))},
                     "<row r=\"1\"><c r=\"A1\"><v>5</v></c><c r=\"B1\"><v>1</v></c></row><row r=\"2\"> "
                     "<c r=\"A2\"><f t=\"shared\" si=\"0\" ref=\"A2\">B2</f><v>1</v></c><c r=\"B2\"><v>2</v></c>"
                     "</row>"}),
    [](const ::testing::TestParamInfo<RowBytesCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace sheetmerge::workbook
