// A row's table of cells: malformed XML in a row refuses the sheet when it is opened, other faults
// inside an ordered row (a cell reference) surface when decoding reaches them; cells of an
// unordered row are found wherever they stand and saved in column order once the row changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

std::string deeply_nested() {
    std::string inner;
    for (int i = 0; i < 300; ++i) inner = "<a>" + inner + "</a>";
    return sheet("<row r=\"1\"><c r=\"A1\"><extLst>" + inner + "</extLst></c></row>");
}

INSTANTIATE_TEST_SUITE_P(
    InARow, MalformedWorksheets,
    ::testing::Values(
        MalformedCase{"UnclosedCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></row>"), "does not match",
                      FoundWhen::opening},
        MalformedCase{"UnclosedValue", sheet("<row r=\"1\"><c r=\"A1\"><v>1</c></row>"), "does not match",
                      FoundWhen::opening},
        MalformedCase{"CellInsideCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></x><c r=\"B1\"><v>2</v></c></row>"),
                      "end tag </x> does not match start tag <c>", FoundWhen::opening},
        MalformedCase{"WrongEndOfCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></x></c></row>"), "</x>",
                      FoundWhen::opening},
        MalformedCase{"UnknownEntity", sheet("<row r=\"1\"><c t=\"str\"><v>&nbsp;</v></c></row>"), "unknown entity",
                      FoundWhen::opening},
        MalformedCase{"BareAmpersand", sheet("<row r=\"1\"><c t=\"str\"><v>a & b</v></c></row>"), "'&'",
                      FoundWhen::opening},
        MalformedCase{"BadCharacterReference", sheet("<row r=\"1\"><c t=\"str\"><v>&#1;</v></c></row>"),
                      "does not allow", FoundWhen::opening},
        MalformedCase{"LessThanInText", sheet("<row r=\"1\"><c t=\"str\"><v>1 < 2</v></c></row>"), "starts no element",
                      FoundWhen::opening},
        MalformedCase{"BadReferenceBeforeTheLastCell", sheet("<row r=\"1\"><c r=\"1A\"/><c r=\"C1\"/></row>"), "\"1A\"",
                      FoundWhen::reading},
        // Found by fuzzing: a cell's start tag holding the start of another.
        MalformedCase{"CellTagInsideCellTag",
                      "<worksheet><sheetData><row r=\"2\"><c></c><c/><c<c r=\"A2\"></c></row></sheetData></worksheet>",
                      "<c", FoundWhen::opening},
        MalformedCase{"AttributeWithoutEquals", sheet("<row r=\"1\"><c r\"A1\"><v>1</v></c></row>"), "attribute",
                      FoundWhen::opening},
        MalformedCase{"OrderedRowWithALastCellLeftOpen", sheet("<row r=\"1\"><c r=\"A1\"/><c r=\"B1\"></row>"),
                      "does not match", FoundWhen::opening},
        MalformedCase{"NestedTooDeeply", deeply_nested(), "nested too deeply", FoundWhen::opening}),
    [](const ::testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

// Rows whose cells are not in column order: each cell is where its r (or its place after the cell
// before it) puts it; a changed row is written in column order, an unchanged one keeps its bytes.
struct UnorderedRowCase {
    const char* name;
    std::string rows;             // <sheetData> content; row 1 is the unordered one
    std::vector<CellValue> row1;  // what row 1 reads, columns 1 to row1.size()
    std::int64_t store_column;    // a store into row 1
    std::string row1_saved;       // row 1 as saved
};

class UnorderedRows : public WorksheetTest, public ::testing::WithParamInterface<UnorderedRowCase> {};

TEST_P(UnorderedRows, ReadEveryCellWhereItStandsAndSaveInColumnOrder) {
    const std::string row2 = "<row r=\"2\"><c r=\"B2\"><v>5</v></c><c r=\"A2\"><v>4</v></c></row>";
    const auto worksheet = open(sheet(GetParam().rows + row2));
    const std::vector<CellValue>& row1 = GetParam().row1;
    EXPECT_EQ(worksheet->last_column(1), static_cast<std::int64_t>(row1.size()));
    for (std::size_t i = 0; i < row1.size(); ++i)
        EXPECT_TRUE(same(worksheet->read(1, static_cast<std::int64_t>(i) + 1), row1[i])) << "column " << i + 1;
    worksheet->store(1, GetParam().store_column, CellValue::integer(99));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(out, sheet(GetParam().row1_saved + row2));
    const auto saved = open(out);
    for (std::size_t i = 0; i < row1.size(); ++i) {
        const std::int64_t column = static_cast<std::int64_t>(i) + 1;
        EXPECT_TRUE(same(saved->read(1, column), column == GetParam().store_column ? CellValue::integer(99) : row1[i]))
            << "column " << column;
    }
    EXPECT_TRUE(same(saved->read(2, 1), CellValue::integer(4)));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::integer(5)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnorderedRows,
    ::testing::Values(
        UnorderedRowCase{"LaterColumnFirst",
                         "<row r=\"1\"><c r=\"C1\" t=\"inlineStr\"><is><t>w</t></is></c>"
                         "<c r=\"A1\" t=\"inlineStr\"><is><t>k</t></is></c></row>",
                         {CellValue::text("k"), CellValue(), CellValue::text("w")},
                         2,
                         "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>k</t></is></c><c r=\"B1\"><v>99</v></c>"
                         "<c r=\"C1\" t=\"inlineStr\"><is><t>w</t></is></c></row>"},
        UnorderedRowCase{"CellWithoutReferenceFollowsTheCellBeforeIt",
                         "<row r=\"1\"><c r=\"C1\"><v>3</v></c><c r=\"A1\"><v>1</v></c><c><v>2</v></c></row>",
                         {CellValue::integer(1), CellValue::integer(2), CellValue::integer(3)},
                         4,
                         "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c><v>2</v></c><c r=\"C1\"><v>3</v></c>"
                         "<c r=\"D1\"><v>99</v></c></row>"},
        UnorderedRowCase{"StoreIntoAnExistingCellKeepsWhatSurroundsTheCells",
                         "<row r=\"1\" spans=\"1:3\">\n <c r=\"B1\"><v>2</v></c> <c r=\"A1\"><v>1</v></c>\n"
                         "<extLst/></row>",
                         {CellValue::integer(1), CellValue::integer(2)},
                         1,
                         "<row r=\"1\" spans=\"1:3\">\n <c r=\"A1\"><v>99</v></c><c r=\"B1\"><v>2</v></c>\n"
                         "<extLst/></row>"}),
    [](const ::testing::TestParamInfo<UnorderedRowCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, UnorderedRowThatIsNotChangedKeepsItsBytes) {
    const std::string row1 = "<row r=\"1\"><c r=\"B1\"><v>2</v></c> <c r=\"A1\"><v>1</v></c></row>";
    const auto worksheet = open(sheet(row1));
    worksheet->store(2, 1, CellValue::integer(3));
    EXPECT_EQ(worksheet->serialize(), sheet(row1 + "<row r=\"2\"><c r=\"A2\"><v>3</v></c></row>"));
}

// A '<' inside a cell's start tag, even in quotes, makes the tag walk and the cell skim disagree
// on where the cell ends: a store beside such a cell, which reads only its extent, is refused
// (when the sheet is opened: by the skim of the tag, or by the check of the row's content) rather
// than written inside the markup that follows (the saved cell would then be lost).
struct StartTagWithLt {
    const char* name;
    const char* row;
    const char* detail;
};

class StoresBesideABrokenStartTag : public WorksheetTest, public ::testing::WithParamInterface<StartTagWithLt> {};

TEST_P(StoresBesideABrokenStartTag, AreRefused) {
    try {
        const auto worksheet = open(sheet(GetParam().row));
        worksheet->store(2, 2, CellValue::text("x"));
        FAIL() << "stored beside " << GetParam().row << ": " << worksheet->serialize();
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().detail), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoresBesideABrokenStartTag,
    ::testing::Values(StartTagWithLt{"QuotedFormulaTag", "<row r=\"2\"><c\"<f>\"/></f></row>",
                                     "unexpected character '\"' in start tag <c>"},
                      StartTagWithLt{"UnquotedTag", "<row r=\"2\"><c r=\"A2\"<f>1</f></c></row>",
                                     "unexpected character '<' in start tag <c>"},
                      StartTagWithLt{"UnclosedQuote", "<row r=\"2\"><c r=\"A2><v>1</v></c><c r=\"C2\"/></row>",
                                     "'<' inside the value of attribute r"},
                      StartTagWithLt{"InValue", "<row r=\"2\"><c r=\"A2\" s=\"<\"/></row>",
                                     "'<' inside the value of attribute s"}),
    [](const ::testing::TestParamInfo<StartTagWithLt>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace sheetmerge::workbook
