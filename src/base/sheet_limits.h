#pragma once

// The largest worksheet the format allows: rows 1 to max_rows, columns 1 (A) to max_columns (XFD).

#include <cstdint>

namespace sheetmerge {

inline constexpr std::int64_t max_rows = 1048576;
inline constexpr std::int64_t max_columns = 16384;

}  // namespace sheetmerge
