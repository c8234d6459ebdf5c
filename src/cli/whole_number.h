#pragma once

// Reads the value of a whole-number option.

#include <cstdint>
#include <string_view>
#include <variant>

namespace sheetmerge::cli {

enum class WholeNumberError { malformed, out_of_range };

// Decimal digits with an optional leading '+' or '-', blanks around them ignored.
// Anything else (a fraction, a hexadecimal form, letters, nothing) is malformed;
// a number that a 64-bit integer cannot hold is out of range.
std::variant<std::int64_t, WholeNumberError> parse_whole_number(std::string_view text);

}  // namespace sheetmerge::cli
