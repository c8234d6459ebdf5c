// A cell's format index (s) past the cell formats of its workbook names a format that does not
// exist. Formats a run adds are numbered from there, so such a cell is refused by every way of
// reading or changing it, and once it has been met no format is added: nothing the merge does
// gives it a meaning, in the run or in the saved file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_strings.h"
#include "styles.h"
#include "support/worksheet_fixture.h"
#include "worksheet.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

const std::string sheet_prefix = "worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): ";

// Cell formats: 0 General, 1 "0.00", 2 a date (numFmt 14).
const std::string three_formats =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "</styleSheet>";
const std::string no_cell_formats =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><fonts count=\"1\"><font/>"
    "</fonts></styleSheet>";

struct StyleCase {
    const char* name;
    std::optional<std::string> styles;  // none: the workbook has no styles part
    std::string cell;                   // cell A1
    std::string refused;                // what a read of A1 says after the sheet's name, or "" when it reads
    CellValue value;                    // what A1 reads as otherwise
};

class StyleIndex : public ::testing::TestWithParam<StyleCase> {
protected:
    SharedStrings strings{shared_strings_xml(), "xl/sharedStrings.xml"};
    Styles styles = GetParam().styles ? Styles(*GetParam().styles, "xl/styles.xml") : Styles();
    std::optional<Styles> saved_styles;

    // A1 as the case has it, then a number in B1 and a shared formula over C1:D1.
    std::string xml() const {
        return sheet("<row r=\"1\">" + GetParam().cell +
                     "<c r=\"B1\"><v>5</v></c><c r=\"C1\"><f t=\"shared\" ref=\"C1:D1\" si=\"0\">B1</f><v>5</v></c>"
                     "<c r=\"D1\"><f t=\"shared\" si=\"0\"/><v>5</v></c></row>");
    }
    std::unique_ptr<Worksheet> open() {
        return std::make_unique<Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml(), strings, styles, false);
    }
    // The saved sheet as the next run opens it, with the stylesheet read back from what it saves.
    std::unique_ptr<Worksheet> reopen(const Worksheet& before) {
        saved_styles.emplace(styles.serialize(), "xl/styles.xml");
        return std::make_unique<Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", before.serialize(), strings,
                                           *saved_styles, false);
    }
};

// What an operation gave: the error's message, or "ok".
template <typename Operation>
std::string outcome_of(Operation&& operation) {
    try {
        operation();
        return "ok";
    } catch (const Error& error) {
        return error.what();
    }
}

std::string expected_failure(const StyleCase& c) { return c.refused.empty() ? "ok" : sheet_prefix + c.refused; }

TEST_P(StyleIndex, EveryWayOfReadingOrChangingTheCellAgrees) {
    const StyleCase& c = GetParam();
    const std::string expected = expected_failure(c);
    {
        const auto worksheet = open();
        CellValue read;
        EXPECT_EQ(outcome_of([&] { read = worksheet->read(1, 1); }), expected);
        if (c.refused.empty()) {
            EXPECT_TRUE(same(read, c.value)) << read.render();
        }

        std::vector<CellValue> values(1);
        std::int64_t rows_done = -1;
        const std::vector<std::int64_t> columns = {1};
        EXPECT_EQ(outcome_of([&] { worksheet->read_rows(1, columns, values, rows_done); }), expected);
        EXPECT_EQ(rows_done, c.refused.empty() ? 1 : 0);
        if (c.refused.empty()) {
            EXPECT_TRUE(same(values[0], c.value)) << values[0].render();
        }
    }
    // A value of each kind a store writes: a date-time and a number need formats of their own.
    for (const CellValue& stored : {date(2024, 5, 6), CellValue::integer(7), CellValue::text("x")}) {
        const auto worksheet = open();
        EXPECT_EQ(outcome_of([&] { worksheet->store(1, 1, stored); }), expected) << stored.render();
        if (c.refused.empty()) {
            EXPECT_TRUE(same(worksheet->read(1, 1), stored));
            EXPECT_TRUE(same(reopen(*worksheet)->read(1, 1), stored));
        } else {
            EXPECT_FALSE(worksheet->changed());
        }
    }
    const auto filled = open();
    EXPECT_EQ(outcome_of([&] { filled->fill(1, 1); }), expected);
    EXPECT_EQ(filled->changed(), c.refused.empty());
}

// A fill and a date-time stored (General cannot show a date) each add a cell format, numbered on
// from the last: once A1 has been refused, they are refused, having changed nothing (a new cell, a
// cell of the file, a shared formula's master), so A1 reads as it read, refusal and all, also
// after saving.
TEST_P(StyleIndex, AFormatAddedLaterGivesTheCellNoMeaning) {
    const StyleCase& c = GetParam();
    const std::string expected = expected_failure(c);
    const auto worksheet = open();
    EXPECT_EQ(outcome_of([&] { worksheet->read(1, 1); }), expected);
    const std::function<void()> changes[] = {
        [&] { worksheet->fill(2, 2); },
        [&] { worksheet->store(2, 2, date(2024, 1, 1)); },
        [&] { worksheet->fill(1, 2); },
        [&] { worksheet->store(1, 3, date(2024, 1, 1)); },
    };
    for (const auto& change : changes) {
        const std::string changed = outcome_of(change);
        if (c.refused.empty()) {
            EXPECT_EQ(changed, "ok");
        } else {
            const std::size_t has = c.refused.find(" has ");
            EXPECT_EQ(changed,
                      "cannot add a cell format to the workbook: added formats would give one to cell A1 of "
                      "worksheet \"Sheet1\" (xl/worksheets/sheet1.xml), which" +
                          c.refused.substr(has));
            EXPECT_FALSE(worksheet->changed());
            EXPECT_FALSE(worksheet->removed_formula());
            EXPECT_FALSE(styles.changed());
        }
    }
    if (!c.refused.empty()) {
        EXPECT_EQ(worksheet->serialize(), xml());
    }
    CellValue read;
    EXPECT_EQ(outcome_of([&] { read = worksheet->read(1, 1); }), expected);
    if (c.refused.empty()) {
        EXPECT_TRUE(same(read, c.value));
    }
    const auto saved = reopen(*worksheet);
    EXPECT_EQ(outcome_of([&] { read = saved->read(1, 1); }), expected);
    if (c.refused.empty()) {
        EXPECT_TRUE(same(read, c.value)) << read.render();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StyleIndex,
    ::testing::Values(StyleCase{"NoStylesPartStyle1", std::nullopt, "<c r=\"A1\" s=\"1\"><v>45000</v></c>",
                                "cell A1 has style 1, but the workbook has 1 cell format", CellValue()},
                      StyleCase{"ThreeFormatsStyle3", three_formats, "<c r=\"A1\" s=\"3\"><v>45000</v></c>",
                                "cell A1 has style 3, but the workbook has 3 cell formats", CellValue()},
                      StyleCase{"ThreeFormatsStyle2", three_formats, "<c r=\"A1\" s=\"2\"><v>45000</v></c>", "",
                                date(2023, 3, 15)},
                      StyleCase{"NoStylesPartStyle0", std::nullopt, "<c r=\"A1\" s=\"0\"><v>45000</v></c>", "",
                                CellValue::integer(45000)},
                      StyleCase{"FarPastTheFormats", three_formats, "<c r=\"A1\" s=\"99\"><v>3</v></c>",
                                "cell A1 has style 99, but the workbook has 3 cell formats", CellValue()},
                      // Refused whatever the cell holds, and before any other fault of its value.
                      StyleCase{"FarPastTheFormatsOfAText", three_formats, "<c r=\"A1\" s=\"99\" t=\"s\"><v>7</v></c>",
                                "cell A1 has style 99, but the workbook has 3 cell formats", CellValue()},
                      StyleCase{"NoCellFormatsStyle1", no_cell_formats, "<c r=\"A1\" s=\"1\"><v>3</v></c>",
                                "cell A1 has style 1, but the workbook has 0 cell formats", CellValue()},
                      StyleCase{"NoCellFormatsStyle0", no_cell_formats, "<c r=\"A1\" s=\"0\"><v>3</v></c>", "",
                                CellValue::integer(3)}),
    [](const ::testing::TestParamInfo<StyleCase>& case_info) { return std::string(case_info.param.name); });

// A new cell takes the format its row (customFormat) or column shows: one past the workbook's
// formats is refused for a store or a fill there, as a cell's is; the empty cell still reads.
TEST_F(WorksheetTest, ANewCellInARowOrColumnWithAMissingFormatIsRefused) {
    struct Case {
        std::string before;
        std::string rows;
        std::string refused;
    };
    const Case cases[] = {
        {"", "<row r=\"1\" s=\"9\" customFormat=\"1\"><c r=\"A1\"><v>1</v></c></row>",
         "row 1 has style 9, but the workbook has 7 cell formats"},
        {"<cols><col min=\"2\" max=\"3\" style=\"7\"/></cols>", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
         "column B has style 7, but the workbook has 7 cell formats"},
    };
    for (const Case& c : cases) {
        const auto worksheet = open(sheet(c.rows, c.before));
        EXPECT_TRUE(worksheet->read(1, 2).is_empty());
        EXPECT_EQ(outcome_of([&] { worksheet->store(1, 2, CellValue::integer(5)); }), sheet_prefix + c.refused);
        EXPECT_EQ(outcome_of([&] { worksheet->fill(1, 2); }), sheet_prefix + c.refused);
        EXPECT_FALSE(worksheet->changed());
        // The row's own cell has its own format.
        EXPECT_EQ(outcome_of([&] { worksheet->store(1, 1, CellValue::integer(5)); }), "ok");
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
