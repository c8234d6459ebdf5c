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

// Overwriting shared formula masters. `cells` is the sheet's content, each cell as it is written;
// `stored` the cells overwritten, in that order; `patched` the cells the save rewrites and what
// they become. Every other byte stays, and every cell but the stored ones reads as before, before
// the save and after it. A cell reads through the first cell whose ref names its si, in the ref or
// not; the new master's ref holds only cells of the old ref, so that a program that goes by ref
// finds the same cells in the group as before.
struct HandoffCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cells;  // (name, XML)
    std::vector<std::string> stored;
    std::vector<std::pair<std::string, std::string>> patched;
};

class SharedMasterOverwritten : public WorksheetTest, public ::testing::WithParamInterface<HandoffCase> {};

std::string shared_cell(const std::string& name, const std::string& formula = "", const std::string& ref = "",
                        const std::string& si = "0") {
    if (formula.empty()) return "<c r=\"" + name + "\"><f t=\"shared\" si=\"" + si + "\"/></c>";
    return "<c r=\"" + name + "\"><f t=\"shared\" ref=\"" + ref + "\" si=\"" + si + "\">" + formula + "</f></c>";
}

std::string new_master(const std::string& name, const std::string& formula, const std::string& ref,
                       const std::string& si = "0") {
    return "<c r=\"" + name + "\"><f t=\"shared\" si=\"" + si + "\" ref=\"" + ref + "\">" + formula + "</f></c>";
}

std::string own_formula(const std::string& name, const std::string& formula) {
    return "<c r=\"" + name + "\"><f>" + formula + "</f></c>";
}

// The cells as rows, each row holding the cells that name it, in column order.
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

TEST_P(SharedMasterOverwritten, EveryOtherCellReadsItsFormulaAfterTheSave) {
    const HandoffCase& c = GetParam();
    const std::string last_row = "<row r=\"9\"><c r=\"A9\"><v>1</v></c></row>";
    const auto worksheet = open(sheet(as_rows(c.cells) + last_row));
    // What each cell reads (its kind and value), or its error.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> before;
    const auto shown = [](const CellValue& value) {
        return std::to_string(static_cast<int>(value.kind())) + " " + value.render();
    };
    const auto reads = [&](const workbook::Worksheet& sheet, std::int64_t row, std::int64_t column) {
        try {
            return shown(sheet.read(row, column));
        } catch (const Error& error) {
            return std::string("error: ") + error.what();
        }
    };
    for (std::int64_t row = 1; row <= 9; ++row)
        for (std::int64_t column = 1; column <= 6; ++column) before[{row, column}] = reads(*worksheet, row, column);
    std::vector<std::pair<std::string, std::string>> expected_cells = c.cells;
    for (const std::string& stored : c.stored) {
        std::int64_t row = 0, column = 0;
        ASSERT_TRUE(parse_cell_reference(stored, row, column)) << stored;
        worksheet->store(row, column, CellValue::integer(7));
        before[{row, column}] = shown(CellValue::integer(7));
        for (auto& [name, cell] : expected_cells)
            if (name == stored) cell = "<c r=\"" + name + "\"><v>7</v></c>";
    }
    for (auto& [name, cell] : expected_cells)
        for (const auto& [patched, patch] : c.patched)
            if (name == patched) cell = patch;
    EXPECT_EQ(worksheet->serialize(), sheet(as_rows(expected_cells) + last_row));

    const auto saved = reopen(*worksheet);
    for (const auto& [cell, read] : before) {
        EXPECT_EQ(reads(*worksheet, cell.first, cell.second), read)
            << "before the save: " << cell_name(cell.first, cell.second);
        EXPECT_EQ(reads(*saved, cell.first, cell.second), read)
            << "after the save: " << cell_name(cell.first, cell.second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SharedMasterOverwritten,
    ::testing::Values(
        // The round-trip fuzz find: C4 defines si 1 a second time with a formula of its own, which it
        // kept reading until the handoff of B1's formula took it for a member.
        HandoffCase{"ASecondDefinitionKeepsItsFormula",
                    {{"B1", shared_cell("B1", "A1*2+$A$1", "B1:B4", "1")},
                     {"C4", shared_cell("C4", "SUM(A1:B3)", "C4:D4", "1")}},
                    {"B1"},
                    {}},
        // D4 reads through B1, the first definition, where a program going by ref takes C4: it gets
        // what it reads as its own formula, and so does B2.
        HandoffCase{"MembersOfATwiceDefinedGroupGetTheirFormulas",
                    {{"B1", shared_cell("B1", "A1*2", "B1:B2", "1")},
                     {"B2", shared_cell("B2", "", "", "1")},
                     {"C4", shared_cell("C4", "SUM(A1:B3)", "C4:D4", "1")},
                     {"D4", shared_cell("D4", "", "", "1")}},
                    {"B1"},
                    {{"B2", own_formula("B2", "A2*2")}, {"D4", own_formula("D4", "C4*2")}}},
        // Nothing reads through the second definition: overwriting it hands nothing on, and the first
        // keeps its bytes.
        HandoffCase{"OverwritingASecondDefinitionHandsNothingOn",
                    {{"B1", shared_cell("B1", "A1*2", "B1:B2", "1")},
                     {"B2", shared_cell("B2", "", "", "1")},
                     {"C4", shared_cell("C4", "SUM(A1:B3)", "C4", "1")}},
                    {"C4"},
                    {}},
        // B2 names the group but holds a text of its own: B3 becomes the master.
        HandoffCase{"ACellWithATextOfItsOwnIsNoMember",
                    {{"B1", shared_cell("B1", "A1*2", "B1:B3")},
                     {"B2", "<c r=\"B2\"><f t=\"shared\" si=\"0\">Z9</f></c>"},
                     {"B3", shared_cell("B3")}},
                    {"B1"},
                    {{"B3", new_master("B3", "A3*2", "B3")}}},
        // The master is the last cell of its ref and of the file: the first cell of the ref takes over.
        HandoffCase{"MasterAfterItsMembers",
                    {{"B1", shared_cell("B1")}, {"B2", shared_cell("B2")}, {"B3", shared_cell("B3", "A3*2", "B1:B3")}},
                    {"B3"},
                    {{"B1", new_master("B1", "A1*2", "B1:B2")}}},
        // Two groups, each handed on alone; B5 names group 0 outside its ref, inside group 1's.
        HandoffCase{"TwoGroups",
                    {{"B1", shared_cell("B1", "A1*2", "B1:B3")},
                     {"C1", shared_cell("C1", "A1+1", "C1:C5", "1")},
                     {"B2", shared_cell("B2")},
                     {"C2", shared_cell("C2", "", "", "1")},
                     {"B3", shared_cell("B3")},
                     {"B5", shared_cell("B5")},
                     {"C5", shared_cell("C5", "", "", "1")}},
                    {"C1", "B1"},
                    {{"B2", new_master("B2", "A2*2", "B2:B3")}, {"C2", new_master("C2", "A2+1", "C2:C5", "1")}}},
        // No cell of the ref remains: the cell outside it, which reads what the master's formula gives
        // there, gets that as its own.
        HandoffCase{"OnlyCellBeforeTheMaster",
                    {{"B2", shared_cell("B2")}, {"C4", shared_cell("C4", "SUM(A1:B3)", "C4")}},
                    {"C4"},
                    {{"B2", own_formula("B2", "SUM(#REF!)")}}},
        HandoffCase{"BeforeTheMasterInItsRow",
                    {{"B2", shared_cell("B2")}, {"D2", shared_cell("D2", "E2*2", "D2")}},
                    {"D2"},
                    {{"B2", own_formula("B2", "C2*2")}}},
        // Cells outside the ref keep their bytes and read through the new master, whose ref does not
        // grow to take them in.
        HandoffCase{"AfterTheRef",
                    {{"B2", shared_cell("B2", "A2*2", "B2:B3")}, {"B3", shared_cell("B3")}, {"B6", shared_cell("B6")}},
                    {"B2"},
                    {{"B3", new_master("B3", "A3*2", "B3")}}},
        HandoffCase{"BeforeInsideAndAfter",
                    {{"B2", shared_cell("B2")},
                     {"B4", shared_cell("B4", "A4*2", "B4:B5")},
                     {"B5", shared_cell("B5")},
                     {"B7", shared_cell("B7")}},
                    {"B4"},
                    {{"B5", new_master("B5", "A5*2", "B5")}}},
        // Row-major order inside the ref: C3 takes over; E2 and B5 lie outside it.
        HandoffCase{"OtherColumns",
                    {{"C2", shared_cell("C2", "D2+$A$1", "C2:D3")},
                     {"E2", shared_cell("E2")},
                     {"C3", shared_cell("C3")},
                     {"D3", shared_cell("D3")},
                     {"B5", shared_cell("B5")}},
                    {"C2"},
                    {{"C3", new_master("C3", "D3+$A$1", "C3:D3")}}},
        // The new master's formula loses a reference (B2 sees A1 one row and column up, off the
        // sheet): a cell that keeps it seen from the master gets the formula it read as its own, in
        // the ref or outside it; one that loses the same reference stays in the group.
        HandoffCase{"NewMasterLosesAReference",
                    {{"C3", shared_cell("C3", "A1+B2", "B3:D4")},
                     {"B4", shared_cell("B4")},
                     {"C4", shared_cell("C4")},
                     {"D4", shared_cell("D4")},
                     {"E5", shared_cell("E5")},
                     {"A6", shared_cell("A6")}},
                    {"C3"},
                    {{"B4", new_master("B4", "#REF!+A3", "B4")},
                     {"C4", own_formula("C4", "A2+B3")},
                     {"D4", own_formula("D4", "B2+C3")},
                     {"E5", own_formula("E5", "C3+D4")}}}),
    [](const ::testing::TestParamInfo<HandoffCase>& case_info) { return std::string(case_info.param.name); });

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
