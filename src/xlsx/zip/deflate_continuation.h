#pragma once

#include <cstddef>
#include <memory>

struct z_stream_s;

namespace sheetmerge::workbook {

// Where the last block of a complete raw deflate stream begins and where the stream ends, in bits
// from the start of its first byte.
struct FinalBlock {
    std::size_t header_bit = 0;  // the last block's BFINAL bit
    std::size_t end_bit = 0;     // just past the last block's end-of-block code
};

// Finds the final block of raw deflate streams by decoding their codes without making their bytes
// (no deflate library reports where the blocks it wrote begin): it accepts exactly the streams
// zlib's inflate accepts as one whole stream and finds the same bits as FinalBlockFinder, several
// times faster. Reusable, one stream at a time, one thread at a time.
class FinalBlockWalker {
public:
    FinalBlockWalker();  // throws std::bad_alloc
    ~FinalBlockWalker();
    FinalBlockWalker(const FinalBlockWalker&) = delete;
    FinalBlockWalker& operator=(const FinalBlockWalker&) = delete;

    // Throws Error when the bytes are not exactly one whole valid raw deflate stream.
    FinalBlock find(const unsigned char* stream, std::size_t size);

    struct Tables;  // the decoding tables of one block

private:
    std::unique_ptr<Tables> tables_;
};

// The same, by walking the streams block by block with zlib's inflate (Z_BLOCK): the reference
// the walker is checked against. Reusable, one stream at a time, one thread at a time.
/// Used by tests and the deflate fuzz target.
class FinalBlockFinder {
public:
    FinalBlockFinder();  // throws std::bad_alloc
    ~FinalBlockFinder();
    FinalBlockFinder(const FinalBlockFinder&) = delete;
    FinalBlockFinder& operator=(const FinalBlockFinder&) = delete;

    // Throws Error when the bytes are not exactly one whole valid raw deflate stream.
    FinalBlock find(const unsigned char* stream, std::size_t size);

private:
    std::unique_ptr<z_stream_s> zlib_;
    std::unique_ptr<unsigned char[]> discard_;  // inflated bytes are not kept, only walked through
};

// The most bytes make_continuable appends.
inline constexpr std::size_t continuation_bytes = 5;

// Makes the complete raw deflate stream of `size` bytes at `stream` one that another raw deflate
// stream can follow, byte-aligned, to make one stream: clears its final block's BFINAL bit, then
// pads it to a byte boundary with an empty stored block (as zlib's gzjoin example does). Needs room
// for continuation_bytes more; returns the new size.
std::size_t make_continuable(unsigned char* stream, std::size_t size, FinalBlock final_block);

}  // namespace sheetmerge::workbook
