/*
 * Checks how cell values compare, hash, report emptiness and turn into text, and how dates become
 * day numbers and back. The one-letter makers keep a table row short enough to read as one case,
 * and a loop walks each table. The equality rows expect booleans, integers and reals to compare by
 * numeric value, while empty, text and date values equal nothing outside their own kind.
 */
#include "cell_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sheetmerge {
namespace {

CellValue T(const char* s) { return CellValue::text(s); }
CellValue I(std::int64_t v) { return CellValue::integer(v); }
CellValue R(double v) { return CellValue::real(v); }
CellValue B(bool v) { return CellValue::boolean(v); }
// Parts left out are zero, so D(2024, 5, 1) means midnight of that day.
CellValue D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return CellValue::date_time(DateTime::from_parts(y, mo, d, h, mi, s, us));
}

// The name goes into the failure message, which would otherwise show two bools and not the values
// compared.
struct EqualityCase {
    const char* name;
    CellValue a;
    CellValue b;
    bool equal;
};

TEST(CellValueTest, EqualityTable) {
    // As a double this rounds to 9007199254740992, so converting it the same way before comparing
    // would call the pair equal; the row wants an exact comparison. The int-max row holds the same
    // trap, as 9223372036854775807 rounds up to 2^63.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;  // not representable as a double
    const EqualityCase cases[] = {
        {"empty-empty", CellValue(), CellValue(), true},
        {"empty-empty-text", CellValue(), T(""), false},
        {"empty-zero", CellValue(), I(0), false},
        {"empty-false", CellValue(), B(false), false},
        {"text-same", T("Price"), T("Price"), true},
        {"text-case", T("Price"), T("price"), false},
        {"text-trailing-blank", T("Price"), T("Price "), false},
        {"text-number", T("12"), I(12), false},
        {"text-real", T("12.0"), R(12.0), false},
        {"text-true", T("True"), B(true), false},
        {"int-int", I(12), I(12), true},
        {"int-real", I(12), R(12.0), true},
        {"int-real-fraction", I(12), R(12.5), false},
        {"real-real", R(2.5), R(2.5), true},
        {"int-beyond-2^53", I(big), R(static_cast<double>(big)), false},
        {"int-2^53", I(std::int64_t{1} << 53), R(9007199254740992.0), true},
        {"int-min", I(std::numeric_limits<std::int64_t>::min()), R(-9223372036854775808.0), true},
        {"int-max-vs-2^63", I(std::numeric_limits<std::int64_t>::max()), R(9223372036854775808.0), false},
        {"true-one", B(true), I(1), true},
        {"true-one-real", B(true), R(1.0), true},
        {"false-zero", B(false), I(0), true},
        {"false-zero-real", B(false), R(0.0), true},
        {"false-negative-zero", B(false), R(-0.0), true},
        {"true-two", B(true), I(2), false},
        {"true-false", B(true), B(false), false},
        {"date-date", D(2024, 5, 1, 10, 30), D(2024, 5, 1, 10, 30), true},
        {"date-micro", D(2024, 5, 1, 10, 30, 0, 1), D(2024, 5, 1, 10, 30), false},
        {"date-number", D(1900, 1, 1), I(1), false},
        {"date-true", D(1900, 1, 1), B(true), false},
        {"date-text", D(2024, 5, 1), T("2024-05-01 00:00:00"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (swapped)";
        if (c.equal) {
            // Values that are equal across kinds must share a hash: true, 1 and 1.0 do, and -0.0
            // hashes like false though its bits differ from those of 0.0. Unequal pairs are not
            // checked, since hashes may collide.
            EXPECT_EQ(c.a.hash(), c.b.hash()) << c.name << " hash";
        }
    }
}

TEST(CellValueTest, OnlyTheEmptyKindIsEmpty) {
    EXPECT_TRUE(CellValue().is_empty());
    // A value that looks blank or is zero still counts as filled.
    for (const auto& v : {T(""), T(" "), I(0), R(0.0), B(false), D(1900, 1, 1)})
        EXPECT_FALSE(v.is_empty()) << v.render();
}

struct RenderCase {
    CellValue value;
    const char* text;
};

// Reals are expected in the fewest digits that read back as the same double, with .0 when whole,
// so 12.0 stays apart from the integer 12. Exponents start below 0.0001 and at 1e16.
TEST(CellValueTest, RenderingTable) {
    const RenderCase cases[] = {
        {CellValue(), "None"},
        {T("a\tb"), "a\tb"},
        {T(""), ""},
        {I(12), "12"},
        {I(-7), "-7"},
        {I(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {R(12.0), "12.0"},
        {R(2.5), "2.5"},
        {R(-2.5), "-2.5"},
        {R(0.0), "0.0"},
        {R(0.0001), "0.0001"},
        {R(0.00012), "0.00012"},
        {R(1e-05), "1e-05"},
        {R(1.5e-05), "1.5e-05"},
        {R(1e16), "1e+16"},
        {R(1e15), "1000000000000000.0"},
        {R(123456789012345680.0), "1.2345678901234568e+17"},
        {R(0.1 + 0.2), "0.30000000000000004"},
        {R(1e100), "1e+100"},
        {R(-1.25e-300), "-1.25e-300"},
        {B(true), "True"},
        {B(false), "False"},
        {D(2024, 3, 9), "2024-03-09 00:00:00"},
        {D(2024, 3, 9, 7, 5, 3), "2024-03-09 07:05:03"},
        {D(2024, 3, 9, 23, 59, 59, 120000), "2024-03-09 23:59:59.120000"},
        {D(1900, 1, 1, 0, 0, 0, 1), "1900-01-01 00:00:00.000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.render(), c.text);
}

TEST(DateTimeTest, CivilRoundTrip) {
    // The prime step makes the samples drift through months and leap years, from before day 0 to
    // past the year 10000.
    for (std::int64_t days = -1000; days < 3'700'000; days += 997) {
        int y = 0, m = 0, d = 0;
        civil_from_days(days, y, m, d);
        EXPECT_EQ(days_from_civil(y, m, d), days);
    }
    EXPECT_EQ(days_from_civil(1, 1, 1), 0);
    // The seven parts all differ, so one read back from another's place would show.
    const auto p = DateTime::from_parts(1900, 2, 28, 13, 14, 15, 16).parts();
    EXPECT_EQ(p.year, 1900);
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 28);
    EXPECT_EQ(p.hour, 13);
    EXPECT_EQ(p.minute, 14);
    EXPECT_EQ(p.second, 15);
    EXPECT_EQ(p.microsecond, 16);
}

}  // namespace
}  // namespace sheetmerge
