/*
 * Checks which parts of a date or time a number format shows, first for format codes given as text
 * and then for built-in format ids. The codes run through a table that expects a date flag and a
 * time flag. The ids are swept from 0 to 99 against ranges written out in the test, which also
 * cover the elapsed flag.
 */
#include "number_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sheetmerge::workbook {
namespace {

struct PartsCase {
    const char* code;
    bool date;
    bool time;
};

class ShownPartsOfACode : public ::testing::TestWithParam<PartsCase> {};

TEST_P(ShownPartsOfACode, TellsDatesFromTimes) {
    const ShownParts parts = shown_parts(GetParam().code);
    EXPECT_EQ(parts.date, GetParam().date) << GetParam().code;
    EXPECT_EQ(parts.time, GetParam().time) << GetParam().code;
}

// An m is a minute beside an hour or second, as in "mm:ss", and a month alone. "h mmmm" is both a
// time and a date, because four m's stay a month even after an hour. Letters in quotes, after a
// backslash or in brackets do not count.
INSTANTIATE_TEST_SUITE_P(
    Table, ShownPartsOfACode,
    ::testing::Values(PartsCase{"yyyy-mm-dd", true, false}, PartsCase{"mmm d", true, false},
                      PartsCase{"h:mm", false, true}, PartsCase{"hh:mm:ss.000", false, true},
                      PartsCase{"mm:ss", false, true}, PartsCase{"m:ss", false, true},
                      PartsCase{"[$-409]h:mm AM/PM", false, true}, PartsCase{"h:mm a/p", false, true},
                      PartsCase{"hh\"h\"mm", false, true}, PartsCase{"H:MM", false, true}, PartsCase{"mm", true, false},
                      PartsCase{"h mmmm", true, true}, PartsCase{"yyyy-mm-dd hh:mm:ss", true, true},
                      PartsCase{"d/m/yy h:mm", true, true}, PartsCase{"\"day\" hh:mm", false, true},
                      PartsCase{"\\d hh:mm", false, true}, PartsCase{"[Blue]hh:mm;General", false, true},
                      PartsCase{"0.00", false, false}, PartsCase{"General", false, false}));

// 32 and 33 are an hour and minutes (and seconds) in every locale: h"時"mm"分", h"时"mm"分"ss"秒",
// and h:mm:ss where the locale has no format of its own.
TEST(BuiltinShownParts, TimesAloneDatesAndDurations) {
    // Ids outside the ranges below are checked too, and must show nothing.
    for (std::uint32_t id = 0; id < 100; ++id) {
        const ShownParts parts = builtin_shown_parts(id);
        const bool time_alone = (id >= 18 && id <= 21) || id == 32 || id == 33 || id == 45 || id == 47;
        const bool date = (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
                          (id >= 50 && id <= 58);
        EXPECT_EQ(parts.date, date) << id;
        // Id 22 shows a date and a time; 46 counts as a time as well as elapsed.
        EXPECT_EQ(parts.time, time_alone || id == 22 || id == 46) << id;
        EXPECT_EQ(parts.elapsed, id == 46) << id;
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
