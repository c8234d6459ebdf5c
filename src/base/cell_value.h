#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace sheetmerge {

// A calendar date and time of day to the microsecond, without time zone.
// Held as microseconds since 0001-01-01 00:00:00 in the proleptic Gregorian calendar,
// so comparison and hashing are plain integer operations.
class DateTime {
public:
    DateTime() = default;
    static DateTime from_parts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                               int microsecond = 0);
    static DateTime from_micros(std::int64_t micros) { return DateTime(micros); }

    std::int64_t micros() const { return micros_; }
    // Days since 0001-01-01 and microseconds into the day.
    std::int64_t day_number() const;
    std::int64_t micros_of_day() const;

    struct Parts {
        int year, month, day, hour, minute, second, microsecond;
    };
    Parts parts() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;

private:
    explicit DateTime(std::int64_t micros) : micros_(micros) {}
    std::int64_t micros_ = 0;
};

// Days since 0001-01-01 for a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);

// The value of one worksheet cell.
class CellValue {
public:
    enum class Kind { empty, text, integer, real, boolean, date_time };

    CellValue() = default;
    static CellValue text(std::string value);
    static CellValue integer(std::int64_t value);
    static CellValue real(double value);
    static CellValue boolean(bool value);
    static CellValue date_time(DateTime value);

    Kind kind() const;
    bool is_empty() const { return kind() == Kind::empty; }

    const std::string& as_text() const { return std::get<std::string>(value_); }
    std::int64_t as_integer() const { return std::get<std::int64_t>(value_); }
    double as_real() const { return std::get<double>(value_); }
    bool as_boolean() const { return std::get<bool>(value_); }
    DateTime as_date_time() const { return std::get<DateTime>(value_); }

    // Integer and real compare exactly (also beyond 2^53); true equals 1, false equals 0;
    // text never equals a non-text; date-times equal only date-times.
    friend bool operator==(const CellValue& a, const CellValue& b);

    // Consistent with operator==: equal values hash alike.
    std::size_t hash() const;

    // The value as messages show it: None, True/False, digits, shortest round-trip reals, ISO date-times.
    std::string render() const;

private:
    using Storage = std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime>;
    explicit CellValue(Storage value) : value_(std::move(value)) {}
    Storage value_;
};

// Shortest round-trip digits of a double, in plain notation for decimal exponents -4..15, else
// exponent notation with a sign and at least two exponent digits (12.0, 2.5, 0.0001, 1e+16, 1.5e-05).
std::string render_real(double value);

// The integer a real equals exactly, if it is one within int64: the rule by which CellValue
// equality matches reals with integers (and so with truth values).
bool exact_integer(double value, std::int64_t& out);

}  // namespace sheetmerge
