/*
 * Compresses a chunk with libdeflate and returns it with its CRC and sizes. A chunk that is not
 * the last is then altered in its buffer by make_continuable.
 */
#include "chunk_compressor.h"

#include <libdeflate.h>

#include <new>

#include "error.h"

namespace sheetmerge::workbook {

void ChunkCompressor::Deleter::operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
}

ChunkCompressor::ChunkCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    // libdeflate reports a failed allocation as null.
    if (!compressor_) throw std::bad_alloc();
}

std::size_t ChunkCompressor::output_room(std::size_t input_size) const {
    return libdeflate_deflate_compress_bound(compressor_.get(), input_size) + continuation_bytes;
}

Chunk ChunkCompressor::compress(std::string_view input, bool last, ChunkBuffer output) {
    // Holds back continuation_bytes, so output.room must be at least that much or the subtraction
    // wraps; output_room gives enough.
    std::size_t size = libdeflate_deflate_compress(compressor_.get(), input.data(), input.size(), output.get(),
                                                   output.room - continuation_bytes);
    if (size == 0) throw Error("internal error: a chunk does not fit its deflate bound");
    if (!last) {
        // Made at the first chunk that needs it, then reused.
        if (!finder_) finder_.emplace();
        size = make_continuable(output.get(), size, finder_->find(output.get(), size));
    }
    // The CRC covers the uncompressed input of this chunk alone.
    return Chunk{std::move(output), size, libdeflate_crc32(0, input.data(), input.size()), input.size()};
}

Chunk ChunkCompressor::compress(std::string_view input, bool last) {
    const std::size_t room = output_room(input.size());
    return compress(input, last, ChunkBuffer{std::make_unique_for_overwrite<unsigned char[]>(room), room});
}

}  // namespace sheetmerge::workbook
