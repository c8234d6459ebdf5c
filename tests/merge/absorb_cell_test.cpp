// What the absorb does with one destination cell when the worksheet will not take the value: the
// join-column cell it would change, and which failures name the source row (the store's) and
// which do not (reading the cell, filling it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "side.h"
#include "support/side_fixture.h"
#include "support/test_files.h"

namespace sheetmerge {
namespace {

using testing::captured_stdout;
using testing::error_of;
using testing::TestSide;

const std::string sheet_start =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
    "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Price</t>"
    "</is></c></row>";
const std::string sheet_end = "</sheetData></worksheet>";

// Row 2 holds the key A in A2, then `cells`.
std::string sheet_with_row_2(const std::string& cells) {
    return sheet_start + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>A</t></is></c>" + cells + "</row>" +
           sheet_end;
}

// The join column merged as well: the key cell takes only the value it reads as already. Any
// other would leave the key index behind the sheet; kept without override, it is never written.
TEST(AbsorbCellTest, JoinColumnCellNeverChanges) {
    struct Case {
        const char* what;
        CellValue key_value;  // what the source row gives for the join column
        bool override;
        std::string lines, failure;
    };
    const Case cases[] = {
        {"equal value", CellValue::text("A"), true, "", ""},
        {"another value, kept", CellValue::text("B"), false,
         "d.xlsx\tSKIP ROW 2 on col \"SKU\" because override attempt (\"B\" over \"A\")\n", ""},
        {"another value with override", CellValue::text("B"), true, "",
         "internal error: a merge would change the join column of file \"d.xlsx\" at row 2 (storing \"B\" for the "
         "source row with key \"A\")"},
        {"empty with override", CellValue(), true, "",
         "internal error: a merge would change the join column of file \"d.xlsx\" at row 2 (storing \"None\" for the "
         "source row with key \"A\")"},
    };
    for (const Case& c : cases) {
        TestSide t("d.xlsx", sheet_with_row_2(""), "SKU", std::vector<std::string>{"SKU", "Price"}, 10, 10, false,
                   false);
        t.side.join_column_id = 1;
        t.side.merge_cells_id = {1, 2};
        std::string failure;
        const std::string lines = captured_stdout([&] {
            failure = error_of([&] {
                t.side.absorbe({{CellValue::text("A"), c.key_value, CellValue::integer(5)}}, c.override, true);
            });
        });
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(failure, c.failure) << c.what;
        EXPECT_EQ(t.sheet->read(2, 1), CellValue::text("A")) << c.what;
        // The price comes after the key: stored unless the key stopped the row.
        EXPECT_EQ(t.sheet->read(2, 2), c.failure.empty() ? CellValue::integer(5) : CellValue()) << c.what;
    }
}

// Decoding row 2 past B2 meets a cell reference that names no cell. Storing a different value into
// B2 decodes that far, and so does filling it after an equal one: the same fault, named with the
// source row only when the store failed.
TEST(AbsorbCellTest, OnlyAFailedStoreNamesTheSourceRow) {
    const std::string fault_after_b2 = sheet_with_row_2("<c r=\"B2\"><v>1</v></c><c r=\"C2x\"/><c r=\"AAA2\"/>");
    const auto failure_of = [&](const CellValue& value, bool override, bool highlight) {
        TestSide t("d.xlsx", fault_after_b2, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
        t.side.join_column_id = 1;
        t.side.merge_cells_id = {2};
        return error_of([&] { t.side.absorbe({{CellValue::text("A"), value}}, override, highlight); });
    };
    const std::string store = failure_of(CellValue::integer(9), true, false);
    const std::string fill = failure_of(CellValue::integer(1), false, true);
    EXPECT_EQ(fill.rfind("File \"d.xlsx\": worksheet \"Sheet1\" (xl/worksheets/sheet1.xml)", 0), 0u) << fill;
    EXPECT_NE(fill.find("\"C2x\""), std::string::npos) << fill;
    EXPECT_EQ(store, fill + " (storing \"9\" for the source row with key \"A\")");
    EXPECT_EQ(failure_of(CellValue::integer(1), false, false), "");  // equal, not filled: B2 alone is read

    const std::string unreadable = sheet_with_row_2("<c r=\"B2\" t=\"d\"><v>garbage</v></c>");
    TestSide t("d.xlsx", unreadable, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2};
    EXPECT_EQ(error_of([&] {
                  t.side.absorbe({{CellValue::text("A"), CellValue::integer(9)}}, true, true);
              }),
              "File \"d.xlsx\": worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): cell B2 holds \"garbage\" where an "
              "ISO 8601 date-time belongs");
}

}  // namespace
}  // namespace sheetmerge
