#include "serial_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace sheetmerge::workbook {
namespace {

constexpr std::int64_t micros_per_day = 86'400'000'000;

DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micro = 0) {
    return DateTime::from_parts(year, month, day, hour, minute, second, micro);
}

struct SerialCase {
    double serial;
    bool date1904;
    DateTime expected;
};

class FromSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(FromSerial, ReadsTheCalendarValue) {
    const SerialCase& c = GetParam();
    const auto read = from_serial(c.serial, c.date1904);
    ASSERT_TRUE(read.has_value()) << c.serial;
    EXPECT_EQ(read->micros(), c.expected.micros())
        << "serial " << c.serial << " read as " << DateTime::from_micros(read->micros()).parts().year;
}

INSTANTIATE_TEST_SUITE_P(Table, FromSerial,
                         ::testing::Values(
                             // 1900 system: serials 1..59 count from 1899-12-31, 60 is the phantom 1900-02-29.
                             SerialCase{0.0, false, at(1899, 12, 31)}, SerialCase{0.5, false, at(1899, 12, 31, 12)},
                             SerialCase{1.0, false, at(1900, 1, 1)}, SerialCase{1.25, false, at(1900, 1, 1, 6)},
                             SerialCase{31.0, false, at(1900, 1, 31)}, SerialCase{59.0, false, at(1900, 2, 28)},
                             SerialCase{59.75, false, at(1900, 2, 28, 18)}, SerialCase{60.0, false, at(1900, 2, 28)},
                             SerialCase{60.5, false, at(1900, 2, 28, 12)}, SerialCase{61.0, false, at(1900, 3, 1)},
                             SerialCase{366.0, false, at(1900, 12, 31)}, SerialCase{367.0, false, at(1901, 1, 1)},
                             SerialCase{25569.0, false, at(1970, 1, 1)}, SerialCase{36526.0, false, at(2000, 1, 1)},
                             SerialCase{43831.5, false, at(2020, 1, 1, 12)},
                             SerialCase{45292.0 + 1.0 / 24 / 60 / 60, false, at(2024, 1, 1, 0, 0, 1)},
                             SerialCase{44927.520833333336, false, at(2023, 1, 1, 12, 30)},
                             SerialCase{2958465.0, false, at(9999, 12, 31)},
                             SerialCase{2958465.999988426, false, at(9999, 12, 31, 23, 59, 59)},
                             // A fraction a step of the double short of midnight rounds into the next day, also across
                             // the phantom day; one a few microseconds short stays in its day.
                             SerialCase{1.9999999999999998, false, at(1900, 1, 2)},
                             SerialCase{44927.99999999999, false, at(2023, 1, 2)},
                             SerialCase{60.99999999999999, false, at(1900, 3, 1)},
                             SerialCase{44927.99999999997, false, at(2023, 1, 1, 23, 59, 59, 999997)},
                             // 1904 system: day 0 is 1904-01-01, no phantom day.
                             SerialCase{0.0, true, at(1904, 1, 1)}, SerialCase{0.5, true, at(1904, 1, 1, 12)},
                             SerialCase{59.0, true, at(1904, 2, 29)}, SerialCase{60.0, true, at(1904, 3, 1)},
                             SerialCase{366.0, true, at(1905, 1, 1)}, SerialCase{34519.0, true, at(1998, 7, 5)},
                             SerialCase{2957003.0, true, at(9999, 12, 31)}));

TEST(FromSerialLimits, OutsideTheCalendarHasNoValue) {
    for (double serial : {-0.5, -1.0, 2958466.0, 3e6, 1e300, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(from_serial(serial, false).has_value()) << serial;
    EXPECT_FALSE(from_serial(2957004.0, true).has_value());
    EXPECT_FALSE(from_serial(-1e-9, true).has_value());
    // The last microsecond of 9999 rounds up into year 10000 only when past it.
    EXPECT_TRUE(from_serial(2958465.9999999, false).has_value());
}

struct ToSerialCase {
    DateTime value;
    bool date1904;
    double expected;
};

class ToSerial : public ::testing::TestWithParam<ToSerialCase> {};

TEST_P(ToSerial, GivesTheSerialAWorksheetStores) {
    const ToSerialCase& c = GetParam();
    EXPECT_EQ(to_serial(c.value, c.date1904), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToSerial,
    ::testing::Values(ToSerialCase{at(1899, 12, 31, 12), false, 0.5}, ToSerialCase{at(1900, 1, 1), false, 1.0},
                      ToSerialCase{at(1900, 2, 28, 6), false, 59.25}, ToSerialCase{at(1900, 3, 1), false, 61.0},
                      ToSerialCase{at(2000, 1, 1), false, 36526.0}, ToSerialCase{at(2020, 1, 1, 12), false, 43831.5},
                      ToSerialCase{at(2023, 1, 1, 12, 30), false, 44927.520833333336},
                      ToSerialCase{at(9999, 12, 31), false, 2958465.0}, ToSerialCase{at(1904, 1, 1), true, 0.0},
                      ToSerialCase{at(1904, 3, 1, 18), true, 60.75}, ToSerialCase{at(1998, 7, 5), true, 34519.0},
                      // Before the system's day 0: negative, which no reader takes for a date.
                      ToSerialCase{at(1899, 12, 30), false, -1.0}, ToSerialCase{at(1903, 12, 31), true, -1.0}));

struct TimeOfDayCase {
    double serial;
    bool date1904;
    bool time_format;
    DateTime expected;
};

class TimesOfDay : public ::testing::TestWithParam<TimeOfDayCase> {};

// A time of day lies on 1899-12-31 in both systems; in the 1904 system only under a time format,
// since there serials below 1 are also 1904-01-01.
TEST_P(TimesOfDay, ReadAsTheTimeOn1899December31) {
    const TimeOfDayCase& c = GetParam();
    const auto read = from_serial(c.serial, c.date1904, c.time_format);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->micros(), c.expected.micros()) << c.serial;
    EXPECT_EQ(is_time_of_day(*read), c.expected.day_number() == at(1899, 12, 31).day_number());
    EXPECT_EQ(to_serial(*read, c.date1904), c.serial);
}

INSTANTIATE_TEST_SUITE_P(Table, TimesOfDay,
                         ::testing::Values(TimeOfDayCase{0.0, false, false, at(1899, 12, 31)},
                                           TimeOfDayCase{0.0, false, true, at(1899, 12, 31)},
                                           TimeOfDayCase{0.5625, false, true, at(1899, 12, 31, 13, 30)},
                                           TimeOfDayCase{0.0, true, true, at(1899, 12, 31)},
                                           TimeOfDayCase{0.5625, true, true, at(1899, 12, 31, 13, 30)},
                                           TimeOfDayCase{0.999999, true, true, at(1899, 12, 31, 23, 59, 59, 913600)},
                                           TimeOfDayCase{0.5625, true, false, at(1904, 1, 1, 13, 30)},
                                           // From a whole day on, a serial is a date-time under any format.
                                           TimeOfDayCase{1.5625, true, true, at(1904, 1, 2, 13, 30)},
                                           TimeOfDayCase{1.5625, false, true, at(1900, 1, 1, 13, 30)}));

TEST(TimesOfDay, AFractionThatRoundsToMidnightIsTheNextDay) {
    EXPECT_EQ(from_serial(0.9999999999999999, true, true)->micros(), at(1904, 1, 2).micros());
    EXPECT_EQ(from_serial(0.9999999999999999, false, true)->micros(), at(1900, 1, 1).micros());
    EXPECT_EQ(time_of_day(45'000'000'000).micros(), at(1899, 12, 31, 12, 30).micros());
}

// Every date of the 1900 system before March 1900 reads back as itself (serial 60 is never produced).
TEST(SerialRoundTrip, EarlyDaysOfThe1900System) {
    for (DateTime day = at(1899, 12, 31); day.micros() < at(1900, 3, 2).micros();
         day = DateTime::from_micros(day.micros() + micros_per_day)) {
        const DateTime noon = DateTime::from_micros(day.micros() + micros_per_day / 2);
        const double serial = to_serial(noon, false);
        EXPECT_NE(std::floor(serial), 60.0);
        const auto back = from_serial(serial, false);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->micros(), noon.micros()) << serial;
    }
}

struct Range {
    DateTime first;
    DateTime last;
};

std::int64_t random_between(std::mt19937_64& random, std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

// Whole milliseconds survive a write and a read over the whole range of both systems.
TEST(SerialRoundTrip, RandomMillisecondsOverTheWholeRange) {
    std::mt19937_64 random(20240601);
    for (bool date1904 : {false, true}) {
        const Range range{date1904 ? at(1904, 1, 1) : at(1900, 3, 1), at(9999, 12, 31, 23, 59, 59, 999000)};
        for (int i = 0; i < 200000; ++i) {
            const std::int64_t millis = random_between(random, range.first.micros() / 1000, range.last.micros() / 1000);
            const DateTime value = DateTime::from_micros(millis * 1000);
            const auto back = from_serial(to_serial(value, date1904), date1904);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(back->micros(), value.micros()) << "1904: " << date1904 << " micros " << value.micros();
        }
    }
}

// Microseconds survive while a serial is short enough to carry them: before serial 10000
// (1927-05-18 in the 1900 system, 1931-05-19 in the 1904 system) every one of them does.
TEST(SerialRoundTrip, RandomMicrosecondsOfEarlyDates) {
    std::mt19937_64 random(7);
    for (bool date1904 : {false, true}) {
        const DateTime first = date1904 ? at(1904, 1, 1) : at(1900, 3, 1);
        const DateTime last = date1904 ? at(1931, 5, 18, 23, 59, 59, 999999) : at(1927, 5, 17, 23, 59, 59, 999999);
        for (int i = 0; i < 200000; ++i) {
            const DateTime value = DateTime::from_micros(random_between(random, first.micros(), last.micros()));
            const auto back = from_serial(to_serial(value, date1904), date1904);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(back->micros(), value.micros()) << "1904: " << date1904 << " micros " << value.micros();
        }
    }
}

// Until serial 32768 (1989-09-18) a serial resolves microseconds; those more than a few
// microseconds from a whole millisecond come back (closer ones may read as that millisecond, as a
// 15-digit serial of it would).
TEST(SerialRoundTrip, RandomMicrosecondsAwayFromWholeMilliseconds) {
    std::mt19937_64 random(11);
    for (bool date1904 : {false, true}) {
        const DateTime first = date1904 ? at(1904, 1, 1) : at(1900, 3, 1);
        const DateTime last = date1904 ? at(1993, 9, 18) : at(1989, 9, 17, 23, 59, 59, 999999);
        for (int i = 0; i < 200000; ++i) {
            const DateTime value = DateTime::from_micros(random_between(random, first.micros(), last.micros()));
            const std::int64_t past_millisecond = value.micros() % 1000;
            if (past_millisecond < 6 || past_millisecond > 994) continue;
            const auto back = from_serial(to_serial(value, date1904), date1904);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(back->micros(), value.micros()) << "1904: " << date1904 << " micros " << value.micros();
        }
    }
}

// Later, a serial cannot tell neighbouring microseconds apart; what a read gives must still be
// stable: writing it and reading again gives the same value, and it is off by less than 0.6 ms (a
// 15-digit serial can be 432 microseconds off at the end of the calendar, plus the steps of the double).
TEST(SerialRoundTrip, RandomMicrosecondsAreStableEverywhere) {
    std::mt19937_64 random(99);
    for (bool date1904 : {false, true}) {
        const DateTime first = date1904 ? at(1904, 1, 1) : at(1900, 3, 1);
        const DateTime last = at(9999, 12, 31, 23, 59, 59, 999999);
        for (int i = 0; i < 200000; ++i) {
            const DateTime value = DateTime::from_micros(random_between(random, first.micros(), last.micros()));
            const double serial = to_serial(value, date1904);
            const auto read = from_serial(serial, date1904);
            ASSERT_TRUE(read.has_value());
            ASSERT_LE(std::llabs(read->micros() - value.micros()), 600) << value.micros();
            const auto again = from_serial(to_serial(*read, date1904), date1904);
            ASSERT_TRUE(again.has_value());
            ASSERT_EQ(again->micros(), read->micros());
        }
    }
}

// Serials written with as many digits as a double holds (Excel, this tool) and with 15 significant
// digits (LibreOffice) read as the whole second or millisecond they stand for, not microseconds off.
TEST(FromSerialRounding, PrefersTheCoarsestValueTheSerialStandsFor) {
    struct Case {
        double serial;
        DateTime expected;
    };
    const Case cases[] = {
        {45000.0 + 1.0 / 3.0, at(2023, 3, 15, 8)},
        {45000.0 + 2.0 / 3.0, at(2023, 3, 15, 16)},
        {2958465.0 + 1.0 / 3.0, at(9999, 12, 31, 8)},
        {2958465.0 + 0.1, at(9999, 12, 31, 2, 24)},
        {0.1 + 0.2, at(1899, 12, 31, 7, 12)},
        {1.0 / 86400.0, at(1899, 12, 31, 0, 0, 1)},
        {1.0 / 86400000.0, at(1899, 12, 31, 0, 0, 0, 1000)},
        {1.0 / 86400000000.0, at(1899, 12, 31, 0, 0, 0, 1)},
        // 15 significant digits, as LibreOffice writes them.
        {44927.5208333333, at(2023, 1, 1, 12, 30)},
        {44927.6666680903, at(2023, 1, 1, 16, 0, 0, 123000)},
        {40818.4422106482, at(2011, 10, 2, 10, 36, 47)},
        {2958465.33333333, at(9999, 12, 31, 8)},
        {0.520833333333333, at(1899, 12, 31, 12, 30)},
        {36526.0000115741, at(2000, 1, 1, 0, 0, 1)},
        // 16 significant digits, as openpyxl writes them, a step or two off the nearest double.
        {45366.39583333334, at(2024, 3, 15, 9, 30)},
        {40304.29732777778, at(2010, 5, 6, 7, 8, 9, 120000)},
        {37076.33333333334, at(2001, 7, 4, 8)},
        // 17 significant digits keep what they say: 12:30:00.000003.
        {44927.520833333372, at(2023, 1, 1, 12, 30, 0, 3)},
    };
    for (const Case& c : cases) {
        const auto read = from_serial(c.serial, false);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->micros(), c.expected.micros()) << c.serial;
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
