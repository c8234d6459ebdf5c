#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "deflate_continuation.h"

struct libdeflate_compressor;

namespace sheetmerge::workbook {

// A buffer for a chunk's output and its room.
struct ChunkBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t room = 0;

    unsigned char* get() const { return bytes.get(); }
};

// One chunk of input, compressed.
struct Chunk {
    ChunkBuffer bytes;  // of the compressor's room; a caller may hand it back for the next chunk
    std::size_t size = 0;
    std::uint32_t crc32 = 0;  // of the chunk's input
    std::size_t input_size = 0;
};

// What one thread needs to compress chunks one after another, the same way for every caller, so
// that a chunk's bytes depend only on its input and whether it ends the stream.
class ChunkCompressor {
public:
    explicit ChunkCompressor(int level);  // throws std::bad_alloc

    // The room the output of `input_size` bytes may need.
    std::size_t output_room(std::size_t input_size) const;

    // Compresses `input` into `output` (of output_room(input.size()) bytes or more), which the
    // chunk then holds. `last` keeps the stream's end; any other chunk is made continuable.
    Chunk compress(std::string_view input, bool last, ChunkBuffer output);
    // The same into a new buffer of the room it needs.
    Chunk compress(std::string_view input, bool last);

private:
    struct Deleter {
        void operator()(libdeflate_compressor* compressor) const;
    };
    std::unique_ptr<libdeflate_compressor, Deleter> compressor_;
    std::optional<FinalBlockWalker> finder_;
};

}  // namespace sheetmerge::workbook
