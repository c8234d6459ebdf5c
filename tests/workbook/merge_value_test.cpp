// Merging one value into a cell: merge_value against read(), then store() and fill() one after the
// other, as its contract says. Each case runs its merges on two copies of a sheet, one through
// merge_value and one through the three calls, and both must agree on every outcome and failure
// (a failed store as StoreRefused, any other failure as Error), on the saved sheet and on the
// formats the run added; the last merge's outcome and the saved cell are checked as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cell_reference.h"
#include "support/worksheet_fixture.h"
#include "worksheet.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

struct Merge {
    std::int64_t row;
    std::int64_t column;
    CellValue value;
    MergeRule rule;
};

const MergeRule keep{false, true, false};
const MergeRule keep_and_fill{false, true, true};
const MergeRule replace{true, true, false};
const MergeRule replace_and_fill{true, true, true};
const MergeRule unchanging{true, false, true};  // replace, but never change the cell; fill

std::string outcome_text(MergedCell::Outcome outcome) {
    switch (outcome) {
        case MergedCell::Outcome::stored:
            return "stored";
        case MergedCell::Outcome::kept:
            return "kept";
        case MergedCell::Outcome::refused:
            return "refused";
    }
    return "?";
}

std::string done(MergedCell::Outcome outcome, const CellValue& before) {
    return outcome_text(outcome) + " over \"" + before.render() + "\"";
}

std::string through_merge_value(Worksheet& sheet, const Merge& merge) {
    try {
        const MergedCell merged = sheet.merge_value(merge.row, merge.column, merge.value, merge.rule);
        return done(merged.outcome, merged.before);
    } catch (const StoreRefused& error) {
        return std::string("store refused: ") + error.what();
    } catch (const Error& error) {
        return std::string("failed: ") + error.what();
    }
}

// The contract, call by call.
std::string one_call_after_another(Worksheet& sheet, const Merge& merge) {
    CellValue before;
    try {
        before = sheet.read(merge.row, merge.column);
    } catch (const Error& error) {
        return std::string("failed: ") + error.what();
    }
    const bool same = before == merge.value;
    if (!same && !merge.rule.replace && !before.is_empty()) return done(MergedCell::Outcome::kept, before);
    if (!same && !merge.rule.may_change) return done(MergedCell::Outcome::refused, before);
    try {
        sheet.store(merge.row, merge.column, merge.value);
    } catch (const Error& error) {
        return std::string("store refused: ") + error.what();
    }
    if (merge.rule.highlight) {
        try {
            sheet.fill(merge.row, merge.column);
        } catch (const Error& error) {
            return std::string("failed: ") + error.what();
        }
    }
    return done(MergedCell::Outcome::stored, before);
}

std::string saved(const Worksheet& sheet) {
    try {
        return sheet.serialize();
    } catch (const Error& error) {
        return std::string("save failed: ") + error.what();
    }
}

struct MergeValueCase {
    const char* name;
    std::string rows;           // <sheetData> content
    std::vector<Merge> merges;  // in turn, up to the first failure
    std::string last;           // what the last merge gave: "stored over ...", or the start of a failure
    const char* cell;           // the saved cell at the last merge's place, "" for none
};

class MergeValue : public ::testing::TestWithParam<MergeValueCase> {
protected:
    SharedStrings strings{shared_strings_xml(), "xl/sharedStrings.xml"};
    Styles merged_styles{styles_xml(), "xl/styles.xml"};
    Styles literal_styles{styles_xml(), "xl/styles.xml"};
};

TEST_P(MergeValue, DoesWhatReadStoreAndFillDoInTurn) {
    const MergeValueCase& c = GetParam();
    const std::string xml = sheet(c.rows);
    Worksheet merged("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, merged_styles, false);
    Worksheet literal("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, literal_styles, false);
    std::string last;
    for (const Merge& merge : c.merges) {
        last = through_merge_value(merged, merge);
        EXPECT_EQ(last, one_call_after_another(literal, merge)) << "row " << merge.row << ", column " << merge.column;
        if (last.rfind("stored", 0) != 0 && last.rfind("kept", 0) != 0 && last.rfind("refused", 0) != 0) break;
    }
    EXPECT_EQ(last.substr(0, c.last.size()), c.last);
    const std::string out = saved(merged);
    EXPECT_EQ(out, saved(literal));
    EXPECT_EQ(merged_styles.serialize(), literal_styles.serialize());
    EXPECT_EQ(merged.changed(), literal.changed());
    EXPECT_EQ(merged.removed_formula(), literal.removed_formula());
    const Merge& at = c.merges.back();
    EXPECT_EQ(cell_xml(out, cell_name(at.row, at.column)), c.cell);
}

const std::string array_row =
    "<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:B1\">{1,2}</f><v>1</v></c><c r=\"B1\"><v>2</v></c></row>";
// Decoding row 1 past B1 meets a cell reference that names no cell: a store into B1 decodes that
// far before it changes anything, and so does a fill.
const std::string fault_after_b1 = "<row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"C1x\"/><c r=\"AAA1\"/></row>";
const std::string shared_rows =
    "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>1</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>";
const double infinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeValue,
    ::testing::Values(
        MergeValueCase{"EqualValueKeepsTheFormulaAndIsFilled",
                       "<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c></row>",
                       {{1, 1, CellValue::integer(2), keep_and_fill}},
                       "stored over \"2\"",
                       "<c r=\"A1\" s=\"7\"><f>1+1</f><v>2</v></c>"},
        MergeValueCase{"EqualValueOfAnotherKindKeepsTheCell",
                       "<row r=\"1\"><c r=\"A1\"><v>12</v></c></row>",
                       {{1, 1, CellValue::real(12.0), replace}},
                       "stored over \"12\"",
                       "<c r=\"A1\"><v>12</v></c>"},
        MergeValueCase{"DifferentValueIsKeptAndNotFilled",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(6), keep_and_fill}},
                       "kept over \"5\"",
                       "<c r=\"A1\"><v>5</v></c>"},
        MergeValueCase{"DifferentValueReplacedAndFilled",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(6), replace_and_fill}},
                       "stored over \"5\"",
                       "<c r=\"A1\" s=\"7\"><v>6</v></c>"},
        MergeValueCase{"NewCellStoredThenFilled",
                       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
                       {{1, 2, CellValue::text("x"), keep_and_fill}},
                       "stored over \"None\"",
                       "<c r=\"B1\" t=\"inlineStr\" s=\"7\"><is><t>x</t></is></c>"},
        MergeValueCase{"NewRowStoredThenFilled",
                       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
                       {{3, 2, CellValue::integer(4), keep_and_fill}},
                       "stored over \"None\"",
                       "<c r=\"B3\" s=\"7\"><v>4</v></c>"},
        MergeValueCase{"DateIntoANumberCellTakesADateFormatThenTheFill",
                       "<row r=\"1\"><c r=\"A1\" s=\"3\"><v>2.5</v></c></row>",
                       {{1, 1, date(2024, 3, 1), replace_and_fill}},
                       "stored over \"2.5\"",
                       "<c r=\"A1\" s=\"8\"><v>45352</v></c>"},
        MergeValueCase{"EmptyValueDropsTheCellAndTheFillMakesAnEmptyOne",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue(), replace_and_fill}},
                       "stored over \"5\"",
                       "<c r=\"A1\" s=\"7\"/>"},
        MergeValueCase{"EmptyValueDropsTheCellWithoutAFill",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c><c r=\"B1\"><v>6</v></c></row>",
                       {{1, 1, CellValue(), replace}},
                       "stored over \"5\"",
                       ""},
        MergeValueCase{"EmptyOverNothingIsFilled",
                       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
                       {{1, 2, CellValue(), keep_and_fill}},
                       "stored over \"None\"",
                       "<c r=\"B1\" s=\"7\"/>"},
        MergeValueCase{"ArrayMemberRefusesAnotherValue",
                       array_row,
                       {{1, 2, CellValue::integer(3), replace_and_fill}},
                       "store refused: cannot change cell B1 of worksheet \"Sheet1\": it is part of the array formula "
                       "A1:B1",
                       "<c r=\"B1\"><v>2</v></c>"},
        MergeValueCase{"ArrayMemberTakesItsOwnValueAndIsFilled",
                       array_row,
                       {{1, 2, CellValue::integer(2), keep_and_fill}},
                       "stored over \"2\"",
                       "<c r=\"B1\" s=\"7\"><v>2</v></c>"},
        MergeValueCase{"ArrayMemberIsKeptBeforeItIsRefused",
                       array_row,
                       {{1, 2, CellValue::integer(3), keep_and_fill}},
                       "kept over \"2\"",
                       "<c r=\"B1\"><v>2</v></c>"},
        MergeValueCase{"UnreadableCellFailsAsARead",
                       "<row r=\"1\"><c r=\"A1\" t=\"d\"><v>garbage</v></c></row>",
                       {{1, 1, CellValue::integer(1), replace_and_fill}},
                       "failed: worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): cell A1 holds \"garbage\"",
                       "<c r=\"A1\" t=\"d\"><v>garbage</v></c>"},
        MergeValueCase{"CellFormatPastTheWorkbooksFailsAsARead",
                       "<row r=\"1\"><c r=\"A1\" s=\"99\"><v>1</v></c></row>",
                       {{1, 1, CellValue::integer(1), replace_and_fill}},
                       "failed: worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): cell A1 has style 99",
                       "<c r=\"A1\" s=\"99\"><v>1</v></c>"},
        MergeValueCase{
            "FaultAfterTheCellFailsTheStore",
            fault_after_b1,
            {{1, 2, CellValue::integer(9), replace_and_fill}},
            "store refused: worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: cell reference \"C1x\"",
            "<c r=\"B1\"><v>1</v></c>"},
        MergeValueCase{"FaultAfterTheCellFailsTheFillOfAnEqualValue",
                       fault_after_b1,
                       {{1, 2, CellValue::integer(1), keep_and_fill}},
                       "failed: worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: cell reference \"C1x\"",
                       "<c r=\"B1\"><v>1</v></c>"},
        MergeValueCase{"UnchangingRuleRefusesADifferentValue",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(6), unchanging}},
                       "refused over \"5\"",
                       "<c r=\"A1\"><v>5</v></c>"},
        MergeValueCase{"UnchangingRuleRefusesAValueForNothing",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 2, CellValue::integer(6), {false, false, true}}},
                       "refused over \"None\"",
                       ""},
        MergeValueCase{"UnchangingRuleKeepsWhatItMayKeep",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(6), {false, false, true}}},
                       "kept over \"5\"",
                       "<c r=\"A1\"><v>5</v></c>"},
        MergeValueCase{"UnchangingRuleStoresAnEqualValue",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::real(5.0), unchanging}},
                       "stored over \"5\"",
                       "<c r=\"A1\" s=\"7\"><v>5</v></c>"},
        MergeValueCase{"NonFiniteNumberFailsTheStore",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 2, CellValue::real(infinity), keep_and_fill}},
                       "store refused: cannot store ",
                       ""},
        MergeValueCase{"RowOutsideTheSheetFailsTheStore",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{0, 1, CellValue::integer(1), keep_and_fill}},
                       "store refused: cannot store a value into row 0, column 1",
                       ""},
        MergeValueCase{"EmptyOutsideTheSheetFailsTheStoreToo",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, Worksheet::max_columns + 1, CellValue(), keep_and_fill}},
                       "store refused: cannot store a value into row 1, column 16385",
                       ""},
        MergeValueCase{"SecondMergeReadsTheFirstStore",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 2, CellValue::integer(6), keep_and_fill}, {1, 2, CellValue::integer(7), keep_and_fill}},
                       "kept over \"6\"",
                       "<c r=\"B1\" s=\"7\"><v>6</v></c>"},
        MergeValueCase{"SecondMergeOfAnEqualValueFillsAgain",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(6), replace_and_fill}, {1, 1, CellValue::real(6.0), keep_and_fill}},
                       "stored over \"6\"",
                       "<c r=\"A1\" s=\"7\"><v>6</v></c>"},
        MergeValueCase{"StoreAfterAFillKeepsTheFill",
                       "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>",
                       {{1, 1, CellValue::integer(5), keep_and_fill}, {1, 1, CellValue::text("y"), replace}},
                       "stored over \"5\"",
                       "<c r=\"A1\" s=\"7\" t=\"inlineStr\"><is><t>y</t></is></c>"},
        MergeValueCase{"SharedFormulaMasterHandsItsFormulaOn",
                       shared_rows,
                       {{1, 1, CellValue::integer(9), replace_and_fill}},
                       "stored over \"1\"",
                       "<c r=\"A1\" s=\"7\"><v>9</v></c>"}),
    [](const ::testing::TestParamInfo<MergeValueCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace sheetmerge::workbook
