#include "serial_date.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "decimal.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::int64_t micros_per_day = 86'400'000'000;
// Beyond every serial of either system (9999-12-31 is 2958465 in the 1900 system); checked before
// rounding so that the conversion to an integer cannot overflow.
constexpr double serial_ceiling = 3'000'000.0;

// The day number (days since 0001-01-01) of the day that serial `day` of a date system stands for.
//
// 1900 system: serials from 61 on count from 1899-12-30. Serial 60 is 1900-02-29, a day that never
// was; it reads as 1900-02-28. Serials 1 to 59 count from 1899-12-31 (serial 1 is 1900-01-01), and
// so does serial 0, shown as "1900-01-00": a time-only value such as 0.5 reads as
// 1899-12-31 12:00, the day before serial 1, so every day from 1899-12-31 on has a serial.
// 1904 system: serial 0 is 1904-01-01.
std::int64_t calendar_day(std::int64_t day, bool date1904) {
    static const std::int64_t epoch_1904 = days_from_civil(1904, 1, 1);
    static const std::int64_t epoch_1900_low = days_from_civil(1899, 12, 31);
    static const std::int64_t epoch_1900 = days_from_civil(1899, 12, 30);
    if (date1904) return epoch_1904 + day;
    if (day >= 61) return epoch_1900 + day;
    if (day == 60) return epoch_1900_low + 59;
    return epoch_1900_low + day;
}

// The inverse of calendar_day: the serial day of a calendar day. Days before the system's day 0
// give negative serials, which no reader shows as a date.
std::int64_t serial_day(std::int64_t calendar, bool date1904) {
    static const std::int64_t epoch_1904 = days_from_civil(1904, 1, 1);
    static const std::int64_t epoch_1900_low = days_from_civil(1899, 12, 31);
    static const std::int64_t epoch_1900 = days_from_civil(1899, 12, 30);
    static const std::int64_t first_true_day = days_from_civil(1900, 3, 1);
    if (date1904) return calendar - epoch_1904;
    if (calendar >= first_true_day) return calendar - epoch_1900;
    return calendar - epoch_1900_low;
}

// The serial of a point `day` days plus `micros` microseconds after serial 0. The whole days and
// the fraction are converted apart so that the day count stays exact.
double serial_of(std::int64_t day, std::int64_t micros) {
    return static_cast<double>(day) + static_cast<double>(micros) / static_cast<double>(micros_per_day);
}

// 1899-12-31, the 1900 system's day 0 ("1900-01-00"): the day on which times of day lie.
std::int64_t time_of_day_day() {
    static const std::int64_t day = days_from_civil(1899, 12, 31);
    return day;
}

std::int64_t nearest_multiple(std::int64_t micros, std::int64_t unit) { return (micros + unit / 2) / unit * unit; }

double serial_of_micros(std::int64_t micros) { return serial_of(micros / micros_per_day, micros % micros_per_day); }

// The whole second, tenth, hundredth or millisecond (the coarsest first) whose serial lies within
// three steps of the double from `serial`. Excel and this tool write the double nearest to the
// value; programs that write 16 significant digits (openpyxl) or add the time of day to the day in
// floating point land a step or two off, which must not read as a microsecond more or less.
std::optional<std::int64_t> whole_millisecond_value(double serial, std::int64_t nearest) {
    const double tolerance = 3 * (std::nextafter(serial, serial_ceiling) - serial);
    for (std::int64_t unit = 1'000'000; unit >= 1'000; unit /= 10) {
        const std::int64_t candidate = nearest_multiple(nearest, unit);
        if (std::fabs(serial_of_micros(candidate) - serial) <= tolerance) return candidate;
    }
    return std::nullopt;
}

// The value on the coarsest microsecond grid (hundreds, tens, ones) that converts to exactly `serial`.
std::optional<std::int64_t> exact_microsecond_value(double serial, std::int64_t nearest) {
    for (std::int64_t unit = 100; unit >= 1; unit /= 10) {
        const std::int64_t candidate = nearest_multiple(nearest, unit);
        if (serial_of_micros(candidate) == serial) return candidate;
    }
    return std::nullopt;
}

// Some programs (LibreOffice among them) write serials with 15 significant digits, which misses a
// time of day by up to 4 microseconds today and 432 at the end of the calendar. A serial that is
// such a 15-digit number reads as the coarsest whole second or millisecond with the same 15 digits.
std::optional<std::int64_t> fifteen_digit_grid_value(double serial, std::int64_t nearest) {
    // Powers of ten up to 1e22 are exact doubles, so digits / 10^k rounds correctly.
    constexpr int max_exact_power = 22;
    static const auto powers = [] {
        std::array<double, max_exact_power + 1> table{};
        table[0] = 1;
        for (std::size_t k = 1; k < table.size(); ++k) table[k] = table[k - 1] * 10;
        return table;
    }();
    if (!(serial > 0)) return std::nullopt;
    // k decimals make 15 significant digits: 1e14 <= serial * 10^k < 1e15.
    int decimals = 14 - static_cast<int>(std::floor(std::log10(serial)));
    if (decimals < 0 || decimals > max_exact_power) return std::nullopt;
    if (serial * powers[static_cast<std::size_t>(decimals)] >= 1e15) --decimals;
    if (decimals < max_exact_power && serial * powers[static_cast<std::size_t>(decimals)] < 1e14) ++decimals;
    if (decimals < 0) return std::nullopt;
    const double scale = powers[static_cast<std::size_t>(decimals)];
    if (std::nearbyint(serial * scale) / scale != serial) return std::nullopt;
    // Half a unit of the fifteenth digit, and the step of the double that the writer rounded.
    const double tolerance = 0.5 / scale + 2 * (std::nextafter(serial, serial_ceiling) - serial);
    for (std::int64_t unit = 1'000'000; unit >= 1'000; unit /= 10) {
        const std::int64_t candidate = nearest_multiple(nearest, unit);
        if (std::fabs(serial_of_micros(candidate) - serial) <= tolerance) return candidate;
    }
    return std::nullopt;
}

// Microseconds after serial 0 of a serial in [0, serial_ceiling).
//
// A double near 3,000,000 resolves about 40 microseconds, so several microsecond values can share one
// serial, and serials written by other programs are often a little off. In this order, the value is:
// a whole second or millisecond within three steps of the double; a whole second or millisecond with
// the same 15 significant digits, for a serial of 15 digits; the coarsest microsecond value that
// converts to exactly `serial`; else the nearest microsecond. Reading what to_serial wrote thus
// gives back whole milliseconds everywhere, and every microsecond value that the serial resolves
// unless it lies within a few microseconds of a whole millisecond.
std::int64_t micros_of_serial(double serial) {
    const double whole = std::floor(serial);
    const auto day = static_cast<std::int64_t>(whole);
    const std::int64_t nearest =
        day * micros_per_day + std::llround((serial - whole) * static_cast<double>(micros_per_day));
    if (const auto value = whole_millisecond_value(serial, nearest)) return *value;
    if (const auto value = fifteen_digit_grid_value(serial, nearest)) return *value;
    if (const auto value = exact_microsecond_value(serial, nearest)) return *value;
    return nearest;
}

}  // namespace

std::optional<DateTime> from_serial(double serial, bool date1904, bool time_format) {
    if (!std::isfinite(serial) || serial < 0 || serial >= serial_ceiling) return std::nullopt;
    static const std::int64_t last_day = days_from_civil(9999, 12, 31);
    const std::int64_t micros = micros_of_serial(serial);
    if (micros < micros_per_day && (time_format || !date1904)) return time_of_day(micros);
    const std::int64_t day = calendar_day(micros / micros_per_day, date1904);
    if (day > last_day) return std::nullopt;
    return DateTime::from_micros(day * micros_per_day + micros % micros_per_day);
}

double to_serial(const DateTime& value, bool date1904) {
    if (is_time_of_day(value)) return serial_of(0, value.micros_of_day());
    return serial_of(serial_day(value.day_number(), date1904), value.micros_of_day());
}

DateTime time_of_day(std::int64_t micros) { return DateTime::from_micros(time_of_day_day() * micros_per_day + micros); }

bool is_time_of_day(const DateTime& value) { return value.day_number() == time_of_day_day(); }

// ---------------------------------------------------------------------------------------------
// ISO 8601, as t="d" cells hold date-times

namespace {

bool read_digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    at += count;
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Time of day "HH:MM[:SS[.fraction]]" from text[at], as microseconds.
bool parse_time_of_day(std::string_view text, std::size_t& at, std::int64_t& micros) {
    int hour = 0, minute = 0, second = 0;
    if (!read_digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' || !read_digits(text, at, 2, minute))
        return false;
    if (at < text.size() && text[at] == ':') {
        ++at;
        if (!read_digits(text, at, 2, second)) return false;
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    micros = ((hour * 60LL + minute) * 60 + second) * 1'000'000;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::int64_t scale = 100'000;
        double rest = 0;
        double rest_scale = 0.1;
        const std::size_t first = at;
        while (at < text.size() && is_digit(text[at])) {
            if (scale >= 1) {
                micros += (text[at] - '0') * scale;
                scale /= 10;
            } else {
                rest += (text[at] - '0') * rest_scale;
                rest_scale /= 10;
            }
            ++at;
        }
        if (at == first) return false;
        if (rest >= 0.5) ++micros;
    }
    return true;
}

}  // namespace

std::optional<DateTime> parse_iso_date_time(std::string_view text) {
    std::size_t at = 0;
    std::int64_t micros_of_day = 0;
    if (text.size() >= 3 && text[2] == ':') {
        if (!parse_time_of_day(text, at, micros_of_day) || at != text.size()) return std::nullopt;
        return time_of_day(micros_of_day);
    }
    int year = 0, month = 0, day = 0;
    if (!read_digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !read_digits(text, at, 2, month) ||
        at >= text.size() || text[at++] != '-' || !read_digits(text, at, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        ++at;
        if (!parse_time_of_day(text, at, micros_of_day)) return std::nullopt;
        if (at < text.size() && text[at] == 'Z') {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            int offset_hours = 0, offset_minutes = 0;
            ++at;
            if (!read_digits(text, at, 2, offset_hours) || at >= text.size() || text[at++] != ':' ||
                !read_digits(text, at, 2, offset_minutes))
                return std::nullopt;
        }
    }
    if (at != text.size()) return std::nullopt;
    return DateTime::from_micros(DateTime::from_parts(year, month, day).micros() + micros_of_day);
}

std::string iso_date_time(const DateTime& value) {
    const DateTime::Parts p = value.parts();
    char buffer[64];
    int length = 0;
    if (p.microsecond != 0) {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", p.year, p.month, p.day,
                               p.hour, p.minute, p.second, p.microsecond);
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                               p.minute, p.second);
    }
    return std::string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace sheetmerge::workbook
