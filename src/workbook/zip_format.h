#pragma once

// Numbers of the zip format (PKWARE's APPNOTE) that the reader and the writer share.

#include <cstdint>

namespace sheetmerge::workbook::zip_format {

inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::uint16_t method_deflated = 8;
inline constexpr std::uint16_t flag_data_descriptor = 1u << 3;
inline constexpr std::uint16_t flag_utf8_name = 1u << 11;

inline constexpr std::uint32_t sig_local_header = 0x04034b50;
inline constexpr std::uint32_t sig_central_header = 0x02014b50;
inline constexpr std::uint32_t sig_end_of_central_dir = 0x06054b50;
inline constexpr std::uint32_t sig_zip64_end_of_central_dir = 0x06064b50;
inline constexpr std::uint32_t sig_zip64_locator = 0x07064b50;
inline constexpr std::uint16_t zip64_extra_id = 0x0001;

// A 32- or 16-bit field of all ones: the value is in a zip64 record instead (or is this large).
inline constexpr std::uint32_t max32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t max16 = 0xFFFFu;

}  // namespace sheetmerge::workbook::zip_format
