#pragma once

// Raw deflate streams of given bytes made by the encoders an original part may come from (zlib at
// its levels and strategies, libdeflate, the tool's own chunked deflate), and zlib's inflate, which
// shares no code with the stitching under test. Header-only: the fuzz targets use it too.

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunked_deflate.h"

namespace sheetmerge::testing {

// Worksheet-like rows: repetitive markup around varying numbers, as the saved sheets are.
inline std::string sheet_like(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string text;
    text.reserve(size + 200);
    for (std::size_t row = 1; text.size() < size; ++row)
        text += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\" t=\"s\"><v>" +
                std::to_string(generator() % 100000) + "</v></c><c r=\"B" + std::to_string(row) + "\"><v>" +
                std::to_string(generator() % 1000) + "." + std::to_string(generator() % 100) + "</v></c></row>";
    text.resize(size);
    return text;
}

enum class Encoder { zlib1, zlib6, zlib9, zlib_fixed, zlib_stored, zlib_flushes, libdeflate1, libdeflate6, chunked };

inline const char* encoder_name(Encoder encoder) {
    switch (encoder) {
        case Encoder::zlib1:
            return "Zlib1";
        case Encoder::zlib6:
            return "Zlib6";
        case Encoder::zlib9:
            return "Zlib9";
        case Encoder::zlib_fixed:
            return "ZlibFixed";
        case Encoder::zlib_stored:
            return "ZlibStored";
        case Encoder::zlib_flushes:
            return "ZlibFlushes";
        case Encoder::libdeflate1:
            return "Libdeflate1";
        case Encoder::libdeflate6:
            return "Libdeflate6";
        case Encoder::chunked:
            return "Chunked";
    }
    return "?";
}

// zlib with `level` and `strategy`; with `flush_every`, a full or sync flush (empty stored blocks
// and byte alignment mid-stream) after every so many bytes, alternately.
inline std::string zlib_deflate(std::string_view data, int level, int strategy, std::size_t flush_every = 0) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 + data.size() / 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    for (int turn = 0;; ++turn) {
        const std::size_t size = flush_every > 0 ? std::min(flush_every, data.size() - at) : data.size() - at;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        z.avail_in = static_cast<uInt>(size);
        at += size;
        const bool last = at == data.size();
        deflate(&z, last ? Z_FINISH : turn % 2 ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
        if (last) break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string libdeflate_deflate(std::string_view data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

inline std::string deflate_with(Encoder encoder, std::string_view data) {
    switch (encoder) {
        case Encoder::zlib1:
            return zlib_deflate(data, 1, Z_DEFAULT_STRATEGY);
        case Encoder::zlib6:
            return zlib_deflate(data, 6, Z_DEFAULT_STRATEGY);
        case Encoder::zlib9:
            return zlib_deflate(data, 9, Z_DEFAULT_STRATEGY);
        case Encoder::zlib_fixed:
            return zlib_deflate(data, 6, Z_FIXED);
        case Encoder::zlib_stored:
            return zlib_deflate(data, 0, Z_DEFAULT_STRATEGY);
        case Encoder::zlib_flushes:
            return zlib_deflate(data, 6, Z_DEFAULT_STRATEGY, 70000);
        case Encoder::libdeflate1:
            return libdeflate_deflate(data, 1);
        case Encoder::libdeflate6:
            return libdeflate_deflate(data, 6);
        case Encoder::chunked: {
            const workbook::ChunkedDeflate d = workbook::deflate_in_chunks(data, 6, 2);
            return std::string(d.bytes.get(), d.size);
        }
    }
    return {};
}

// The bytes one whole raw deflate stream inflates to, or nothing when it is not one (invalid, cut
// short, followed by more bytes, or larger than `most`).
inline std::optional<std::string> zlib_inflate_whole(std::string_view stream, std::size_t most) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out(most + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.total_out <= most;
    out.resize(z.total_out);
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// The block boundaries of a raw deflate stream as zlib's inflate(Z_BLOCK) finds them, as
// (bit, inflated offset) pairs from (0, 0) on, the last one after the final block; the walk stops
// at the first fault, without that last one.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> zlib_block_boundaries(std::string_view stream) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found{{0, 0}};
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return found;
    const auto discard = std::make_unique<unsigned char[]>(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    for (;;) {
        z.next_out = discard.get();
        z.avail_out = 1 << 16;
        if (inflate(&z, Z_BLOCK) != Z_OK) break;
        if (!(z.data_type & 128)) continue;
        found.emplace_back((stream.size() - z.avail_in) * CHAR_BIT - static_cast<unsigned>(z.data_type & 7),
                           z.total_out);
        if (z.data_type & 64) break;
    }
    inflateEnd(&z);
    return found;
}

}  // namespace sheetmerge::testing
