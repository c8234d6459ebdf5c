#pragma once

// Decimal digits as the parts write numbers in attributes (indexes, counts, row numbers).

#include <charconv>
#include <cstdint>
#include <string_view>

namespace sheetmerge::workbook {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned index such as s="3" or si="0": decimal digits only, fitting 32 bits.
inline bool parse_index(std::string_view text, std::uint32_t& value) {
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace sheetmerge::workbook
