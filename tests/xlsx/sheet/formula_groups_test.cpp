// Shared and array formula groups: a shared master hands its formula on when overwritten; cells of a
// multi-cell array formula or data table cannot change alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cell_reference.h"
#include "support/test_files.h"
#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// ---------------------------------------------------------------------------------------------
// Formulas

const std::string shared_group_rows =
    "<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c></row>"
    "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
    "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/></c></row>"
    "<row r=\"4\"><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>8</v></c></row>";

TEST_F(WorksheetTest, OverwrittenSharedMasterHandsItsFormulaOn) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->store(1, 2, CellValue::integer(100));
    EXPECT_TRUE(worksheet->removed_formula());
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\"><f t=\"shared\" si=\"0\" ref=\"B2:B4\">A2*2</f><v>4</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><v>100</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(3, 2), CellValue::text("=A3*2")));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::integer(4)));
}

// A formula element directly inside a row is no cell's formula (a read of the cell before it does
// not see it): it defines no shared group, before a save and after it, and overwriting the cell
// before it hands nothing on.
TEST_F(WorksheetTest, AFormulaOutsideEveryCellBelongsToNoCell) {
    const std::string xml = sheet(
        "<row r=\"1\"><c r=\"A1\"><v>1</v></c><f t=\"shared\" ref=\"A1:A2\" si=\"0\">C1*2</f></row>"
        "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/></c></row>");
    const auto overwritten = open(xml);
    overwritten->store(1, 1, CellValue::integer(5));
    EXPECT_FALSE(overwritten->removed_formula());

    const auto worksheet = open(xml);
    const std::string undefined = testing::error_of([&] { worksheet->read(2, 1); });
    EXPECT_NE(undefined.find("uses shared formula 0, which no cell defines"), std::string::npos) << undefined;
    worksheet->store(3, 2, CellValue::integer(6));
    const auto saved = reopen(*worksheet);
    EXPECT_EQ(testing::error_of([&] { saved->read(2, 1); }), undefined);
    EXPECT_TRUE(same(saved->read(3, 2), CellValue::integer(6)));
}

TEST_F(WorksheetTest, HandoffSkipsOverwrittenMembersAndShrinksTheRange) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->store(4, 2, CellValue::integer(0));
    worksheet->store(1, 2, CellValue::integer(0));
    worksheet->store(2, 2, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\"><f t=\"shared\" si=\"0\" ref=\"B3\">A3*2</f></c>");
    EXPECT_TRUE(same(reopen(*worksheet)->read(3, 2), CellValue::text("=A3*2")));
}

TEST_F(WorksheetTest, HandoffKeepsAFillOnTheNewMaster) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->fill(2, 2);
    worksheet->store(1, 2, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + std::to_string(styles.highlighted(0)) +
                                       "\"><f t=\"shared\" si=\"0\" ref=\"B2:B4\">A2*2</f><v>4</v></c>");
}

TEST_F(WorksheetTest, HandoffAcrossATwoDimensionalGroupTranslatesBothWays) {
    const auto worksheet = open(
        sheet("<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:C2\" si=\"3\">$A1+A$1&amp;\"B1\"</f><v>1</v></c>"
              "<c r=\"C1\"><f t=\"shared\" si=\"3\"/><v>1</v></c></row>"
              "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"3\"/><v>1</v></c><c r=\"C2\"><f t=\"shared\" si=\"3\"/>"
              "<v>1</v></c></row>"));
    worksheet->store(1, 2, CellValue::integer(0));
    worksheet->store(1, 3, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"),
              "<c r=\"B2\"><f t=\"shared\" si=\"3\" ref=\"B2:C2\">$A2+A$1&amp;\"B1\"</f><v>1</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(2, 3), CellValue::integer(1)));
}

TEST_F(WorksheetTest, OverwritingADependentLeavesTheMasterAlone) {
    const std::string xml = sheet(shared_group_rows);
    const auto worksheet = open(xml);
    worksheet->store(3, 2, CellValue::integer(0));
    EXPECT_TRUE(worksheet->removed_formula());
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c>");
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\"><v>0</v></c>");
}

TEST_F(WorksheetTest, FillingAFormulaCellKeepsTheFormula) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->fill(1, 2);
    EXPECT_FALSE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "B1"),
              "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(0)) +
                  "\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c>");
}

// A group whose cells lie outside its master's ref: each still reads through the master, so the
// handoff takes them all. `cells` is the sheet's content with each cell of the group as it is
// written (master first); `master` the cell that is overwritten; `patched` the cells the save
// rewrites, in the sheet's order, and what they become. Every other byte stays.
struct OutsideRefCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cells;  // (name, XML) in row order
    std::string master;
    std::vector<std::pair<std::string, std::string>> patched;
};

class OutsideRefHandoff : public WorksheetTest, public ::testing::WithParamInterface<OutsideRefCase> {};

std::string shared_cell(const std::string& name, const std::string& formula = "", const std::string& ref = "") {
    if (formula.empty()) return "<c r=\"" + name + "\"><f t=\"shared\" si=\"0\"/></c>";
    return "<c r=\"" + name + "\"><f t=\"shared\" ref=\"" + ref + "\" si=\"0\">" + formula + "</f></c>";
}

std::string new_master(const std::string& name, const std::string& formula, const std::string& ref) {
    return "<c r=\"" + name + "\"><f t=\"shared\" si=\"0\" ref=\"" + ref + "\">" + formula + "</f></c>";
}

// The cells as rows, each row holding the cells that name it, in the order given.
std::string as_rows(const std::vector<std::pair<std::string, std::string>>& cells) {
    std::map<std::int64_t, std::map<std::int64_t, std::string>> rows;
    for (const auto& [name, xml] : cells) {
        std::int64_t row = 0, column = 0;
        EXPECT_TRUE(parse_cell_reference(name, row, column)) << name;
        rows[row][column] = xml;
    }
    std::string out;
    for (const auto& [row, by_column] : rows) {
        out += "<row r=\"" + std::to_string(row) + "\">";
        for (const auto& [column, xml] : by_column) out += xml;
        out += "</row>";
    }
    return out;
}

TEST_P(OutsideRefHandoff, EveryCellOfTheGroupReadsItsFormulaAfterTheSave) {
    const OutsideRefCase& c = GetParam();
    const std::string xml = sheet(as_rows(c.cells) + "<row r=\"9\"><c r=\"A9\"><v>1</v></c></row>");
    const auto worksheet = open(xml);
    std::int64_t master_row = 0, master_column = 0;
    ASSERT_TRUE(parse_cell_reference(c.master, master_row, master_column));
    std::vector<CellValue> before;
    for (std::int64_t row = 1; row <= 9; ++row)
        for (std::int64_t column = 1; column <= 6; ++column) before.push_back(worksheet->read(row, column));
    worksheet->store(master_row, master_column, CellValue::integer(7));

    std::vector<std::pair<std::string, std::string>> expected_cells = c.cells;
    for (auto& [name, cell] : expected_cells) {
        if (name == c.master) cell = "<c r=\"" + name + "\"><v>7</v></c>";
        for (const auto& [patched, patch] : c.patched)
            if (name == patched) cell = patch;
    }
    const std::string out = worksheet->serialize();
    EXPECT_EQ(out, sheet(as_rows(expected_cells) + "<row r=\"9\"><c r=\"A9\"><v>1</v></c></row>"));

    const auto saved = reopen(*worksheet);
    std::size_t at = 0;
    for (std::int64_t row = 1; row <= 9; ++row)
        for (std::int64_t column = 1; column <= 6; ++column, ++at) {
            const CellValue expected =
                row == master_row && column == master_column ? CellValue::integer(7) : before[at];
            EXPECT_TRUE(same(saved->read(row, column), expected)) << cell_name(row, column);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, OutsideRefHandoff,
    ::testing::Values(
        // The round-trip fuzz find: the only other cell comes first and reads what the master's
        // formula gives there.
        OutsideRefCase{"OnlyCellBeforeTheMaster",
                       {{"B2", shared_cell("B2")}, {"C4", shared_cell("C4", "SUM(A1:B3)", "C4")}},
                       "C4",
                       {{"B2", new_master("B2", "SUM(#REF!)", "B2")}}},
        OutsideRefCase{"BeforeTheMasterInItsRow",
                       {{"B2", shared_cell("B2")}, {"D2", shared_cell("D2", "E2*2", "D2")}},
                       "D2",
                       {{"B2", new_master("B2", "C2*2", "B2")}}},
        OutsideRefCase{
            "AfterTheRef",
            {{"B2", shared_cell("B2", "A2*2", "B2:B3")}, {"B3", shared_cell("B3")}, {"B6", shared_cell("B6")}},
            "B2",
            {{"B3", new_master("B3", "A3*2", "B3:B6")}}},
        OutsideRefCase{"BeforeInsideAndAfter",
                       {{"B2", shared_cell("B2")},
                        {"B4", shared_cell("B4", "A4*2", "B4:B5")},
                        {"B5", shared_cell("B5")},
                        {"B7", shared_cell("B7")}},
                       "B4",
                       {{"B2", new_master("B2", "A2*2", "B2:B7")}}},
        // Row-major order: D2 comes before B3 and becomes the master of a range reaching back to B.
        OutsideRefCase{"OtherColumns",
                       {{"C2", shared_cell("C2", "D2+$A$1", "C2:C3")},
                        {"E2", shared_cell("E2")},
                        {"C3", shared_cell("C3")},
                        {"B5", shared_cell("B5")}},
                       "C2",
                       {{"E2", new_master("E2", "F2+$A$1", "B2:E5")}}},
        // The new master's formula loses a reference (B2 sees A1 one row and column up, off the
        // sheet): a cell that keeps it seen from the master gets the formula it read as its own;
        // one that loses the same reference stays in the group.
        OutsideRefCase{"NewMasterLosesAReference",
                       {{"B2", shared_cell("B2")},
                        {"C3", shared_cell("C3", "A1+B2", "C3")},
                        {"B4", shared_cell("B4")},
                        {"D4", shared_cell("D4")}},
                       "C3",
                       {{"B2", new_master("B2", "#REF!+A1", "B2:B4")}, {"D4", "<c r=\"D4\"><f>B2+C3</f></c>"}}}),
    [](const ::testing::TestParamInfo<OutsideRefCase>& case_info) { return std::string(case_info.param.name); });

// Saving reads every row the group's cells lie in; the store on the master checks them, as it does
// the rows of the master's ref, so that a fault there is found while the change can be refused.
TEST_F(WorksheetTest, OverwritingAMasterChecksTheRowsOfCellsOutsideItsRef) {
    const auto worksheet =
        open(sheet("<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2\" si=\"0\">A2</f></c></row>"
                   "<row r=\"5\"><c r=\"C5\" s=\"x\"><v>1</v></c><c r=\"D5\"><f t=\"shared\" si=\"0\"/></c></row>"));
    const std::string error = testing::error_of([&] { worksheet->store(2, 2, CellValue::integer(0)); });
    EXPECT_NE(error.find("is not a number"), std::string::npos) << error;
    EXPECT_NE(error.find("line 2, column 245"), std::string::npos) << error;
}

const std::string array_rows =
    "<row r=\"2\"><c r=\"C2\"><f t=\"array\" ref=\"C2:C4\">A2:A4*2</f><v>1</v></c><c r=\"D2\"><f t=\"array\" "
    "ref=\"D2\">SUM(A2:A4)</f><v>6</v></c><c r=\"E2\"><f t=\"dataTable\" ref=\"E2:E3\" dt2D=\"0\" dtr=\"0\" "
    "r1=\"A1\"/><v>0</v></c></row>"
    "<row r=\"3\"><c r=\"C3\"><v>2</v></c></row>";

TEST_F(WorksheetTest, StoringIntoPartOfAnArrayFormulaIsRefused) {
    const auto worksheet = open(sheet(array_rows));
    struct Refused {
        std::int64_t row;
        std::int64_t column;
        const char* message;
    };
    for (const Refused& refused :
         {Refused{3, 3, "cannot change cell C3 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{2, 3, "cannot change cell C2 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{4, 3, "cannot change cell C4 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{3, 5, "cannot change cell E3 of worksheet \"Sheet1\": it is part of the data table E2:E3"}}) {
        try {
            worksheet->store(refused.row, refused.column, CellValue::integer(99));
            ADD_FAILURE() << refused.message;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), refused.message);
        }
    }
    EXPECT_FALSE(worksheet->changed());
    // Filling is harmless: it changes no value.
    worksheet->fill(3, 3);
    EXPECT_TRUE(same(worksheet->read(3, 3), CellValue::integer(2)));
}

TEST_F(WorksheetTest, SingleCellArrayFormulaIsReplaced) {
    const auto worksheet = open(sheet(array_rows));
    worksheet->store(2, 4, CellValue::text("x"));
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "D2"), "<c r=\"D2\" t=\"inlineStr\"><is><t>x</t></is></c>");
    EXPECT_TRUE(same(worksheet->read(2, 4), CellValue::text("x")));
}

}  // namespace
}  // namespace sheetmerge::workbook
