// Writing one changed cell: stored values read back as the same kind, the attributes and formats a
// stored or filled cell keeps, gains and drops, and stores that change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell_read.h"
#include "support/test_files.h"
#include "support/worksheet_fixture.h"
#include "xml_syntax_error.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// ---------------------------------------------------------------------------------------------
// Storing

struct StoreCase {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique among the cases and made of letters and
    // digits.
    const char* name;
    // Compared with same() after the store, which also tells kinds apart: a real 12.0 that came
    // back as the integer 12 would fail.
    CellValue value;
};

// Runs the tests below once per StoreCase, so a new value kind added to the list is tried at all
// the positions they cover.
class StoredValues : public WorksheetTest, public ::testing::WithParamInterface<StoreCase> {
protected:
    // A sheet with rows 2 and 4 (row 2 has A2 and C2); a store can hit an existing cell (C2),
    // a new cell in an existing row (B2, D2), a new row between rows (3), before all (1) or after all (9).
    const std::string xml = sheet(
        "<row r=\"2\" spans=\"1:3\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"C2\" s=\"3\" t=\"str\" cm=\"1\" vm=\"1\" "
        "ph=\"1\"><f>A2</f><v>alpha</v></c></row>\n<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>",
        "<dimension ref=\"A2:C4\"/>");

    // Reads the stored cell twice: from the worksheet that still holds the change, then from one
    // parsed out of the saved XML. A fault in the writer alone passes the first check and fails
    // the second. The target must not be A2 or A4, because those two are checked afterwards for
    // their old values.
    void check_round_trip(std::int64_t row, std::int64_t column) {
        const CellValue& value = GetParam().value;
        const auto worksheet = open(xml);
        worksheet->store(row, column, value);
        EXPECT_TRUE(same(worksheet->read(row, column), value)) << "same run";
        const auto saved = reopen(*worksheet);
        // On failure the saved XML is printed, since the fault is then in what was written or in
        // how it is read back.
        EXPECT_TRUE(same(saved->read(row, column), value)) << "after saving:\n" << worksheet->serialize();
        // The neighbours are untouched.
        EXPECT_TRUE(same(saved->read(2, 1), CellValue::text("alpha")));
        // A4 lies in the row below the stores to rows 1, 2 and 3 and above the one to row 9, so a
        // row put in the wrong place or damaged by the insertion shows up here.
        EXPECT_TRUE(same(saved->read(4, 1), CellValue::integer(4)));
    }
};

// Row 2, column 3 is C2, which holds the formula A2 with the cached text alpha, so the store has
// to drop the formula and the string type along with the value.
TEST_P(StoredValues, IntoAnExistingFormulaCell) { check_round_trip(2, 3); }
// B2 has to go between A2 and C2, because cells in a row are kept in column order.
TEST_P(StoredValues, IntoANewCellBetweenCells) { check_round_trip(2, 2); }
TEST_P(StoredValues, IntoANewCellAfterTheLast) { check_round_trip(2, 4); }
// Row 3 does not exist, so it has to be created between the end of row 2 and the start of row 4,
// which are parted by a line break.
TEST_P(StoredValues, IntoANewRowBetweenRows) { check_round_trip(3, 2); }
TEST_P(StoredValues, IntoANewFirstRow) { check_round_trip(1, 1); }
// Row 9 leaves a gap after row 4: the new row has to carry its own number, or it would be taken
// for row 5.
TEST_P(StoredValues, IntoANewLastRow) { check_round_trip(9, 5); }

// With no separate end tag there is nothing to insert rows in front of: the element itself has to
// be opened up to take row 3. The Empty case passes through here too and must still read as empty.
TEST_P(StoredValues, IntoASelfClosingSheetData) {
    const CellValue& value = GetParam().value;
    const auto worksheet = open("<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/></worksheet>");
    worksheet->store(3, 2, value);
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(3, 2), value)) << worksheet->serialize();
}

// The second store has to replace the pending change of the first, not add to it. The first text
// differs from the cached alpha, so it is a real change and the formula is already gone when the
// second store comes.
TEST_P(StoredValues, IntoTheSameCellTwice) {
    const auto worksheet = open(xml);
    worksheet->store(2, 3, CellValue::text("first"));
    worksheet->store(2, 3, GetParam().value);
    EXPECT_TRUE(same(worksheet->read(2, 3), GetParam().value));
    EXPECT_TRUE(same(reopen(*worksheet)->read(2, 3), GetParam().value));
}

// The values sit where a conversion would lose something. Large is 2^53 + 1, which a double cannot
// hold, so a detour through double would give 9007199254740992. LineEnds would be normalised to
// plain line feeds by an XML parser if written raw. LiteralEscape must not be decoded into a
// carriage return. Controls passes its length, 4, explicitly. Unicode has UTF-8 sequences of two,
// three and four bytes. The dates reach from before the first serial of the 1900 system to the end
// of year 9999.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StoredValues,
    ::testing::Values(StoreCase{"Integer", CellValue::integer(12)}, StoreCase{"Negative", CellValue::integer(-3)},
                      StoreCase{"Large", CellValue::integer(9007199254740993)},
                      StoreCase{"Int64Min", CellValue::integer(INT64_MIN)}, StoreCase{"Real", CellValue::real(2.5)},
                      StoreCase{"WholeReal", CellValue::real(12.0)}, StoreCase{"Tiny", CellValue::real(1.5e-300)},
                      StoreCase{"Huge", CellValue::real(1e16)}, StoreCase{"Third", CellValue::real(1.0 / 3)},
                      StoreCase{"NegativeZero", CellValue::real(-0.0)}, StoreCase{"True", CellValue::boolean(true)},
                      StoreCase{"False", CellValue::boolean(false)}, StoreCase{"Text", CellValue::text("hello")},
                      StoreCase{"EmptyText", CellValue::text("")}, StoreCase{"Blank", CellValue::text(" ")},
                      StoreCase{"Padded", CellValue::text("  two  spaces ")},
                      StoreCase{"Markup", CellValue::text("<b>&amp;</b> \"q\" 'a'")},
                      StoreCase{"LineEnds", CellValue::text("a\r\nb\rc\n")},
                      StoreCase{"Controls", CellValue::text(std::string("\x01\x02\x1f\t", 4))},
                      StoreCase{"LiteralEscape", CellValue::text("_x000D_ and _x005F_")},
                      StoreCase{"LooksLikeFormula", CellValue::text("=A1+1")},
                      StoreCase{"Unicode", CellValue::text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
                      StoreCase{"Date", date(2024, 1, 31)}, StoreCase{"DateTime", date(2024, 1, 31, 12, 30, 15)},
                      StoreCase{"Micros", date(2024, 1, 31, 23, 59, 59, 999999)},
                      StoreCase{"BeforeSerials", date(1899, 12, 31, 6)}, StoreCase{"LeapBug", date(1900, 2, 28)},
                      StoreCase{"AncientDate", date(1, 1, 1)}, StoreCase{"LastDate", date(9999, 12, 31, 23, 59, 59)},
                      StoreCase{"Empty", CellValue()}),
    [](const ::testing::TestParamInfo<StoreCase>& case_info) { return std::string(case_info.param.name); });

// The cell's type and metadata attributes (t, cm, vm, ph) go with the old value, while r, s and an
// attribute of a foreign namespace stay.
TEST_F(WorksheetTest, StoredCellKeepsReferenceAndFormatAndDropsWhatDescribedTheOldValue) {
    const auto worksheet =
        open(sheet("<row r=\"2\"><c r=\"C2\" s=\"3\" t=\"str\" cm=\"1\" vm=\"2\" ph=\"1\" x14ac:kept=\"k\" "
                   "xmlns:x14ac=\"urn:x\"><f>A2</f><v>alpha</v></c></row>"));
    worksheet->store(2, 3, CellValue::integer(5));
    // The whole element is compared, so attribute order counts: r and the kept attributes come
    // first in their old order, and s is written after them although it stood second before.
    EXPECT_EQ(cell_xml(worksheet->serialize(), "C2"),
              "<c r=\"C2\" x14ac:kept=\"k\" xmlns:x14ac=\"urn:x\" s=\"3\"><v>5</v></c>");
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_TRUE(worksheet->changed());
}

// Three escaping rules meet here. The leading space needs xml:space="preserve". A carriage return
// becomes _x000D_, because an XML parser would turn a raw one into a line feed. Text that already
// looks like such an escape has its first underscore written as _x005F_, or _x0041_ would be read
// back as the letter A.
TEST_F(WorksheetTest, StoredTextIsAnInlineString) {
    const auto worksheet = open(sheet(""));
    worksheet->store(1, 1, CellValue::text(" a&b\r"));
    worksheet->store(1, 2, CellValue::text("_x0041_"));
    worksheet->store(1, 3, CellValue::text("plain"));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"),
              "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a&amp;b_x000D_</t></is></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\" t=\"inlineStr\"><is><t>_x005F_x0041_</t></is></c>");
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\" t=\"inlineStr\"><is><t>plain</t></is></c>");
    // The cells were new, so no formula was lost and the flag must stay false.
    EXPECT_FALSE(worksheet->removed_formula());
}

// The real 3.0 is written with its decimal part: a bare 3 would read back as an integer. The
// boolean is 1 with t="b", and without that type it would read back as a number.
TEST_F(WorksheetTest, StoredNumbersAndBooleans) {
    const auto worksheet = open(sheet(""));
    worksheet->store(1, 1, CellValue::integer(-12));
    worksheet->store(1, 2, CellValue::real(0.1));
    worksheet->store(1, 3, CellValue::real(3.0));
    worksheet->store(1, 4, CellValue::boolean(true));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\"><v>-12</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><v>0.1</v></c>");
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\"><v>3.0</v></c>");
    EXPECT_EQ(cell_xml(out, "D1"), "<c r=\"D1\" t=\"b\"><v>1</v></c>");
}

// Neither infinity nor NaN can be written as a cell number. Rows and columns count from 1 up to
// the maxima, so max + 1 and row 0 are the nearest values outside the range.
TEST_F(WorksheetTest, StoringRefusesNonFiniteNumbersAndCellsBeyondTheSheet) {
    const auto worksheet = open(sheet(""));
    EXPECT_THROW(worksheet->store(1, 1, CellValue::real(std::numeric_limits<double>::infinity())), Error);
    EXPECT_THROW(worksheet->store(1, 1, CellValue::real(std::numeric_limits<double>::quiet_NaN())), Error);
    EXPECT_THROW(worksheet->store(Worksheet::max_rows + 1, 1, CellValue::integer(1)), Error);
    EXPECT_THROW(worksheet->store(1, Worksheet::max_columns + 1, CellValue::integer(1)), Error);
    EXPECT_THROW(worksheet->fill(0, 1), Error);
    // A refused store or fill must leave nothing behind: the checks have to come before the first
    // change is recorded.
    EXPECT_FALSE(worksheet->changed());
}

// Whether a number is a date depends on the cell's format alone, so the format has to follow the
// kind of the stored value. Left under format 1, the 7 in A1 would read back as a date.
TEST_F(WorksheetTest, DateTimeGetsADateFormatAndNumberLosesIt) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45000</v></c><c r=\"B1\" s=\"3\"><v>1</v>"
                   "</c><c r=\"C1\" s=\"6\"><v>1</v></c></row>"));
    worksheet->store(1, 1, CellValue::integer(7));      // date format -> number format
    worksheet->store(1, 2, date(2024, 5, 6, 7, 8, 9));  // number format -> date format
    worksheet->store(1, 3, date(2024, 5, 6));           // keeps its own date format
    worksheet->store(1, 4, date(2024, 5, 6));           // new cell
    const std::string out = worksheet->serialize();
    // The format table is shared by the store and the test, so asking again for the same base
    // format has to give the index that the store already used, not a new entry.
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + std::to_string(styles.for_number(1)) + "\"><v>7</v></c>");
    // C1 already shows dates, so its format stays. 45000 is 2023-03-15, and 418 days later is
    // 2024-05-06, hence 45418.
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\" s=\"6\"><v>45418</v></c>");
    EXPECT_TRUE(styles.is_date(styles.for_date_time(3, DateTime::from_parts(2024, 5, 6, 7, 8, 9))));
    // The s attribute starts at index 10, straight after the ten characters of <c r="B1" and its
    // following space. The serial with its time fraction is left to the read after saving below.
    EXPECT_EQ(cell_xml(out, "B1").find(
                  "s=\"" + std::to_string(styles.for_date_time(3, DateTime::from_parts(2024, 5, 6, 7, 8, 9))) + "\""),
              10u);
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::integer(7)));
    EXPECT_TRUE(same(saved->read(1, 2), date(2024, 5, 6, 7, 8, 9)));
    EXPECT_TRUE(same(saved->read(1, 3), date(2024, 5, 6)));
    EXPECT_TRUE(same(saved->read(1, 4), date(2024, 5, 6)));
}

// In the 1904 date system the first of January 1904 is serial 0, and the day before it has no
// ordinary serial but must still come back as the same date.
TEST_F(WorksheetTest, DateTimesIn1904Workbooks) {
    const auto worksheet = open(sheet(""), true);
    worksheet->store(1, 1, date(1904, 1, 1));
    worksheet->store(1, 2, date(1903, 12, 31));
    EXPECT_EQ(cell_xml(worksheet->serialize(), "A1").find("<v>0</v>") != std::string::npos, true);
    // The flag is passed again because the date system belongs to the workbook, not to the sheet's
    // XML. Read without it, serial 0 would not be the first of January 1904.
    const auto saved = reopen(*worksheet, true);
    EXPECT_TRUE(same(saved->read(1, 1), date(1904, 1, 1)));
    EXPECT_TRUE(same(saved->read(1, 2), date(1903, 12, 31)));
}

// An emptied cell remains as a bare element when it has a format to keep, as A1 does with s="3",
// and vanishes when it has none, as B1 does.
TEST_F(WorksheetTest, StoringEmptyKeepsOnlyReferenceAndFormat) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" s=\"3\" t=\"s\" cm=\"1\"><v>0</v></c>"
                   "<c r=\"B1\" t=\"s\"><v>0</v></c><c><v>3</v></c></row>"));
    worksheet->store(1, 1, CellValue());
    worksheet->store(1, 2, CellValue());
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue()));
    EXPECT_TRUE(same(worksheet->read(1, 2), CellValue()));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"3\"/>");
    EXPECT_EQ(out.find("r=\"B1\""), std::string::npos);
    // The cell without r after the dropped one keeps its place.
    const auto saved = reopen(*worksheet);
    // The third cell has no r and takes its column from the cell before it. With B1 gone it would
    // slide from column 3 to column 2, and the 3 would turn up here.
    EXPECT_TRUE(same(saved->read(1, 2), CellValue()));
    EXPECT_TRUE(same(saved->read(1, 3), CellValue::integer(3)));
}

// E1 is missing from an existing row and A7 has no row at all. In neither case may an empty cell
// or row be created, or the dimension widened, so the output is compared byte for byte.
TEST_F(WorksheetTest, StoringEmptyWhereNothingIsChangesNothing) {
    const std::string xml = sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "<dimension ref=\"A1\"/>");
    const auto worksheet = open(xml);
    worksheet->store(1, 5, CellValue());
    worksheet->store(7, 1, CellValue());
    EXPECT_FALSE(worksheet->changed());
    EXPECT_EQ(worksheet->serialize(), xml);
}

struct UnchangedStoreCase {
    const char* name;
    // The whole XML of A1, which the test puts into a row of its own; it has to read as the value
    // given with it.
    const char* cell;
    CellValue value;
};

class StoringTheValueACellHolds : public WorksheetTest, public ::testing::WithParamInterface<UnchangedStoreCase> {};

// The merge stores a value even where the cell already holds it: such a store must leave the file alone.
TEST_P(StoringTheValueACellHolds, ChangesNothing) {
    const std::string xml = sheet(std::string("<row r=\"1\">") + GetParam().cell + "</row>");
    const auto worksheet = open(xml);
    // The store has to compare with what the cell reads now and stop before it records a change,
    // since writing the value anew would alter its bytes.
    worksheet->store(1, 1, GetParam().value);
    EXPECT_FALSE(worksheet->changed());
    EXPECT_EQ(worksheet->serialize(), xml);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoringTheValueACellHolds,
    ::testing::Values(UnchangedStoreCase{"SharedString", "<c r=\"A1\" t=\"s\"><v>0</v></c>", CellValue::text("alpha")},
                      UnchangedStoreCase{"Integer", "<c r=\"A1\" s=\"3\"><v>4</v></c>", CellValue::integer(4)},
                      UnchangedStoreCase{"Real", "<c r=\"A1\"><v>2.50</v></c>", CellValue::real(2.5)},
                      UnchangedStoreCase{"Date", "<c r=\"A1\" s=\"1\"><v>45000</v></c>", date(2023, 3, 15)},
                      UnchangedStoreCase{"Boolean", "<c r=\"A1\" t=\"b\"><v>1</v></c>", CellValue::boolean(true)},
                      UnchangedStoreCase{"ErrorText", "<c r=\"A1\" t=\"e\"><v>#N/A</v></c>", CellValue::text("#N/A")}),
    [](const ::testing::TestParamInfo<UnchangedStoreCase>& case_info) { return std::string(case_info.param.name); });

// A workbook as Mac Excel 16 writes a dynamic array (B13 spills =UNIQUE(A13:A21) over B13:B17, cm
// points at the cell metadata), with shared and plain formulas, an equal value of another kind and a
// rich-value error (vm) beside it.
const std::string formula_rows =
    "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c>"
    "<c r=\"C1\"><f>A1*12</f><v>12</v></c><c r=\"D1\" t=\"b\"><f>A1&gt;0</f><v>1</v></c><c r=\"E1\"><v>12.0</v>"
    "</c><c r=\"F1\"><f>SUM(A1:A3)</f></c><c r=\"G1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
    "<row r=\"13\"><c r=\"A13\"><v>3</v></c><c r=\"B13\" cm=\"1\"><f t=\"array\" ref=\"B13:B17\" aca=\"false\">"
    "_xlfn.UNIQUE(A13:A21)</f><v>3</v></c></row>"
    "<row r=\"16\"><c r=\"B16\"><v>4</v></c></row>";

// A position in formula_rows and a value equal to what that cell reads, though not always of the
// same kind.
struct EqualStoreCase {
    const char* name;
    std::int64_t row;
    std::int64_t column;
    CellValue value;
};

class StoringWhatAFormulaCellReads : public WorksheetTest, public ::testing::WithParamInterface<EqualStoreCase> {};

// Merging a workbook into itself stores what every cell reads: formulas, arrays and their attributes stay.
TEST_P(StoringWhatAFormulaCellReads, KeepsTheCellExactly) {
    const std::string xml = sheet(formula_rows);
    const auto worksheet = open(xml);
    const EqualStoreCase& c = GetParam();
    worksheet->store(c.row, c.column, c.value);
    // Compared with == and not with same(), because equality here crosses kinds: the integer 1
    // equals TRUE in D1, and the real 4.0 equals the 4 in B2. That equality is what lets the store
    // leave the cell alone.
    EXPECT_TRUE(worksheet->read(c.row, c.column) == c.value);
    EXPECT_FALSE(worksheet->changed());
    EXPECT_FALSE(worksheet->removed_formula());
    EXPECT_EQ(worksheet->serialize(), xml);
}

// A formula without a cached value reads as its own text, so =SUM(A1:A3) is the equal value for
// F1. B17 lies in the array's range B13:B17 but has no cell; storing empty there is equal too, and
// so is not refused as a change to part of an array.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoringWhatAFormulaCellReads,
    ::testing::Values(EqualStoreCase{"SharedMaster", 1, 2, CellValue::integer(2)},
                      EqualStoreCase{"SharedDependent", 2, 2, CellValue::real(4.0)},
                      EqualStoreCase{"PlainFormula", 1, 3, CellValue::real(12.0)},
                      EqualStoreCase{"TrueEqualsOne", 1, 4, CellValue::integer(1)},
                      EqualStoreCase{"IntegerOverEqualReal", 1, 5, CellValue::integer(12)},
                      EqualStoreCase{"FormulaWithoutCachedValue", 1, 6, CellValue::text("=SUM(A1:A3)")},
                      EqualStoreCase{"RichValueError", 1, 7, CellValue::text("#VALUE!")},
                      EqualStoreCase{"DynamicArrayMaster", 13, 2, CellValue::integer(3)},
                      EqualStoreCase{"DynamicArraySpilledCell", 16, 2, CellValue::integer(4)},
                      EqualStoreCase{"EmptyCellOfTheArray", 17, 2, CellValue()}),
    [](const ::testing::TestParamInfo<EqualStoreCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, EqualStoreWithHighlightChangesOnlyTheFormat) {
    const auto worksheet = open(sheet(formula_rows));
    // The array's master, a spilled cell of the same array, and a dependent of the shared formula.
    // Storing back what was read must not count as a change to the array, and the fill after it
    // changes no value, so neither call may throw.
    for (const auto& [row, column] : {std::pair{13, 2}, std::pair{16, 2}, std::pair{2, 2}}) {
        worksheet->store(row, column, worksheet->read(row, column));
        worksheet->fill(row, column);
    }
    EXPECT_FALSE(worksheet->removed_formula());
    // None of the three cells has an s attribute, so their highlight is derived from format 0.
    const std::string s = std::to_string(styles.highlighted(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B13"), "<c r=\"B13\" cm=\"1\" s=\"" + s +
                                        "\"><f t=\"array\" ref=\"B13:B17\" aca=\"false\">_xlfn.UNIQUE(A13:A21)</f>"
                                        "<v>3</v></c>");
    EXPECT_EQ(cell_xml(out, "B16"), "<c r=\"B16\" s=\"" + s + "\"><v>4</v></c>");
    // The dependent keeps its empty f element with si="0" and so still takes its formula from B1.
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + s + "\"><f t=\"shared\" si=\"0\"/><v>4</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(16, 2), CellValue::integer(4)));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::integer(4)));
}

// C1 reads 12, so storing 13 is a real change: the formula goes and the flag is set.
TEST_F(WorksheetTest, DifferentValueOverAFormulaReplacesIt) {
    const auto worksheet = open(sheet(formula_rows));
    worksheet->store(1, 3, CellValue::integer(13));
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "C1"), "<c r=\"C1\"><v>13</v></c>");
    // B16 has no formula of its own but lies in the array B13:B17, which cannot change in part.
    // The 4 it held must still be there after the refusal.
    EXPECT_THROW(worksheet->store(16, 2, CellValue::integer(5)), Error);
    EXPECT_TRUE(same(worksheet->read(16, 2), CellValue::integer(4)));
}

// ---------------------------------------------------------------------------------------------
// Filling

TEST_F(WorksheetTest, FillKeepsValueAndFormatCloneOfTheCell) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45000</v>"
                   "</c></row>"));
    worksheet->fill(1, 1);
    worksheet->fill(1, 2);
    EXPECT_TRUE(worksheet->changed());
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue::text("alpha")));
    // The highlighted format has to be a copy of format 1 that is still a date format, otherwise
    // 45000 would now read as a plain number.
    EXPECT_TRUE(same(worksheet->read(1, 2), date(2023, 3, 15)));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"),
              "<c r=\"A1\" t=\"s\" s=\"" + std::to_string(styles.highlighted(0)) + "\"><v>0</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(1)) + "\"><v>45000</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 2), date(2023, 3, 15)));
}

// A fill checks the cell's whole start tag as a read does, without a read first: a malformed tag
// refuses the fill (which would otherwise save it rewritten as a well-formed one) with the error a
// read of the cell gives, and so does a store.
struct MalformedStartTag {
    const char* name;
    // Written out up to its closing bracket; the test adds the value and the end tag.
    const char* tag;  // of cell B1, between A1 and C1
    // The part of the error message that names the fault, looked for both in the error from
    // opening and in the one from the direct check.
    const char* detail;
};

class FillOnMalformedStartTags : public WorksheetTest, public ::testing::WithParamInterface<MalformedStartTag> {};

// A sheet is checked whole when it is opened, so a malformed start tag refuses the sheet before any
// fill; fill still checks its cell's start tag itself, as a read does, and that check throws what
// the read's decoding of the tag throws.
TEST_P(FillOnMalformedStartTags, RefusesTheSheetAndTheFillsOwnCheckRefusesTheTag) {
    const std::string xml = sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c>" + std::string(GetParam().tag) +
                                  "<v>2</v></c><c r=\"C1\"><v>3</v></c></row>");
    // Nothing but open is called, so an error here proves that the sheet is refused before a cell
    // is asked for.
    const std::string open_error = testing::error_of([&] { open(xml); });
    EXPECT_NE(open_error.find("worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: "), std::string::npos)
        << open_error;
    EXPECT_NE(open_error.find(GetParam().detail), std::string::npos) << open_error;
    EXPECT_NE(open_error.find(" at line 2, column "), std::string::npos) << open_error;

    // The same cell cut out of its sheet, since the sheet can no longer be opened and fill itself
    // cannot be reached with this tag.
    const std::string cell = std::string(GetParam().tag) + "<v>2</v></c>";
    try {
        (void)checked_cell_style(cell, 0);
        // Reached only if the check returned, which would mean that it accepted a malformed tag.
        ADD_FAILURE() << "the start tag was taken: " << GetParam().tag;
    } catch (const xml::SyntaxError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().detail), std::string::npos) << error.what();
    }
}

// Each tag breaks one rule of XML attributes. The faulty reference stands in x, an attribute that
// plays no part in the cell's format, which shows that the check covers the whole tag and does not
// stop at r and s.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillOnMalformedStartTags,
    ::testing::Values(MalformedStartTag{"QuotesBeforeEquals", "<c r=\"B1\" st\"\"=>", "has no value"},
                      MalformedStartTag{"AttributeWithoutEquals", "<c r\"B1\">", "has no value"},
                      MalformedStartTag{"UnquotedValue", "<c r=\"B1\" s=1>", "is not quoted"},
                      MalformedStartTag{"NameStartingWithADigit", "<c r=\"B1\" 1s=\"1\">", "unexpected character"},
                      MalformedStartTag{"NoSpaceBetweenAttributes", "<c r=\"B1\"s=\"1\">", "unexpected character"},
                      MalformedStartTag{"RepeatedAttribute", "<c r=\"B1\" s=\"1\" s=\"2\">", "appears twice"},
                      MalformedStartTag{"BadReferenceInAValue", "<c r=\"B1\" x=\"&bogus;\">", "unknown entity"},
                      MalformedStartTag{"SlashWithoutGreaterThan", "<c r=\"B1\" s=\"1\"/ >", "'/' not followed by"}),
    [](const ::testing::TestParamInfo<MalformedStartTag>& case_info) { return std::string(case_info.param.name); });

// A well-formed start tag whose format index is no number: the sheet opens, and fill and store on
// that cell alone refuse it as a read does.
TEST_F(WorksheetTest, FillAndStoreOnAFormatIndexThatIsNoNumberAreRefusedAsAReadIs) {
    const std::string xml =
        sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"x\"><v>2</v></c><c r=\"C1\"><v>3</v></c></row>");
    // The read's error is the reference for the two below. Each call opens the sheet afresh, so no
    // result depends on what an earlier call left behind.
    const std::string read_error = testing::error_of([&] { open(xml)->read(1, 2); });
    EXPECT_NE(read_error.find("is not a number"), std::string::npos) << read_error;
    EXPECT_NE(read_error.find(" at line 2, column "), std::string::npos) << read_error;
    // The full messages are compared, position included, so fill and store have to report the same
    // line and column as the read.
    EXPECT_EQ(testing::error_of([&] { open(xml)->fill(1, 2); }), read_error);
    EXPECT_EQ(testing::error_of([&] { open(xml)->store(1, 2, CellValue::integer(5)); }), read_error);
    // The cells beside it are not concerned.
    const auto worksheet = open(xml);
    // A1 and C1 stand on either side of the bad cell in the same row, so a fill must not decode
    // the formats of its neighbours.
    worksheet->fill(1, 1);
    worksheet->fill(1, 3);
    EXPECT_TRUE(same(worksheet->read(1, 3), CellValue::integer(3)));
}

// Format and value are changed independently, in either order. A1 keeps format 3 through the store
// and is then highlighted from it; B1 is created by the fill, highlighted from format 0, and the
// later store must not lose that.
TEST_F(WorksheetTest, FillAfterStoreAndStoreAfterFill) {
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c></row>"));
    worksheet->store(1, 1, CellValue::integer(5));
    worksheet->fill(1, 1);
    worksheet->fill(1, 2);
    worksheet->store(1, 2, CellValue::text("t"));
    const std::string highlighted = std::to_string(styles.highlighted(3));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + highlighted + "\"><v>5</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"),
              "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(0)) + "\" t=\"inlineStr\"><is><t>t</t></is></c>");
}

// A cell that does not exist yet shows the row's format if the row has customFormat="1", else that
// of its column, else format 0. Row 2 has s="4" without customFormat, so D2 falls to the column
// range 3 to 5 with style 5, and B2, which is in no col range with a style, gets 0.
TEST_F(WorksheetTest, FilledNewCellStartsFromTheFormatItShowed) {
    const auto worksheet =
        open(sheet("<row r=\"1\" s=\"4\" customFormat=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                   "<row r=\"2\" s=\"4\"><c r=\"A2\"><v>1</v></c></row>",
                   "<cols><col min=\"1\" max=\"1\" width=\"5\"/><col min=\"3\" max=\"5\" style=\"5\" "
                   "width=\"9\"/></cols>"));
    worksheet->fill(1, 4);  // row format wins
    worksheet->fill(2, 4);  // row without customFormat: the column's
    worksheet->fill(2, 2);  // no row or column format
    worksheet->fill(7, 5);  // new row: the column's
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "D1"), "<c r=\"D1\" s=\"" + std::to_string(styles.highlighted(4)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "D2"), "<c r=\"D2\" s=\"" + std::to_string(styles.highlighted(5)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + std::to_string(styles.highlighted(0)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "E7"), "<c r=\"E7\" s=\"" + std::to_string(styles.highlighted(5)) + "\"/>");
    const auto saved = reopen(*worksheet);
    // The fill created D1 as an element with a format and no value, which must still read as
    // empty.
    EXPECT_TRUE(same(saved->read(1, 4), CellValue()));
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::integer(1)));
}

// A new cell first takes the format shown at its place, then that format is fitted to the value.
// A1 gets the number counterpart of the row's date format 1, while B3 takes column style 3 as it
// is. Row 1 is self-closing and has to be opened to hold its first cell.
TEST_F(WorksheetTest, StoredValueInANewCellTakesTheFormatItShowed) {
    const auto worksheet =
        open(sheet("<row r=\"1\" s=\"1\" customFormat=\"1\"/>", "<cols><col min=\"2\" max=\"2\" style=\"3\"/></cols>"));
    worksheet->store(1, 1, CellValue::integer(45000));  // a date row: the number must stay a number
    worksheet->store(3, 2, CellValue::real(1.5));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + std::to_string(styles.for_number(1)) + "\"><v>45000</v></c>");
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\" s=\"3\"><v>1.5</v></c>");
    EXPECT_TRUE(same(reopen(*worksheet)->read(1, 1), CellValue::integer(45000)));
}

}  // namespace
}  // namespace sheetmerge::workbook
