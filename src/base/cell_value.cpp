#include "cell_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace sheetmerge {

namespace {

constexpr std::int64_t micros_per_second = 1'000'000;
constexpr std::int64_t micros_per_day = 86'400 * micros_per_second;

// Floor division, for negative day counts.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A number or truth value as an exact integer, where it is one.
bool numeric_integer(const CellValue& v, std::int64_t& out) {
    switch (v.kind()) {
        case CellValue::Kind::integer:
            out = v.as_integer();
            return true;
        case CellValue::Kind::boolean:
            out = v.as_boolean() ? 1 : 0;
            return true;
        case CellValue::Kind::real:
            return exact_integer(v.as_real(), out);
        default:
            return false;
    }
}

bool is_numeric(CellValue::Kind kind) {
    return kind == CellValue::Kind::integer || kind == CellValue::Kind::real || kind == CellValue::Kind::boolean;
}

std::size_t mix(std::size_t tag, std::size_t h) { return h ^ (tag + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

// Howard Hinnant's civil-date algorithms, shifted so that day 0 is 0001-01-01.
std::int64_t days_from_civil(int year, int month, int day) {
    std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days_since_0000_03_01 = era * 146097 + doe;
    return days_since_0000_03_01 - 306;  // 0000-03-01 is 306 days before 0001-01-01
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    const std::int64_t z = days + 306;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

DateTime DateTime::from_parts(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    const std::int64_t days = days_from_civil(year, month, day);
    const std::int64_t seconds = static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
    return DateTime(days * micros_per_day + seconds * micros_per_second + microsecond);
}

std::int64_t DateTime::day_number() const { return floor_div(micros_, micros_per_day); }

std::int64_t DateTime::micros_of_day() const { return micros_ - day_number() * micros_per_day; }

DateTime::Parts DateTime::parts() const {
    Parts p{};
    civil_from_days(day_number(), p.year, p.month, p.day);
    std::int64_t rest = micros_of_day();
    p.microsecond = static_cast<int>(rest % micros_per_second);
    rest /= micros_per_second;
    p.second = static_cast<int>(rest % 60);
    rest /= 60;
    p.minute = static_cast<int>(rest % 60);
    p.hour = static_cast<int>(rest / 60);
    return p;
}

CellValue CellValue::text(std::string value) {
    return CellValue(Storage(std::in_place_type<std::string>, std::move(value)));
}
CellValue CellValue::integer(std::int64_t value) { return CellValue(Storage(std::in_place_type<std::int64_t>, value)); }
CellValue CellValue::real(double value) { return CellValue(Storage(std::in_place_type<double>, value)); }
CellValue CellValue::boolean(bool value) { return CellValue(Storage(std::in_place_type<bool>, value)); }
CellValue CellValue::date_time(DateTime value) { return CellValue(Storage(std::in_place_type<DateTime>, value)); }

CellValue::Kind CellValue::kind() const { return static_cast<Kind>(value_.index()); }

bool operator==(const CellValue& a, const CellValue& b) {
    const auto ka = a.kind();
    const auto kb = b.kind();
    if (ka == kb) {
        if (ka == CellValue::Kind::real) return a.as_real() == b.as_real();
        return a.value_ == b.value_;
    }
    if (!is_numeric(ka) || !is_numeric(kb)) return false;
    // Mixed numeric kinds: compare exactly, without going through a double.
    if (ka == CellValue::Kind::real || kb == CellValue::Kind::real) {
        const CellValue& r = ka == CellValue::Kind::real ? a : b;
        const CellValue& other = ka == CellValue::Kind::real ? b : a;
        std::int64_t ri = 0;
        std::int64_t oi = 0;
        return exact_integer(r.as_real(), ri) && numeric_integer(other, oi) && ri == oi;
    }
    std::int64_t ia = 0;
    std::int64_t ib = 0;
    numeric_integer(a, ia);
    numeric_integer(b, ib);
    return ia == ib;
}

std::size_t CellValue::hash() const {
    switch (kind()) {
        case Kind::empty:
            return 0x5bd1e995;
        case Kind::text:
            return mix(1, std::hash<std::string>{}(as_text()));
        case Kind::date_time:
            return mix(3, std::hash<std::int64_t>{}(as_date_time().micros()));
        default:
            break;
    }
    // Numbers and truth values that equal an integer hash as that integer.
    std::int64_t i = 0;
    if (numeric_integer(*this, i)) return mix(2, std::hash<std::int64_t>{}(i));
    return mix(2, std::hash<double>{}(as_real()));
}

std::string render_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form, e.g. "1.5e-05" or "-1e+16".
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);

    std::string sign;
    std::size_t pos = 0;
    if (scientific[0] == '-') {
        sign = "-";
        pos = 1;
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (scientific[i] != '.') digits += scientific[i];
    }
    const int exponent = std::stoi(scientific.substr(e + 1));

    if (exponent >= -4 && exponent < 16) {
        std::string plain;
        if (exponent < 0) {
            plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                plain = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                plain = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return sign + plain;
    }
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

std::string CellValue::render() const {
    switch (kind()) {
        case Kind::empty:
            return "None";
        case Kind::text:
            return as_text();
        case Kind::integer:
            return fmt::format("{}", as_integer());
        case Kind::real:
            return render_real(as_real());
        case Kind::boolean:
            return as_boolean() ? "True" : "False";
        case Kind::date_time: {
            const auto p = as_date_time().parts();
            std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour,
                                          p.minute, p.second);
            if (p.microsecond != 0) out += fmt::format(".{:06d}", p.microsecond);
            return out;
        }
    }
    return {};
}

bool exact_integer(double value, std::int64_t& out) {
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
    if (std::trunc(value) != value) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

}  // namespace sheetmerge
