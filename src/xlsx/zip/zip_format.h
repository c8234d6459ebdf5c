#pragma once

// Numbers of the zip format (PKWARE's APPNOTE) that the reader and the writer share, and the
// little-endian fields both read.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sheetmerge::workbook::zip_format {

inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::uint16_t method_deflated = 8;
inline constexpr std::uint16_t flag_data_descriptor = 1u << 3;
inline constexpr std::uint16_t flag_utf8_name = 1u << 11;

inline constexpr std::uint32_t sig_local_header = 0x04034b50;
inline constexpr std::uint32_t sig_data_descriptor = 0x08074b50;
inline constexpr std::uint32_t sig_central_header = 0x02014b50;
inline constexpr std::uint32_t sig_end_of_central_dir = 0x06054b50;
inline constexpr std::uint32_t sig_zip64_end_of_central_dir = 0x06064b50;
inline constexpr std::uint32_t sig_zip64_locator = 0x07064b50;
inline constexpr std::uint16_t zip64_extra_id = 0x0001;

// The fixed part of a local header and of a central directory record, and where in the record
// its fields are that a copy reads or moves.
inline constexpr std::size_t local_header_size = 30;
inline constexpr std::size_t central_header_size = 46;
namespace central {
inline constexpr std::size_t compressed_size = 20;
inline constexpr std::size_t uncompressed_size = 24;
inline constexpr std::size_t name_length = 28;
inline constexpr std::size_t extra_length = 30;
inline constexpr std::size_t comment_length = 32;
inline constexpr std::size_t disk_start = 34;
inline constexpr std::size_t local_header_offset = 42;
}  // namespace central

// A 32- or 16-bit field of all ones: the value is in a zip64 record instead (or is this large).
inline constexpr std::uint32_t max32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t max16 = 0xFFFFu;

inline std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
inline std::uint64_t get64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

// Where the data of the first zip64 field of an extra field block starts, and how long it is;
// `found` is false when the block has none, or breaks off (a length beyond its end) before one.
struct Zip64Field {
    bool found = false;
    std::size_t data_at = 0;
    std::size_t length = 0;
};
inline Zip64Field find_zip64_field(std::string_view extra) {
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        const std::size_t length = get16(extra, at + 2);
        if (extra.size() - at - 4 < length) break;
        if (get16(extra, at) == zip64_extra_id) return {true, at + 4, length};
        at += 4 + length;
    }
    return {};
}

}  // namespace sheetmerge::workbook::zip_format
