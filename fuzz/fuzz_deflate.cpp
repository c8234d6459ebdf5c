// Walks arbitrary bytes as a raw deflate stream with the final-block walker and with zlib's
// inflate: both must refuse them, or both find the same final block. Then deflates the bytes in two
// pieces with libdeflate at a level the input picks, joins them as the chunked deflate does (the
// first made continuable by the walker's find) and checks that zlib inflates the join back to the
// bytes, and that the walker finds the same final block in each piece as inflate.
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deflate_continuation.h"
#include "error.h"

using namespace sheetmerge::workbook;

namespace {

// The final block's bits, or "refused" for an internal error; any other failure traps.
template <typename Finder>
std::string outcome(Finder& finder, std::string_view bytes) {
    try {
        const FinalBlock found = finder.find(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return std::to_string(found.header_bit) + ".." + std::to_string(found.end_bit);
    } catch (const sheetmerge::Error& e) {
        if (std::string_view(e.what()).find("internal error") == std::string_view::npos) __builtin_trap();
        return "refused";
    }
}

std::string deflate_piece(std::string_view data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) __builtin_trap();
    std::string out(libdeflate_deflate_compress_bound(c, data.size()) + continuation_bytes, '\0');
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size() - continuation_bytes));
    libdeflate_free_compressor(c);
    if (out.empty()) __builtin_trap();
    return out;
}

std::string zlib_inflate(std::string_view stream, std::size_t expected_size) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) __builtin_trap();
    std::string out(expected_size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.avail_in != 0) __builtin_trap();
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FinalBlockFinder finder;
    static FinalBlockWalker walker;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (outcome(walker, bytes) != outcome(finder, bytes)) __builtin_trap();
    if (size < 2) return 0;
    const int level = data[0] % 13;
    const std::string_view text = bytes.substr(2);
    const std::size_t split = text.size() * data[1] / 255;
    std::string first = deflate_piece(text.substr(0, split), level);
    const std::string second = deflate_piece(text.substr(split), level);
    for (const std::string_view piece : {std::string_view(first), std::string_view(second)})
        if (outcome(walker, piece) != outcome(finder, piece)) __builtin_trap();
    const std::size_t first_size = first.size();
    first.resize(first_size + continuation_bytes);  // room for the bytes make_continuable adds
    auto* first_bytes = reinterpret_cast<unsigned char*>(first.data());
    first.resize(make_continuable(first_bytes, first_size, walker.find(first_bytes, first_size)));
    if (zlib_inflate(first + second, text.size()) != text) __builtin_trap();
    return 0;
}
