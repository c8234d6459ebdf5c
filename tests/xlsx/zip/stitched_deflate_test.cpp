#include "stitched_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "deflate_block_map.h"
#include "support/deflate_streams.h"

namespace sheetmerge::workbook {
namespace {

using testing::deflate_with;
using testing::Encoder;
using testing::encoder_name;

constexpr std::uint64_t window = StitchedDeflate::window;

using testing::sheet_like;

// An edit script: the original's bytes [from, to) kept, or `text` written in their place.
struct Edit {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string text;  // written when from == to
};

// Keeps `original` whole but for the replaced stretches [at, at + removed) -> text, in order.
struct Replace {
    std::uint64_t at;
    std::uint64_t removed;
    std::string text;
};
std::vector<Edit> script_of(std::uint64_t size, std::vector<Replace> replaces) {
    std::sort(replaces.begin(), replaces.end(), [](const Replace& a, const Replace& b) { return a.at < b.at; });
    std::vector<Edit> script;
    std::uint64_t kept = 0;
    for (const Replace& r : replaces) {
        const std::uint64_t at = std::clamp(r.at, kept, size);
        if (at > kept) script.push_back({kept, at, {}});
        script.push_back({0, 0, r.text});
        kept = std::min(size, at + r.removed);
    }
    if (kept < size) script.push_back({kept, size, {}});
    return script;
}

struct Stitched {
    ChunkedDeflate deflated;
    std::string expected;
    std::uint64_t reused = 0;
};

Stitched stitch(std::string_view original_data, std::string_view original_stream, const std::vector<Edit>& script,
                unsigned threads = 4) {
    Stitched result;
    StitchedDeflate stream(original_stream, 6, threads);
    for (const Edit& edit : script) {
        if (edit.from == edit.to) {
            stream.write(edit.text);
            result.expected += edit.text;
            continue;
        }
        // Unchanged bytes come in pieces of uneven sizes, as the splice hands them on.
        for (std::uint64_t at = edit.from, turn = 0; at < edit.to; ++turn) {
            const std::uint64_t size = std::min<std::uint64_t>(edit.to - at, turn % 3 == 0   ? 1
                                                                             : turn % 3 == 1 ? 70001
                                                                                             : 3 << 20);
            stream.write_unchanged(original_data.substr(at, size), at);
            at += size;
        }
        result.expected.append(original_data.substr(edit.from, edit.to - edit.from));
    }
    EXPECT_EQ(stream.input_size(), result.expected.size());
    result.deflated = stream.finish();
    result.reused = stream.reused_input();
    return result;
}

std::uint32_t crc_of(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

// The stream inflates to what was written, and every chunk on its own to its bytes, as the save's
// check reads it (a chunk but the last followed by a final empty block).
void expect_inflates(const Stitched& s) {
    const ChunkedDeflate& d = s.deflated;
    const std::string_view bytes(d.bytes.get(), d.size);
    const std::optional<std::string> whole = testing::zlib_inflate_whole(bytes, s.expected.size());
    ASSERT_TRUE(whole.has_value()) << "not one whole deflate stream";
    EXPECT_TRUE(*whole == s.expected) << "inflates to other bytes";
    EXPECT_EQ(d.crc32, crc_of(s.expected));
    std::uint64_t at = 0, inflated = 0;
    for (std::size_t k = 0; k < d.chunks.size(); ++k) {
        const DeflatedChunk& chunk = d.chunks[k];
        std::string alone(bytes.substr(at, chunk.compressed_size));
        if (k + 1 < d.chunks.size()) alone += std::string("\x03\x00", 2);
        const std::optional<std::string> part = testing::zlib_inflate_whole(alone, chunk.input_size);
        ASSERT_TRUE(part.has_value()) << "chunk " << k << " does not inflate on its own";
        EXPECT_EQ(part->size(), chunk.input_size) << "chunk " << k;
        EXPECT_TRUE(*part == std::string_view(s.expected).substr(inflated, chunk.input_size)) << "chunk " << k;
        EXPECT_EQ(chunk.crc32, crc_of(*part)) << "chunk " << k;
        at += chunk.compressed_size;
        inflated += chunk.input_size;
    }
    EXPECT_EQ(at, d.size);
    EXPECT_EQ(inflated, s.expected.size());
}

std::string_view view(const ChunkedDeflate& d) { return {d.bytes.get(), d.size}; }

// ---------------------------------------------------------------------------------------------
// Edit patterns over originals from every encoder

constexpr std::size_t original_size = (5 << 20) / 2;

enum class Pattern { none, at_start, at_end, at_block_boundaries, every_block, sparse, dense, cut_and_grown };

const char* pattern_name(Pattern p) {
    switch (p) {
        case Pattern::none:
            return "None";
        case Pattern::at_start:
            return "AtStart";
        case Pattern::at_end:
            return "AtEnd";
        case Pattern::at_block_boundaries:
            return "AtBlockBoundaries";
        case Pattern::every_block:
            return "EveryBlock";
        case Pattern::sparse:
            return "Sparse";
        case Pattern::dense:
            return "Dense";
        case Pattern::cut_and_grown:
            return "CutAndGrown";
    }
    return "?";
}

std::vector<Replace> replaces_for(Pattern pattern, const std::vector<BlockBoundary>& blocks, std::uint64_t size,
                                  unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<Replace> out;
    switch (pattern) {
        case Pattern::none:
            break;
        case Pattern::at_start:
            out.push_back({0, 150, "<row r=\"1\"><c><v>changed</v></c></row>"});
            break;
        case Pattern::at_end:
            out.push_back({size - 120, 120, "<c><v>end</v></c>"});
            break;
        case Pattern::at_block_boundaries:
            // Just before, at and just after block boundaries, one byte and more replaced.
            for (std::size_t k = 1; k + 1 < blocks.size(); k += 3) {
                const std::uint64_t at = blocks[k].offset;
                const int side = static_cast<int>(k / 3 % 3) - 1;
                if (at < 2) continue;
                out.push_back({at + side, k % 2 ? 1u : 40u, k % 2 ? "x" : ""});
            }
            break;
        case Pattern::every_block:
            for (std::size_t k = 0; k + 1 < blocks.size(); ++k)
                if (blocks[k + 1].offset > blocks[k].offset)
                    out.push_back({blocks[k].offset + (blocks[k + 1].offset - blocks[k].offset) / 2, 7, "<v>1</v>"});
            break;
        case Pattern::sparse:
            for (int i = 0; i < 12; ++i) out.push_back({random() % size, random() % 300, "<c r=\"Z9\"><v>42</v></c>"});
            break;
        case Pattern::dense:
            for (std::uint64_t at = 100; at < size; at += 100 + random() % 20000) out.push_back({at, 10, "<v>2</v>"});
            break;
        case Pattern::cut_and_grown:
            // Long stretches removed and long ones inserted, so what is kept moves both ways.
            out.push_back({size / 5, 200000, ""});
            out.push_back({size / 2, 0, sheet_like(300000, 99)});
            out.push_back({size * 4 / 5, 5, std::string(50000, 'q')});
            break;
    }
    return out;
}

struct Case {
    Encoder encoder;
    Pattern pattern;
};

class StitchedDeflatePatternTest : public ::testing::TestWithParam<Case> {};

TEST_P(StitchedDeflatePatternTest, InflatesToTheEditedBytes) {
    const auto [encoder, pattern] = GetParam();
    const std::string data = sheet_like(original_size, 7);
    const std::string stream = deflate_with(encoder, data);
    const std::vector<BlockBoundary> blocks = walk_blocks(stream);
    ASSERT_EQ(blocks.back().offset, data.size());
    const Stitched s = stitch(data, stream, script_of(data.size(), replaces_for(pattern, blocks, data.size(), 11)));
    expect_inflates(s);
    if (pattern == Pattern::none || pattern == Pattern::at_end || pattern == Pattern::at_start) {
        // All but about a window and a block or two at each change and at each restart of a long run.
        EXPECT_GT(s.reused, data.size() / 2) << "little of the original was reused";
    }
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Encoder e : {Encoder::zlib1, Encoder::zlib6, Encoder::zlib9, Encoder::zlib_fixed, Encoder::zlib_stored,
                      Encoder::zlib_flushes, Encoder::libdeflate1, Encoder::libdeflate6, Encoder::chunked})
        for (Pattern p : {Pattern::none, Pattern::at_start, Pattern::at_end, Pattern::at_block_boundaries,
                          Pattern::every_block, Pattern::sparse, Pattern::dense, Pattern::cut_and_grown})
            cases.push_back({e, p});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EncodersAndEdits, StitchedDeflatePatternTest, ::testing::ValuesIn(all_cases()),
                         [](const auto& test) {
                             return std::string(encoder_name(test.param.encoder)) + pattern_name(test.param.pattern);
                         });

// ---------------------------------------------------------------------------------------------
// What is reused, and the bytes when nothing is

TEST(StitchedDeflateTest, NothingReusableGivesTheBytesOfTheChunkedDeflate) {
    const std::string data = sheet_like(3 << 20, 3);
    const std::string stream = deflate_with(Encoder::zlib6, data);
    // Every stretch kept is shorter than the window, so no block can be carried over, and the first,
    // which needs none, is too short a run to be worth one.
    std::vector<Replace> replaces;
    for (std::uint64_t at = 20000; at < data.size(); at += window - 100) replaces.push_back({at, 3, "<v>0</v>"});
    const Stitched s = stitch(data, stream, script_of(data.size(), replaces));
    EXPECT_EQ(s.reused, 0u);
    const ChunkedDeflate today = deflate_in_chunks(s.expected, 6, 4);
    EXPECT_TRUE(view(s.deflated) == view(today));
    EXPECT_EQ(s.deflated.crc32, today.crc32);
    ASSERT_EQ(s.deflated.chunks.size(), today.chunks.size());
    for (std::size_t k = 0; k < today.chunks.size(); ++k) {
        EXPECT_EQ(s.deflated.chunks[k].compressed_size, today.chunks[k].compressed_size);
        EXPECT_EQ(s.deflated.chunks[k].input_size, today.chunks[k].input_size);
    }
}

TEST(StitchedDeflateTest, AnOriginalThatIsNotDeflateIsDeflatedAfresh) {
    const std::string data = sheet_like(2 << 20, 4);
    for (const std::string& stream : {std::string(), std::string(1000, '\xff'), std::string(70000, '\0')}) {
        const Stitched s = stitch(data, stream, script_of(data.size(), {{data.size() / 2, 10, "<v>9</v>"}}));
        expect_inflates(s);
        EXPECT_EQ(s.reused, 0u);
        EXPECT_TRUE(view(s.deflated) == view(deflate_in_chunks(s.expected, 6, 2)));
    }
}

// An original cut short: the blocks before the cut are whole and reused, the rest is fresh.
TEST(StitchedDeflateTest, AnOriginalCutShortReusesItsWholeBlocks) {
    const std::string data = sheet_like(2 << 20, 4);
    const std::string stream = deflate_with(Encoder::zlib1, data);
    const std::string cut = stream.substr(0, stream.size() / 2);
    const Stitched s = stitch(data, cut, script_of(data.size(), {{data.size() * 3 / 4, 10, "<v>9</v>"}}));
    expect_inflates(s);
    EXPECT_GT(s.reused, 0u);
    EXPECT_LT(s.reused, data.size() * 3 / 4);
}

TEST(StitchedDeflateTest, SameBytesWhateverTheThreadCount) {
    const std::string data = sheet_like(4 << 20, 5);
    const std::string stream = deflate_with(Encoder::zlib6, data);
    std::vector<Replace> replaces;
    std::mt19937 random(8);
    for (int i = 0; i < 6; ++i) replaces.push_back({random() % data.size(), random() % 500, "<c><v>7</v></c>"});
    // Dense around the middle, sparse elsewhere: fresh chunks of all sizes between the runs.
    for (std::uint64_t at = data.size() / 2; at < data.size() / 2 + (2 << 20); at += 3000)
        replaces.push_back({at, 2, "ab"});
    const std::vector<Edit> script = script_of(data.size(), replaces);
    const Stitched one = stitch(data, stream, script, 1);
    expect_inflates(one);
    EXPECT_GT(one.reused, 0u);
    for (unsigned threads : {2u, 3u, 16u}) {
        const Stitched many = stitch(data, stream, script, threads);
        EXPECT_TRUE(view(many.deflated) == view(one.deflated)) << threads << " threads";
        EXPECT_EQ(many.deflated.chunks.size(), one.deflated.chunks.size()) << threads << " threads";
    }
}

TEST(StitchedDeflateTest, ALongRunStartsOverSoThatChunksStaySmall) {
    const std::string data = sheet_like(20 << 20, 6);
    const std::string stream = deflate_with(Encoder::libdeflate6, data);
    const Stitched s = stitch(data, stream, script_of(data.size(), {}));
    expect_inflates(s);
    EXPECT_GT(s.reused, data.size() / 2);
    ASSERT_GT(s.deflated.chunks.size(), 2u);
    for (const DeflatedChunk& chunk : s.deflated.chunks)
        EXPECT_LE(chunk.input_size, StitchedDeflate::default_longest_run + (2 << 20));
}

TEST(StitchedDeflateTest, AStretchShorterThanItsWindowReusesNothingButFromTheStart) {
    const std::string data = sheet_like(3 << 20, 9);
    const std::string stream = deflate_with(Encoder::zlib1, data);
    const std::vector<BlockBoundary> blocks = walk_blocks(stream);
    ASSERT_GT(blocks.size(), 4u);
    // Kept from the start to just past the end of the first block: that block alone is reused.
    const std::uint64_t end = blocks[1].offset;
    const Stitched s = stitch(data, stream, {{0, end + 10, {}}, {0, 0, "<x/>"}, {end + 20, end + 20 + window, {}}});
    expect_inflates(s);
    EXPECT_EQ(s.reused, end);
}

// Changes far apart in an original of any block size: of each stretch between them only about a
// window is deflated afresh, since runs start and end between the symbols of a block (and a stretch
// inside one block reuses the symbols between its window and its end).
class StitchedDeflateShareTest : public ::testing::TestWithParam<Encoder> {};

TEST_P(StitchedDeflateShareTest, ReusesAllButAboutAWindowOfEachStretch) {
    const std::string data = sheet_like(6 << 20, 12);
    const std::string stream = deflate_with(GetParam(), data);
    std::vector<Replace> replaces;
    for (std::uint64_t at = 300000; at < data.size(); at += 600000) replaces.push_back({at, 40, "<c><v>3</v></c>"});
    const Stitched s = stitch(data, stream, script_of(data.size(), replaces));
    expect_inflates(s);
    EXPECT_GT(s.reused, data.size() * 90 / 100) << "of " << walk_blocks(stream).size() - 1 << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Encoders, StitchedDeflateShareTest,
                         ::testing::Values(Encoder::zlib1, Encoder::zlib9, Encoder::zlib_fixed, Encoder::libdeflate1,
                                           Encoder::libdeflate6, Encoder::chunked),
                         [](const auto& test) { return std::string(encoder_name(test.param)); });

TEST(StitchedDeflateTest, EmptyAndFreshOnly) {
    const std::string data = sheet_like(2 << 20, 10);
    const std::string stream = deflate_with(Encoder::zlib6, data);
    for (const std::vector<Edit>& script :
         {std::vector<Edit>{}, std::vector<Edit>{{0, 0, "abc"}}, std::vector<Edit>{{0, 0, sheet_like(3 << 20, 2)}}}) {
        const Stitched s = stitch(data, stream, script);
        expect_inflates(s);
        EXPECT_EQ(s.reused, 0u);
        EXPECT_TRUE(view(s.deflated) == view(deflate_in_chunks(s.expected, 6, 3)));
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
