#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace sheetmerge::workbook {

// The input is cut into chunks of this size, whatever the thread count, so the output never
// depends on it.
inline constexpr std::size_t deflate_chunk_size = std::size_t{1} << 20;

struct ChunkedDeflate {
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};  // exactly `size` bytes
    std::size_t size = 0;
    std::uint32_t crc32 = 0;  // of the input
};

// One raw deflate stream of `data` at libdeflate `level` (1-12): each chunk is compressed on its
// own, on up to `threads` threads, and the results are joined in order. The bytes are the same
// for any thread count; data of one chunk or less is compressed exactly as in one call.
// Throws std::bad_alloc when out of memory, Error when a chunk cannot be joined (a fault of the
// libraries, never of the data).
ChunkedDeflate deflate_in_chunks(std::string_view data, int level, unsigned threads);

}  // namespace sheetmerge::workbook
