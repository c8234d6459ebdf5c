/*
 * Checks translate_formula against tables that hold a formula, a shift in rows and columns, and
 * the text that must come out. One parameterised body runs each table row through both overloads
 * and works out the expected "lost" flag from the two texts, so a new row needs no flag of its
 * own. Two plain tests add what tables reach badly: thousands of random texts, and a zero shift.
 */
#include "formula.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace sheetmerge::workbook {
namespace {

// Positive shifts go down and right, negative ones up and left: "B2*2" by 3 rows and 2 columns is
// "D5*2". The shifts are 64-bit so that a row can ask for a distance far beyond the sheet.
struct TranslateCase {
    const char* formula;
    std::int64_t rows;
    std::int64_t columns;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TranslateCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TranslateCase& c, std::ostream* out) {
    *out << c.formula << " by (" << c.rows << ", " << c.columns << ")";
}

// The plain TEST cases below use the same suite name without this fixture. That does not clash,
// because the parameterised suites are registered under a prefix, as in
// References/TranslateFormula.
class TranslateFormula : public ::testing::TestWithParam<TranslateCase> {};

std::size_t ref_errors(std::string_view text) {
    std::size_t count = 0;
    // Going on one character past a hit is enough to count each error once, since "#REF!" cannot
    // overlap itself.
    for (std::size_t at = text.find("#REF!"); at != std::string_view::npos; at = text.find("#REF!", at + 1)) ++count;
    return count;
}

// The translation, and whether it says it pushed a reference off the sheet: exactly when it wrote
// a #REF! the formula did not have.
TEST_P(TranslateFormula, ShiftsAsACopyWould) {
    const TranslateCase& c = GetParam();
    EXPECT_EQ(translate_formula(c.formula, c.rows, c.columns), c.expected);
    // Starts as true so that a call which leaves the flag untouched fails on the rows that lose
    // nothing.
    bool lost = true;
    EXPECT_EQ(translate_formula(c.formula, c.rows, c.columns, lost), c.expected);
    // Counts are compared, not mere presence: a formula that already holds one #REF! and comes out
    // with one has lost nothing, while "A1+B5" moved up two rows goes from none to one.
    EXPECT_EQ(lost, ref_errors(c.expected) > ref_errors(c.formula));
}

// A '$' holds its own half of a reference, so "$A1" by (1, 1) is "$A2". Column letters carry
// without a zero digit, Z to AA, and XFC1 and A1048575 land exactly on the last column and row. In
// "SUM(A:C!B2)" the A:C before the '!' is a span of sheets and stays, though elsewhere it would be
// two columns. A shifted reference is written in capitals.
INSTANTIATE_TEST_SUITE_P(
    References, TranslateFormula,
    ::testing::Values(
        TranslateCase{"A1", 1, 0, "A2"}, TranslateCase{"A1", 0, 1, "B1"}, TranslateCase{"B2*2", 3, 2, "D5*2"},
        TranslateCase{"$A1", 1, 1, "$A2"}, TranslateCase{"A$1", 1, 1, "B$1"}, TranslateCase{"$A$1", 5, 5, "$A$1"},
        TranslateCase{"SUM(A1:B2)", 1, 0, "SUM(A2:B3)"}, TranslateCase{"SUM($A$1:B2)", 1, 1, "SUM($A$1:C3)"},
        TranslateCase{"Z1+AA1", 0, 1, "AA1+AB1"}, TranslateCase{"XFC1", 0, 1, "XFD1"},
        TranslateCase{"A1048575", 1, 0, "A1048576"},
        // Whole columns and rows.
        TranslateCase{"SUM(A:A)", 5, 1, "SUM(B:B)"}, TranslateCase{"SUM($A:B)", 5, 1, "SUM($A:C)"},
        TranslateCase{"SUM(1:1)", 1, 5, "SUM(2:2)"}, TranslateCase{"SUM($1:2)", 1, 5, "SUM($1:3)"},
        TranslateCase{"SUM(3:$5)", 2, 0, "SUM(5:$5)"},
        // Sheet prefixes, plain, quoted (with '' inside) and 3-D.
        TranslateCase{"Sheet1!A1", 1, 0, "Sheet1!A2"}, TranslateCase{"'My sheet'!A1:B2", 1, 0, "'My sheet'!A2:B3"},
        TranslateCase{"'It''s A1'!C3", 1, 0, "'It''s A1'!C4"},
        TranslateCase{"SUM(Sheet1:Sheet3!B2)", 1, 0, "SUM(Sheet1:Sheet3!B3)"},
        TranslateCase{"SUM(A:C!B2)", 1, 0, "SUM(A:C!B3)"}, TranslateCase{"SUM(Q1:Q4!B2)", 1, 1, "SUM(Q1:Q4!C3)"},
        TranslateCase{"Sheet1!1:2", 1, 0, "Sheet1!2:3"}, TranslateCase{"'My sheet'!A:B", 0, 1, "'My sheet'!B:C"},
        TranslateCase{"[1]Prices!B2", 1, 0, "[1]Prices!B3"},
        TranslateCase{"'[Book 1.xlsx]Prices'!B2", 1, 0, "'[Book 1.xlsx]Prices'!B3"},
        // Lower-case references are references.
        TranslateCase{"sum(a1)", 1, 0, "sum(A2)"},
        // Unary minus, percent, comparison and union are operators around references.
        TranslateCase{"-A1%+(B1>=C1)", 1, 0, "-A2%+(B2>=C2)"}, TranslateCase{"SUM((A1,B1))", 0, 1, "SUM((B1,C1))"},
        TranslateCase{"A1 B1:C2", 1, 0, "A2 B2:C3"}, TranslateCase{"=A1", 1, 0, "=A2"}));

// Look-alikes that must stay as they are, mostly beside a real reference that must move. XFE is
// one column past XFD (24*676 + 6*26 + 4 = 16384), and rows 0 and 1048577 do not exist, so those
// are names. In "2e3" the e3 belongs to a number, and in a bracketed column name '] is an escaped
// bracket that does not close it.
INSTANTIATE_TEST_SUITE_P(
    NotReferences, TranslateFormula,
    ::testing::Values(
        TranslateCase{"\"A1\"&A1", 1, 0, "\"A1\"&A2"},
        TranslateCase{"\"say \"\"B2\"\"\"&B2", 1, 0, "\"say \"\"B2\"\"\"&B3"},
        TranslateCase{"LOG10(A1)", 1, 0, "LOG10(A2)"}, TranslateCase{"ATAN2(A1,B1)", 1, 0, "ATAN2(A2,B2)"},
        TranslateCase{"_xlfn.XLOOKUP(A1,B:B,C:C)", 1, 1, "_xlfn.XLOOKUP(B2,C:C,D:D)"},
        TranslateCase{"TaxRate*A1", 1, 0, "TaxRate*A2"}, TranslateCase{"_A1+A1_+A1.x", 1, 0, "_A1+A1_+A1.x"},
        TranslateCase{"XFE1+ABCD1", 1, 0, "XFE1+ABCD1"}, TranslateCase{"A0+A1048577", 1, 0, "A0+A1048577"},
        TranslateCase{"Table1[Price]*A1", 1, 0, "Table1[Price]*A2"},
        TranslateCase{"SUM(Table1[[#This Row],[A1]:[B1]])", 1, 0, "SUM(Table1[[#This Row],[A1]:[B1]])"},
        TranslateCase{"[@[Col '] A1]]+B1", 1, 0, "[@[Col '] A1]]+B2"},
        TranslateCase{"1.5E+10+A1*2e3", 1, 0, "1.5E+10+A2*2e3"}, TranslateCase{"TRUE+FALSE", 1, 1, "TRUE+FALSE"},
        TranslateCase{"IFERROR(A1,#N/A)+#REF!+#DIV/0!", 1, 0, "IFERROR(A2,#N/A)+#REF!+#DIV/0!"},
        TranslateCase{"SUM(A1#)", 1, 0, "SUM(A2#)"}, TranslateCase{"{1,2;3,4}", 1, 1, "{1,2;3,4}"},
        TranslateCase{"Größe1+A1", 1, 0, "Größe1+A2"}, TranslateCase{"\"unterminated A1", 1, 0, "\"unterminated A1"}));

// In "SUM(A1:B2)" moved left, B2 alone would still fit as A2, yet the range becomes a single
// #REF!. A sheet prefix stays in front of the error. "A:A" has no row to lose, so moving it up
// changes nothing. The huge shifts must end as #REF! too, not wrap round to a row that exists.
INSTANTIATE_TEST_SUITE_P(
    OutsideTheSheet, TranslateFormula,
    ::testing::Values(TranslateCase{"A1", -1, 0, "#REF!"}, TranslateCase{"A1+B5", -2, 0, "#REF!+B3"},
                      TranslateCase{"XFD1", 0, 1, "#REF!"}, TranslateCase{"A1048576", 1, 0, "#REF!"},
                      TranslateCase{"SUM(A1:B2)", 0, -1, "SUM(#REF!)"},
                      TranslateCase{"Sheet2!A1", -1, 0, "Sheet2!#REF!"}, TranslateCase{"$A$1+A1", -1, -1, "$A$1+#REF!"},
                      TranslateCase{"SUM(A:A)", 0, -1, "SUM(#REF!)"}, TranslateCase{"SUM(1:1)", -1, 0, "SUM(#REF!)"},
                      TranslateCase{"SUM(A:A)", -5, 0, "SUM(A:A)"}, TranslateCase{"A1", 1'000'000'000'000, 0, "#REF!"},
                      TranslateCase{"A1", std::int64_t{-9'000'000'000'000'000'000}, 0, "#REF!"}));

// A range is one only when both of its ends are of one kind (cells, columns or rows) and on the
// sheet; it moves as a whole and is lost as a whole.
INSTANTIATE_TEST_SUITE_P(
    RangeEnds, TranslateFormula,
    ::testing::Values(TranslateCase{"SUM(0:1)", 1, 0, "SUM(0:1)"},
                      TranslateCase{"SUM(1:1048577)", 1, 0, "SUM(1:1048577)"},
                      TranslateCase{"SUM(A:XFE)", 0, 1, "SUM(A:XFE)"}, TranslateCase{"SUM(A1:B)", 1, 1, "SUM(B2:B)"},
                      TranslateCase{"SUM(A:B2)", 1, 1, "SUM(A:C3)"}, TranslateCase{"SUM(1:)", 1, 0, "SUM(1:)"},
                      TranslateCase{"SUM(A:)", 0, 1, "SUM(A:)"}, TranslateCase{"SUM(a:b)", 0, 1, "SUM(B:C)"},
                      TranslateCase{"SUM($1:$3)", 2, 2, "SUM($1:$3)"}, TranslateCase{"SUM(1:2)", 0, 3, "SUM(1:2)"},
                      TranslateCase{"A1:B2:C3", 1, 0, "A2:B3:C4"}, TranslateCase{"SUM(A1:XFD1)", 0, 1, "SUM(#REF!)"},
                      TranslateCase{"SUM(2:1048576)", 1, 0, "SUM(#REF!)"},
                      TranslateCase{"SUM($A:A)", 0, -1, "SUM(#REF!)"}));

// Arbitrary text, broken formulas included, is copied without reading past its end, and quoted
// text keeps its quotes.
TEST(TranslateFormula, ArbitraryTextIsHandledSafely) {
    // Made of the characters that open, close or join tokens, plus two bytes above 0x7F that
    // seldom line up as valid UTF-8.
    const std::string alphabet = "AZaz019$:!'\"[]#()., eE+-@{}/_?\x80\xC3";
    std::mt19937 random(5);
    // Both bounds are inclusive, hence the size less one. The lengths below start at 0, so empty
    // formulas are tried as well.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 20000; ++i) {
        std::string formula;
        for (int n = length(random); n > 0; --n) formula += alphabet[pick(random)];
        // Two columns to the left pushes A off the sheet but takes Z to X, so both lost and moved
        // references turn up.
        const std::string out = translate_formula(formula, 3, -2);
        // "#REF!" holds no quotes, so even a lost reference must leave both counts equal.
        EXPECT_EQ(std::count(out.begin(), out.end(), '"'), std::count(formula.begin(), formula.end(), '"')) << formula;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\''), std::count(formula.begin(), formula.end(), '\''))
            << formula;
    }
}

// Lower-case references stay lower-case here, although a shift of one row would write a1 as A2.
TEST(TranslateFormula, NoShiftKeepsTheTextExactly) {
    EXPECT_EQ(translate_formula("sum( a1 , $b$2 )", 0, 0), "sum( a1 , $b$2 )");
}

}  // namespace
}  // namespace sheetmerge::workbook
