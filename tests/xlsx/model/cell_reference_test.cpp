/*
 * Checks the conversion between cell reference text and numbers counted from 1, in both
 * directions. Tables feed three parameterised tests, for column letters, single references and
 * ranges, and a loop adds every column from 1 to 16384. The parse functions return whether the
 * text was valid and write the numbers through reference arguments, so each test asserts the
 * result before it looks at them.
 */
#include "cell_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sheetmerge::workbook {
namespace {

struct ColumnCase {
    std::int64_t number;
    const char* letters;
};

class ColumnLetters : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ColumnLetters, ConvertBothWays) {
    const ColumnCase& c = GetParam();
    EXPECT_EQ(column_letters(c.number), c.letters);
    std::int64_t row = 0;
    std::int64_t column = 0;
    ASSERT_TRUE(parse_cell_reference(std::string(c.letters) + "7", row, column));
    EXPECT_EQ(column, c.number);
    EXPECT_EQ(row, 7);
}

// The cases sit where the letter count or the leading letter changes. Letters count as digits from
// 1 to 26 with no zero: XFD is 24 * 676 + 6 * 26 + 4 = 16384.
INSTANTIATE_TEST_SUITE_P(Table, ColumnLetters,
                         ::testing::Values(ColumnCase{1, "A"}, ColumnCase{2, "B"}, ColumnCase{26, "Z"},
                                           ColumnCase{27, "AA"}, ColumnCase{52, "AZ"}, ColumnCase{53, "BA"},
                                           ColumnCase{702, "ZZ"}, ColumnCase{703, "AAA"}, ColumnCase{16384, "XFD"}));

// Shares its name with the fixture above without a clash, since that suite is registered with the
// prefix Table.
TEST(ColumnLetters, EveryColumnRoundTrips) {
    for (std::int64_t n = 1; n <= 16384; ++n) {
        std::int64_t row = 0;
        std::int64_t column = 0;
        ASSERT_TRUE(parse_cell_reference(column_letters(n) + "1", row, column)) << n;
        ASSERT_EQ(column, n);
    }
}

TEST(ColumnLetters, NoLettersBelowColumnOne) {
    EXPECT_EQ(column_letters(0), "");
    EXPECT_EQ(column_letters(-3), "");
}

struct ReferenceCase {
    const char* text;
    bool valid;
    std::int64_t row;
    std::int64_t column;
};

class ParseCellReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ParseCellReference, ReadsOnlyWholeReferences) {
    const ReferenceCase& c = GetParam();
    std::int64_t row = -1;
    std::int64_t column = -1;
    ASSERT_EQ(parse_cell_reference(c.text, row, column), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(column, c.column);
    }
}

// The limits are tried from both sides: XFD1048576 is read, while XFE1 and A1048577 are one too
// far. The row of twenty nines does not fit 64 bits and must be refused, not wrapped. A leading
// zero is accepted.
INSTANTIATE_TEST_SUITE_P(Table, ParseCellReference,
                         ::testing::Values(ReferenceCase{"B12", true, 12, 2}, ReferenceCase{"A1", true, 1, 1},
                                           ReferenceCase{"XFD1048576", true, 1048576, 16384},
                                           ReferenceCase{"b12", false, 0, 0}, ReferenceCase{"xfd3", false, 0, 0},
                                           ReferenceCase{"A01", true, 1, 1}, ReferenceCase{"", false, 0, 0},
                                           ReferenceCase{"A", false, 0, 0}, ReferenceCase{"12", false, 0, 0},
                                           ReferenceCase{"A0", false, 0, 0}, ReferenceCase{"XFE1", false, 0, 0},
                                           ReferenceCase{"AAAA1", false, 0, 0}, ReferenceCase{"A1048577", false, 0, 0},
                                           ReferenceCase{"A99999999999999999999", false, 0, 0},
                                           ReferenceCase{"$A$1", false, 0, 0}, ReferenceCase{"A$1", false, 0, 0},
                                           ReferenceCase{"A1:B2", false, 0, 0}, ReferenceCase{"A1 ", false, 0, 0},
                                           ReferenceCase{" A1", false, 0, 0}, ReferenceCase{"1A", false, 0, 0},
                                           ReferenceCase{"A-1", false, 0, 0}, ReferenceCase{"Ä1", false, 0, 0}));

struct RangeCase {
    const char* text;
    bool valid;
    Range range;
    // The text the range gives back, with the corners in order and a single cell written without a
    // colon.
    const char* written;
};

class ParseRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, ReadsCornersInEitherOrder) {
    const RangeCase& c = GetParam();
    Range range;
    ASSERT_EQ(parse_range(c.text, range), c.valid) << c.text;
    if (!c.valid) return;
    EXPECT_EQ(range, c.range);
    EXPECT_EQ(range.text(), c.written);
}

// C1:A3 shows that rows and columns are put in order separately: swapping the two corners whole
// would give A3:C1, not A1:C3.
INSTANTIATE_TEST_SUITE_P(Table, ParseRange,
                         ::testing::Values(RangeCase{"A1:C3", true, {1, 1, 3, 3}, "A1:C3"},
                                           RangeCase{"C3:A1", true, {1, 1, 3, 3}, "A1:C3"},
                                           RangeCase{"C1:A3", true, {1, 1, 3, 3}, "A1:C3"},
                                           RangeCase{"B2", true, {2, 2, 2, 2}, "B2"},
                                           RangeCase{"B2:B2", true, {2, 2, 2, 2}, "B2"},
                                           RangeCase{"A1:", false, {}, ""}, RangeCase{":A1", false, {}, ""},
                                           RangeCase{"a1:b2", false, {}, ""}, RangeCase{"A1:B2:C3", false, {}, ""}));

}  // namespace
}  // namespace sheetmerge::workbook
