// Shared and array formula groups: a shared master hands its formula on when overwritten; cells of a
// multi-cell array formula or data table cannot change alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
