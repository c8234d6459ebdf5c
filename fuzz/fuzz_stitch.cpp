// The stitched deflate of an edited part: random data, deflated by a randomly chosen encoder, then
// edited by a random script (stretches of the original kept, moved by what was cut or inserted
// before them, and new bytes written); the stitched stream must inflate to exactly the edited bytes
// with the CRC it gives, every chunk on its own as the save's check reads them, and be the same
// bytes on one thread as on the number asked for. The walk of the original's blocks must find the
// boundaries zlib's inflate finds, in it and in a copy with one byte spoilt. Anything else aborts.
//
// Input: byte 0 the encoder (zlib levels 0-9 and its strategies, with flushes or not; libdeflate
// levels 0-12; the tool's chunked deflate), byte 1 the data's size in 2 KiB steps, byte 2 the
// threads (low 2 bits) and how long a run may grow (the rest), bytes 3-6 the seed the data is
// made from (worksheet-like rows mixed with noise), then edits of 6 bytes each: what to do, where
// (a fraction of the data, 24 bits) and how much (16 bits).
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chunked_deflate.h"
#include "deflate_block_map.h"
#include "stitched_deflate.h"
#include "support/deflate_streams.h"

namespace {

using namespace sheetmerge;
using namespace sheetmerge::workbook;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "stitched deflate: %s\n", what);
    std::abort();
}

std::string make_data(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 200);
    for (std::size_t row = 1; text.size() < size; ++row) {
        if (random() % 16 == 0) {
            for (std::uint32_t n = random() % 3000; n > 0; --n) text += static_cast<char>(random());
            continue;
        }
        text += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(random() % (random() % 2 ? 10 : 100000)) + "</v></c></row>";
    }
    text.resize(size);
    return text;
}

std::string deflate_by(unsigned choice, std::string_view data) {
    choice %= 14 + 13 + 1;
    if (choice < 10)
        return testing::zlib_deflate(data, static_cast<int>(choice), Z_DEFAULT_STRATEGY, choice % 3 ? 0 : 50000);
    if (choice < 14) {
        static constexpr int strategies[] = {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
        return testing::zlib_deflate(data, 6, strategies[choice - 10], choice % 2 ? 0 : 30000);
    }
    if (choice < 27) return testing::libdeflate_deflate(data, static_cast<int>(choice - 14));
    return testing::deflate_with(testing::Encoder::chunked, data);
}

struct Edit {
    bool keep = false;
    std::uint64_t from = 0, to = 0;
    std::string text;
};

ChunkedDeflate run(std::string_view original_data, std::string_view stream, const std::vector<Edit>& edits,
                   unsigned threads, std::uint64_t longest_run, std::string& expected) {
    StitchedDeflate stitched(stream, 6, threads, longest_run);
    expected.clear();
    for (const Edit& edit : edits) {
        if (!edit.keep) {
            stitched.write(edit.text);
            expected += edit.text;
            continue;
        }
        const std::uint64_t middle = edit.from + (edit.to - edit.from) / 3;
        stitched.write_unchanged(original_data.substr(edit.from, middle - edit.from), edit.from);
        stitched.write_unchanged(original_data.substr(middle, edit.to - middle), middle);
        expected.append(original_data.substr(edit.from, edit.to - edit.from));
    }
    ChunkedDeflate result = stitched.finish();
    if (stitched.input_size() != expected.size()) fault("input size differs from the bytes written");
    return result;
}

void check(const ChunkedDeflate& d, const std::string& expected) {
    const std::string_view bytes(d.bytes.get(), d.size);
    const std::optional<std::string> whole = testing::zlib_inflate_whole(bytes, expected.size());
    if (!whole) fault("not one whole deflate stream");
    if (*whole != expected) fault("inflates to other bytes");
    if (d.crc32 != libdeflate_crc32(0, expected.data(), expected.size())) fault("wrong CRC");
    std::uint64_t at = 0, inflated = 0;
    for (std::size_t k = 0; k < d.chunks.size(); ++k) {
        const DeflatedChunk& chunk = d.chunks[k];
        if (at + chunk.compressed_size > d.size || inflated + chunk.input_size > expected.size())
            fault("chunks beyond the stream");
        std::string alone(bytes.substr(at, chunk.compressed_size));
        if (k + 1 < d.chunks.size()) alone += std::string("\x03\x00", 2);
        const std::optional<std::string> part = testing::zlib_inflate_whole(alone, chunk.input_size);
        if (!part || part->size() != chunk.input_size) fault("a chunk does not inflate on its own");
        if (std::string_view(*part) != std::string_view(expected).substr(inflated, chunk.input_size))
            fault("a chunk inflates to other bytes");
        if (chunk.crc32 != libdeflate_crc32(0, part->data(), part->size())) fault("a chunk's CRC is wrong");
        at += chunk.compressed_size;
        inflated += chunk.input_size;
    }
    if (at != d.size || inflated != expected.size()) fault("chunks do not add up to the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 7) return 0;
    const std::size_t data_size = (std::size_t{input[1]} + 1) * 2048 - input[6] * 7;
    const unsigned threads = 1 + (input[2] & 3);
    const std::uint64_t longest_run = 40000 + static_cast<std::uint64_t>(input[2] >> 2) * 20000;
    const std::uint32_t seed = input[3] | input[4] << 8 | input[5] << 16 | std::uint32_t{input[6]} << 24;
    const std::string data = make_data(data_size, seed);
    const std::string stream = deflate_by(input[0], data);

    std::string spoilt = stream;
    if (!spoilt.empty())
        spoilt[seed % spoilt.size()] = static_cast<char>(spoilt[seed % spoilt.size()] ^ (input[5] | 1));
    for (const std::string& walked : {stream, spoilt}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
        for (const BlockBoundary& b : walk_blocks(walked)) found.emplace_back(b.bit, b.offset);
        if (found != testing::zlib_block_boundaries(walked)) fault("the walk finds other block boundaries than zlib");
    }

    std::vector<Edit> edits;
    std::uint64_t kept = 0;
    for (std::size_t at = 7; at + 6 <= size; at += 6) {
        const std::uint8_t op = input[at];
        const std::uint64_t where =
            (input[at + 1] | input[at + 2] << 8 | std::uint64_t{input[at + 3]} << 16) * data.size() >> 24;
        const std::uint64_t amount = input[at + 4] | input[at + 5] << 8;
        switch (op % 4) {
            case 0:  // keep up to `where`, then write new bytes
            case 1:
                if (where > kept) edits.push_back({true, kept, where, {}}), kept = where;
                edits.push_back({false, 0, 0, op % 4 ? std::string(amount % 300, 'n') : data.substr(where, amount)});
                break;
            case 2:  // keep up to `where`, then drop `amount`
                if (where > kept) edits.push_back({true, kept, where, {}}), kept = where;
                kept = std::min<std::uint64_t>(data.size(), kept + amount);
                break;
            case 3:  // keep a stretch from anywhere (the original's bytes out of their place)
                edits.push_back({true, where, std::min<std::uint64_t>(data.size(), where + amount * 8), {}});
                break;
        }
    }
    if (kept < data.size()) edits.push_back({true, kept, data.size(), {}});
    std::erase_if(edits, [](const Edit& e) { return e.keep && e.from >= e.to; });

    std::string expected;
    const ChunkedDeflate stitched = run(data, stream, edits, threads, longest_run, expected);
    check(stitched, expected);
    if (threads > 1) {
        std::string again;
        const ChunkedDeflate one = run(data, stream, edits, 1, longest_run, again);
        if (std::string_view(one.bytes.get(), one.size) != std::string_view(stitched.bytes.get(), stitched.size))
            fault("other bytes on one thread");
    }
    return 0;
}
