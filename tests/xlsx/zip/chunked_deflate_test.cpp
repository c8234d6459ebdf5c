#include "chunked_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "deflate_continuation.h"
#include "support/deflate_streams.h"
#include "support/test_files.h"
#include "zip_writer.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;

constexpr std::size_t chunk = deflate_chunk_size;

using testing::sheet_like;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string_view view(const ChunkedDeflate& d) { return {d.bytes.get(), d.size}; }

// Inflates a raw deflate stream with zlib; fails the test unless it is one whole stream.
std::string zlib_inflate(std::string_view stream, std::size_t expected_size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out(expected_size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string libdeflate_inflate(std::string_view stream, std::size_t expected_size) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::string out(expected_size, '\0');
    std::size_t used = 0, produced = 0;
    EXPECT_EQ(
        libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &used, &produced),
        LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(used, stream.size());
    out.resize(produced);
    return out;
}

std::string libdeflate_single_call(std::string_view data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

std::uint32_t crc_of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// ---------------------------------------------------------------------------------------------
// Whole streams over the sizes around the chunk boundaries

struct Input {
    const char* label;
    std::size_t size;
    bool incompressible;
};

const Input inputs[] = {
    {"Empty", 0, false},
    {"OneByte", 1, false},
    {"OneByteShortOfAChunk", chunk - 1, false},
    {"ExactlyAChunk", chunk, false},
    {"OneByteOverAChunk", chunk + 1, false},
    {"SeveralChunks", 5 * chunk + 12345, false},
    {"SeveralWholeChunks", 3 * chunk, false},
    {"IncompressibleChunks", 2 * chunk + 77, true},
};

class ChunkedDeflateTest : public ::testing::TestWithParam<Input> {
protected:
    std::string data() const {
        return GetParam().incompressible ? noise(GetParam().size, 3) : sheet_like(GetParam().size, 5);
    }
};

TEST_P(ChunkedDeflateTest, InflatesBackWithZlibAndLibdeflate) {
    const std::string input = data();
    const ChunkedDeflate deflated = deflate_in_chunks(input, 6, 4);
    EXPECT_EQ(zlib_inflate(view(deflated), input.size()), input);
    EXPECT_EQ(libdeflate_inflate(view(deflated), input.size()), input);
    EXPECT_EQ(deflated.crc32, crc_of(input));
}

TEST_P(ChunkedDeflateTest, SameBytesWhateverTheThreadCount) {
    const std::string input = data();
    const ChunkedDeflate one = deflate_in_chunks(input, 6, 1);
    for (unsigned threads : {2u, 3u, 16u, 1000u}) {
        const ChunkedDeflate many = deflate_in_chunks(input, 6, threads);
        EXPECT_TRUE(view(many) == view(one)) << threads << " threads";
        EXPECT_EQ(many.crc32, one.crc32) << threads << " threads";
    }
}

// Written in pieces of uneven sizes (empty ones, ones smaller than a chunk and ones spanning
// several), so chunks are cut inside pieces and pieces end exactly on chunk boundaries.
ChunkedDeflate stream_in_pieces(std::string_view input, unsigned threads, std::size_t piece) {
    DeflateStream stream(6, threads);
    for (std::size_t at = 0, turn = 0; at < input.size(); ++turn) {
        const std::size_t size = turn % 3 == 0 ? 0 : turn % 3 == 1 ? piece : 3 * chunk + 1;
        stream.write(input.substr(at, size));
        at += std::min(size, input.size() - at);
    }
    EXPECT_EQ(stream.input_size(), input.size());
    return stream.finish();
}

TEST_P(ChunkedDeflateTest, StreamedGivesTheBytesOfTheWholeInput) {
    const std::string input = data();
    const ChunkedDeflate one = deflate_in_chunks(input, 6, 1);
    for (unsigned threads : {1u, 2u, 3u, 16u})
        for (std::size_t piece : {std::size_t{1000}, chunk - 1, chunk, 2 * chunk + 1}) {
            const ChunkedDeflate streamed = stream_in_pieces(input, threads, piece);
            EXPECT_TRUE(view(streamed) == view(one)) << threads << " threads, pieces of " << piece;
            EXPECT_EQ(streamed.crc32, one.crc32) << threads << " threads, pieces of " << piece;
        }
}

INSTANTIATE_TEST_SUITE_P(Deflate, ChunkedDeflateTest, ::testing::ValuesIn(inputs),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// A stream whose writer fails goes unfinished with chunks in flight: it has counted what was
// written, its workers stop without touching another stream, and a new stream of the same input is
// made as if nothing had happened.
TEST(ChunkedDeflate, StreamLeftUnfinishedDisturbsNoOther) {
    const std::string input = sheet_like(9 * chunk, 2);
    const ChunkedDeflate whole = deflate_in_chunks(input, 6, 1);
    for (unsigned threads : {1u, 4u}) {
        auto left = std::make_unique<DeflateStream>(6, threads);
        left->write(input);
        EXPECT_EQ(left->input_size(), input.size()) << threads << " threads";
        EXPECT_TRUE(view(stream_in_pieces(input, threads, chunk)) == view(whole)) << threads << " threads";
        left.reset();
        EXPECT_TRUE(view(stream_in_pieces(input, threads, chunk)) == view(whole)) << threads << " threads";
    }
}

// The producer of a part that fails part way, before a chunk is full, at a chunk's end or with
// chunks in flight, gives its own error out of compress_content, unchanged.
TEST(ChunkedDeflate, ProducerFailingPartWayGivesItsOwnError) {
    const std::string input = sheet_like(9 * chunk, 2);
    for (std::size_t written : {std::size_t{0}, chunk / 2, chunk, chunk + 1, input.size()}) {
        const std::string message = error_of([&] {
            compress_content("xl/worksheets/sheet1.xml", [&](ByteSink& sink) {
                sink.write(std::string_view(input).substr(0, written));
                throw Error("row 7 of the sheet could not be made");
            });
        });
        EXPECT_EQ(message, "row 7 of the sheet could not be made") << written << " bytes written";
    }
}

TEST(ChunkedDeflate, UpToOneChunkIsExactlyOneLibdeflateCall) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4000}, chunk}) {
        const std::string input = sheet_like(size, 9);
        EXPECT_TRUE(view(deflate_in_chunks(input, 6, 8)) == libdeflate_single_call(input, 6)) << size;
    }
}

TEST(ChunkedDeflate, SizeStaysCloseToOneCall) {
    const std::string input = sheet_like(6 * chunk, 11);
    const std::size_t joined = deflate_in_chunks(input, 6, 4).size;
    const std::size_t whole = libdeflate_single_call(input, 6).size();
    EXPECT_LT(joined, whole + whole / 50);
}

// ---------------------------------------------------------------------------------------------
// Joining two streams at every bit alignment of the first one's end

// A stream whose end falls at each bit position of its last byte: short texts give single fixed-
// Huffman blocks whose lengths in bits vary one by one.
std::array<std::string, 8> streams_by_end_alignment() {
    std::array<std::string, 8> found;
    std::size_t missing = found.size();
    FinalBlockFinder finder;
    for (unsigned n = 1; missing > 0 && n < 2000; ++n) {
        const std::string stream = libdeflate_single_call(noise(n % 40 + 1, n), 6);
        const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
        std::string& slot = found[finder.find(bytes, stream.size()).end_bit % 8];
        if (slot.empty()) {
            slot = stream;
            --missing;
        }
    }
    return found;
}

TEST(DeflateContinuation, JoinsAtEveryEndAlignment) {
    const std::array<std::string, 8> firsts = streams_by_end_alignment();
    const std::string tail_text = sheet_like(3000, 2);
    const std::string tail = libdeflate_single_call(tail_text, 6);
    FinalBlockFinder finder;
    for (std::size_t used = 0; used < firsts.size(); ++used) {
        ASSERT_FALSE(firsts[used].empty()) << "no stream ends with " << used << " bits used";
        std::string joined = firsts[used] + std::string(continuation_bytes, '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(joined.data());
        const FinalBlock final_block = finder.find(bytes, firsts[used].size());
        joined.resize(make_continuable(bytes, firsts[used].size(), final_block));
        std::string first_text(libdeflate_inflate(firsts[used], 64));
        joined += tail;
        EXPECT_EQ(zlib_inflate(joined, first_text.size() + tail_text.size()), first_text + tail_text) << used;
        EXPECT_EQ(libdeflate_inflate(joined, first_text.size() + tail_text.size()), first_text + tail_text) << used;
    }
}

struct BadStream {
    const char* label;
    std::string bytes;
};

class FinalBlockFinderRejects : public ::testing::TestWithParam<BadStream> {};

TEST_P(FinalBlockFinderRejects, WithAnInternalError) {
    FinalBlockFinder finder;
    FinalBlockWalker walker;
    const std::string& bytes = GetParam().bytes;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_NE(error_of([&] { finder.find(data, bytes.size()); }).find("internal error"), std::string::npos);
    EXPECT_NE(error_of([&] { walker.find(data, bytes.size()); }).find("internal error"), std::string::npos);
}

const std::string whole = libdeflate_single_call(sheet_like(5000, 4), 6);

INSTANTIATE_TEST_SUITE_P(Deflate, FinalBlockFinderRejects,
                         ::testing::Values(BadStream{"Empty", ""},
                                           BadStream{"Truncated", whole.substr(0, whole.size() / 2)},
                                           BadStream{"TrailingBytes", whole + "xyz"},
                                           BadStream{"ReservedBlockType", std::string("\x07\x00", 2)},
                                           BadStream{"NotFinal", std::string("\x00\x00\x00\xff\xff", 5)}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------------------------
// The walker against zlib's inflate: the same final block, or both refuse

// What a finder makes of the bytes: the final block's bits, or a refusal.
template <typename Finder>
std::string outcome(Finder& finder, std::string_view bytes) {
    try {
        const FinalBlock found = finder.find(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return std::to_string(found.header_bit) + ".." + std::to_string(found.end_bit);
    } catch (const Error& e) {
        if (std::string_view(e.what()).find("internal error") == std::string_view::npos) return e.what();
        return "refused";
    }
}

std::string zlib_deflate(std::string_view data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string runs(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size) text.append(generator() % 3000 + 1, static_cast<char>('a' + generator() % 3));
    text.resize(size);
    return text;
}

struct WalkInput {
    const char* label;
    std::string data;
};

class FinalBlockWalkerTest : public ::testing::TestWithParam<WalkInput> {};

// Streams of every kind of block: fixed and dynamic codes at every libdeflate level, stored blocks
// for what does not compress (level 0 and noise), zlib's fixed-only and Huffman-only streams, and
// several blocks in one stream.
TEST_P(FinalBlockWalkerTest, FindsWhatInflateFinds) {
    const std::string& data = GetParam().data;
    FinalBlockFinder finder;
    FinalBlockWalker walker;
    std::vector<std::string> streams;
    for (int level = 0; level <= 12; ++level) streams.push_back(libdeflate_single_call(data, level));
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED})
        for (int level : {0, 1, 6, 9}) streams.push_back(zlib_deflate(data, level, strategy));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::string expected = outcome(finder, streams[i]);
        EXPECT_NE(expected, "refused") << "stream " << i;
        EXPECT_EQ(outcome(walker, streams[i]), expected) << "stream " << i;
    }
}

// Damaged streams (a bit flipped, a byte changed, cut short, a byte added) are refused or
// accepted by both alike, with the same bits when accepted.
TEST_P(FinalBlockWalkerTest, AgreesWithInflateOnDamagedStreams) {
    const std::string& data = GetParam().data;
    FinalBlockFinder finder;
    FinalBlockWalker walker;
    std::mt19937 generator(7);
    for (int level : {0, 1, 6, 12}) {
        const std::string stream = libdeflate_single_call(data.substr(0, 20000), level);
        for (int round = 0; round < 300; ++round) {
            std::string damaged = stream;
            const std::size_t at = generator() % damaged.size();
            switch (round % 4) {
                case 0:
                    damaged[at] = static_cast<char>(damaged[at] ^ (1 << generator() % 8));
                    break;
                case 1:
                    damaged[at] = static_cast<char>(generator());
                    break;
                case 2:
                    damaged.resize(at);
                    break;
                default:
                    damaged.insert(at, 1, static_cast<char>(generator()));
                    break;
            }
            EXPECT_EQ(outcome(walker, damaged), outcome(finder, damaged)) << "level " << level << ", round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Deflate, FinalBlockWalkerTest,
                         ::testing::Values(WalkInput{"Empty", ""}, WalkInput{"OneByte", "x"},
                                           WalkInput{"Sheet", sheet_like(300000, 3)},
                                           WalkInput{"Noise", noise(70000, 4)}, WalkInput{"Runs", runs(200000, 5)},
                                           WalkInput{"ExactlyOneStoredBlock", noise(65535, 6)},
                                           WalkInput{"NoiseThenText", noise(40000, 7) + sheet_like(40000, 7)}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// Hand-made streams at the edges of what inflate accepts: codes no stream uses, a distance of
// exactly the bytes made so far and one more, empty stored blocks, a single-code distance set.
TEST(FinalBlockWalker, AgreesWithInflateAtTheEdges) {
    FinalBlockFinder finder;
    FinalBlockWalker walker;
    // Bits given least significant first, as the stream holds them.
    const auto bits = [](std::initializer_list<std::pair<unsigned, unsigned>> fields) {
        std::string bytes;
        unsigned used = 0;
        for (const auto& [value, count] : fields)
            for (unsigned i = 0; i < count; ++i, ++used) {
                if (used % 8 == 0) bytes.push_back('\0');
                if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << used % 8));
            }
        return bytes;
    };
    // A fixed code, written from its first bit.
    const auto code = [](unsigned value, unsigned length) {
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; ++i) reversed |= ((value >> i) & 1) << (length - 1 - i);
        return std::pair{reversed, length};
    };
    const auto literal = [&](unsigned byte) { return byte < 144 ? code(0x30 + byte, 8) : code(0x190 + byte - 144, 9); };
    const auto end = code(0, 7);
    const std::string cases[] = {
        bits({{1, 1}, {1, 2}, end}),                                                 // an empty fixed block
        bits({{1, 1}, {1, 2}, literal('a'), code(1, 7), {0, 5}, end}),               // length 3, distance 1
        bits({{1, 1}, {1, 2}, code(1, 7), {0, 5}, end}),                             // distance past the start
        bits({{1, 1}, {1, 2}, literal('a'), code(1, 7), {1, 5}, end}),               // distance 2 after 1 byte
        bits({{1, 1}, {1, 2}, literal('a'), code(0xC6, 8), end}),                    // symbol 286
        bits({{1, 1}, {1, 2}, literal('a'), code(1, 7), {30, 5}, end}),              // distance code 30
        bits({{1, 1}, {1, 2}, literal(200), literal(255), end}),                     // 9-bit literals
        bits({{0, 1}, {1, 2}, end, {1, 1}, {1, 2}, end}),                            // two blocks
        bits({{0, 1}, {0, 2}, {0, 5}, {0, 16}, {0xFFFF, 16}, {1, 1}, {1, 2}, end}),  // empty stored first
        bits({{1, 1}, {0, 2}, {0, 5}, {0, 16}, {0xFFFF, 16}}),                       // an empty stored block alone
        bits({{1, 1}, {0, 2}, {0, 5}, {0, 16}, {0xFFFE, 16}}),                       // LEN and NLEN disagree
        bits({{1, 1}, {2, 2}, {29, 5}, {0, 5}, {0, 4}}),                             // 286 lengths: too many
        bits({{1, 1}, {3, 2}}),                                                      // block type 3
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(outcome(walker, cases[i]), outcome(finder, cases[i])) << "case " << i;
}

// ---------------------------------------------------------------------------------------------
// Through the zip writer

TEST(ChunkedDeflate, LargePartsWrittenToAnArchiveReadBack) {
    SHEETMERGE_NEEDS_PYTHON();
    testing::TempDir dir;
    const std::string text = sheet_like(3 * chunk + 5, 8);
    const std::string random = noise(2 * chunk + 3, 8);
    const std::string path = dir.file("out.zip");
    {
        files::AtomicFile file(path);
        write_archive(file, {{nullptr, "sheet.xml", text}, {nullptr, "noise.bin", random}});
        file.commit();
    }
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 2u);
    EXPECT_EQ(archive.entries()[0].method, 8);
    EXPECT_EQ(archive.entries()[1].method, 0);  // deflating does not make it smaller
    EXPECT_EQ(archive.inflate(archive.entries()[0]), text);
    EXPECT_EQ(archive.inflate(archive.entries()[1]), random);
    EXPECT_TRUE(testing::python_zipfile_accepts(path));
}

}  // namespace
}  // namespace sheetmerge::workbook
