#include "deflate_continuation.h"

#include <zlib.h>

#include <climits>
#include <new>

#include "error.h"

namespace sheetmerge::workbook {
namespace {

// Bits of z_stream::data_type after inflate(Z_BLOCK).
constexpr int unused_bits_mask = 7;   // bits not yet used of the last byte consumed
constexpr int count_overflow = 0x38;  // set only if zlib ever held a whole unused byte
constexpr int in_last_block = 64;
constexpr int at_block_boundary = 128;
constexpr std::size_t discard_size = std::size_t{1} << 18;

[[noreturn]] void throw_invalid(const char* what) {
    throw Error(std::string("internal error: a deflated chunk cannot be joined: ") + what);
}

}  // namespace

FinalBlockFinder::FinalBlockFinder()
    : zlib_(std::make_unique<z_stream_s>()), discard_(std::make_unique_for_overwrite<unsigned char[]>(discard_size)) {
    if (inflateInit2(zlib_.get(), -MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

FinalBlockFinder::~FinalBlockFinder() { inflateEnd(zlib_.get()); }

FinalBlock FinalBlockFinder::find(const unsigned char* stream, std::size_t size) {
    if (size > UINT_MAX) throw_invalid("too large");
    z_stream& z = *zlib_;
    if (inflateReset(&z) != Z_OK) throw_invalid("inflate cannot restart");
    z.next_in = const_cast<unsigned char*>(stream);  // zlib reads through a non-const pointer
    z.avail_in = static_cast<uInt>(size);
    FinalBlock found;
    for (;;) {
        z.next_out = discard_.get();
        z.avail_out = static_cast<uInt>(discard_size);
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK) throw_invalid(z.msg != nullptr ? z.msg : "invalid or truncated stream");
        if (!(z.data_type & at_block_boundary)) continue;
        if (z.data_type & count_overflow) throw_invalid("unexpected inflate state");
        // Stopped just before the next block's header, or after the last block's end code.
        const std::size_t bit = (size - z.avail_in) * CHAR_BIT - (z.data_type & unused_bits_mask);
        if (z.data_type & in_last_block)
            found.end_bit = bit;
        else
            found.header_bit = bit;
    }
    if (z.avail_in != 0 || (found.end_bit + CHAR_BIT - 1) / CHAR_BIT != size)
        throw_invalid("data after the end of the stream");
    return found;
}

std::size_t make_continuable(unsigned char* stream, std::size_t size, FinalBlock final_block) {
    stream[final_block.header_bit / CHAR_BIT] &= static_cast<unsigned char>(~(1u << final_block.header_bit % CHAR_BIT));
    const unsigned used = final_block.end_bit % CHAR_BIT;  // of the last byte; 0 when it is full
    if (used == 0) return size;                            // already byte-aligned
    // An empty stored block: a 3-bit header of zeros (not final, stored), padding to the byte
    // boundary, then LEN 0 and NLEN 0xFFFF.
    stream[size - 1] &= static_cast<unsigned char>((1u << used) - 1);
    if (used > CHAR_BIT - 3) stream[size++] = 0;  // the header spills into one more byte
    for (unsigned char byte : {0x00, 0x00, 0xFF, 0xFF}) stream[size++] = byte;
    return size;
}

}  // namespace sheetmerge::workbook
