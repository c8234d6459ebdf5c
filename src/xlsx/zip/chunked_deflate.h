#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "byte_sink.h"

namespace sheetmerge::workbook {

// The input is cut into chunks of this size, whatever the thread count, so the output never
// depends on it.
inline constexpr std::size_t deflate_chunk_size = std::size_t{1} << 20;

// One chunk of a joined stream: its compressed bytes follow the chunk before it, and every chunk
// but the last ends byte-aligned without a final block, so it inflates on its own once a final
// empty block follows it.
struct DeflatedChunk {
    std::uint64_t compressed_size = 0;
    std::uint64_t input_size = 0;
    std::uint32_t crc32 = 0;  // of its input
};

struct ChunkedDeflate {
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};  // exactly `size` bytes
    std::size_t size = 0;
    std::uint32_t crc32 = 0;            // of the input
    std::vector<DeflatedChunk> chunks;  // in stream order
};

// One raw deflate stream of `data` at libdeflate `level` (1-12): each chunk is compressed on its
// own, on up to `threads` threads, and the results are joined in order. The bytes are the same
// for any thread count; data of one chunk or less is compressed exactly as in one call.
// Throws std::bad_alloc when out of memory, Error when a chunk cannot be joined (a fault of the
// libraries, never of the data).
ChunkedDeflate deflate_in_chunks(std::string_view data, int level, unsigned threads);

// The same stream as deflate_in_chunks gives for all the bytes written, made while they are
// written: each full chunk is compressed on up to `threads` worker threads while the writer goes
// on, with at most twice as many chunks in flight as threads, so the input is never held whole.
// finish() gives the result once; `input_size` the bytes written. Throws as deflate_in_chunks.
class DeflateStream : public ByteSink {
public:
    DeflateStream(int level, unsigned threads);
    ~DeflateStream() override;
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    void write(std::string_view bytes) override;
    ChunkedDeflate finish();
    std::size_t input_size() const { return input_size_; }

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t input_size_ = 0;
};

}  // namespace sheetmerge::workbook
