#include "whole_number.h"

#include <algorithm>
#include <charconv>

namespace sheetmerge::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::variant<std::int64_t, WholeNumberError> parse_whole_number(std::string_view text) {
    text = trim_blanks(text);
    const bool has_sign = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = has_sign ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return WholeNumberError::malformed;
    }
    if (text.starts_with('+')) {
        text = digits;  // from_chars takes a '-' but not a '+'
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        return WholeNumberError::out_of_range;
    }
    return value;
}

}  // namespace sheetmerge::cli
