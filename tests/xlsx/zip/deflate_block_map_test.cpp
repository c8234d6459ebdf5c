/*
 * Compares block boundaries, pairs of a bit position in a deflate stream and the output offset
 * reached there, from several sources. Generated rows go through one of several encoders, and
 * walk_blocks lists the boundaries of the result. That list is checked by cutting the stream and
 * inflating the front part, and against the boundaries zlib reports. It then serves as the
 * reference for DeflateBlockMap, which answers lookups by index or offset. Damaged, empty and
 * abandoned streams cover the paths where no end is found.
 */
#include "deflate_block_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/deflate_streams.h"

namespace sheetmerge::workbook {
namespace {

using testing::deflate_with;
using testing::Encoder;

// The seed fixes the text, so a failure repeats. The final resize may cut the last row inside a
// tag.
std::string rows(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    for (std::size_t row = 1; text.size() < size; ++row)
        text += "<row r=\"" + std::to_string(row) + "\"><c><v>" + std::to_string(random() % 100000) + "</v></c></row>";
    text.resize(size);
    return text;
}

// The stream's bits before `bit`, then a final empty block of fixed codes.
std::string cut_at(std::string_view stream, std::uint64_t bit) {
    std::string out(stream.substr(0, (bit + 7) / 8));
    // Clears the bits of the next block that share the last kept byte. For bit 13, two bytes are
    // kept and the mask 31 leaves the low 5 bits of the second.
    if (bit % 8) out.back() = static_cast<char>(out.back() & ((1 << (bit % 8)) - 1));
    // The added block takes 10 bits: 3 of header and a 7-bit end-of-block code that is all zeros.
    // For bit 13 this gives 30 / 8 = 3 bytes.
    out.resize((bit + 10 + 7) / 8, '\0');
    // Sets the final flag and the low bit of block type 1; the type's high bit stays zero. For bit
    // 13 these are bits 5 and 6 of the second byte.
    for (unsigned i = 0; i < 2; ++i)
        out[(bit + i) / 8] = static_cast<char>(out[(bit + i) / 8] | (1 << ((bit + i) % 8)));
    return out;
}

class DeflateBlockMapTest : public ::testing::TestWithParam<Encoder> {};

// Every boundary is a place where the stream can be cut to inflate to exactly the bytes before it.
TEST_P(DeflateBlockMapTest, EveryBoundaryCutsTheStreamBetweenBlocks) {
    const std::string data = rows(600000, 1);
    const std::string stream = deflate_with(GetParam(), data);
    const std::vector<BlockBoundary> blocks = walk_blocks(stream);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.front(), BlockBoundary{});
    EXPECT_EQ(blocks.back().offset, data.size());
    // The stream may end inside its last byte, so the end bit is rounded up to whole bytes.
    EXPECT_EQ((blocks.back().bit + 7) / 8, stream.size());
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        ASSERT_GT(blocks[k].bit, blocks[k - 1].bit);
        // Equal offsets are allowed because a block can produce no output, while its header still
        // moves the bit position on.
        ASSERT_GE(blocks[k].offset, blocks[k - 1].offset);
        if (k + 1 == blocks.size()) break;  // the end is no place to go on from
        const std::optional<std::string> prefix =
            testing::zlib_inflate_whole(cut_at(stream, blocks[k].bit), data.size());
        ASSERT_TRUE(prefix.has_value()) << "boundary " << k;
        EXPECT_TRUE(*prefix == std::string_view(data).substr(0, blocks[k].offset)) << "boundary " << k;
    }
}

std::vector<BlockBoundary> as_boundaries(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::vector<BlockBoundary> out;
    for (const auto& [bit, offset] : pairs) out.push_back({bit, offset});
    return out;
}

TEST_P(DeflateBlockMapTest, TheWalkFindsWhatZlibsInflateFinds) {
    // The run of 70000 is longer than the 65535 bytes one stored block can hold, so storing it
    // takes more than one block.
    for (const std::string& data : {rows(900000, 5), std::string(), std::string("a"), std::string(70000, 'z')}) {
        const std::string stream = deflate_with(GetParam(), data);
        EXPECT_EQ(walk_blocks(stream), as_boundaries(testing::zlib_block_boundaries(stream))) << data.size();
    }
}

TEST_P(DeflateBlockMapTest, TheMapOnItsWorkerFindsTheSameBoundaries) {
    const std::string data = rows(1500000, 2);
    const std::string stream = deflate_with(GetParam(), data);
    const std::vector<BlockBoundary> blocks = walk_blocks(stream);
    DeflateBlockMap map(stream);
    // Asked for out of order, from the end first.
    EXPECT_EQ(map.first_from(data.size()), blocks.size() - 1);
    EXPECT_TRUE(map.is_end(blocks.size() - 1));
    EXPECT_EQ(map.first_from(data.size() + 1), DeflateBlockMap::none);
    EXPECT_FALSE(map.boundary(blocks.size()).has_value());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(map.boundary(k), blocks[k]);
        EXPECT_EQ(map.is_end(k), k + 1 == blocks.size());
        // Compares offsets rather than indexes, since boundaries around an empty block share an
        // offset and the lookup may return an earlier one than k.
        EXPECT_EQ(blocks[map.first_from(blocks[k].offset)].offset, blocks[k].offset);
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, DeflateBlockMapTest,
                         ::testing::Values(Encoder::zlib1, Encoder::zlib9, Encoder::zlib_fixed, Encoder::zlib_stored,
                                           Encoder::zlib_flushes, Encoder::libdeflate6, Encoder::chunked),
                         [](const auto& test) { return std::string(testing::encoder_name(test.param)); });

// A stream cut short or spoilt keeps the boundaries of its whole blocks before the fault, and no end.
TEST(DeflateBlockMapFaultTest, AFaultEndsTheWalkWithoutAnEnd) {
    const std::string data = rows(1500000, 3);
    const std::string stream = deflate_with(Encoder::zlib1, data);
    const std::vector<BlockBoundary> whole = walk_blocks(stream);
    // More than four boundaries means boundary 3 is not the end, so there is a block after it to
    // damage.
    ASSERT_GT(whole.size(), 4u);
    std::string spoilt = stream;
    // The changed byte lies beyond boundary 3, so the blocks before it stay intact and boundaries
    // 0 to 3 must survive.
    spoilt[static_cast<std::size_t>(whole[3].bit / 8 + 20)] ^= 0x5a;
    EXPECT_EQ(walk_blocks(spoilt), as_boundaries(testing::zlib_block_boundaries(spoilt)));
    for (const std::string& bad : {stream.substr(0, static_cast<std::size_t>(whole[3].bit / 8 + 100)), spoilt}) {
        const std::vector<BlockBoundary> found = walk_blocks(bad);
        ASSERT_GE(found.size(), 4u);
        ASSERT_LT(found.size(), whole.size());
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(found[k], whole[k]);
        DeflateBlockMap map(bad);
        EXPECT_FALSE(map.is_end(found.size() - 1));
        // Without the end, no boundary found reaches the full output size.
        EXPECT_EQ(map.first_from(data.size()), DeflateBlockMap::none);
    }
    // Bytes of all ones start with block type 3, which deflate reserves, so the walk stops at the
    // first header with just the starting boundary.
    for (const std::string& junk : {std::string(), std::string(100, '\xff')}) {
        EXPECT_EQ(walk_blocks(junk), std::vector<BlockBoundary>{BlockBoundary{}});
        DeflateBlockMap map(junk);
        EXPECT_FALSE(map.is_end(0));
    }
}

// A map asked nothing, or asked and dropped while it walks, stops cleanly.
TEST(DeflateBlockMapFaultTest, DroppedWhileItWalks) {
    const std::string stream = deflate_with(Encoder::zlib9, rows(4000000, 4));
    { DeflateBlockMap unused(stream); }
    DeflateBlockMap map(stream);
    // Boundary 1 must be delivered even though the map was only just made. The map is then
    // destroyed before the stream, which was declared first.
    EXPECT_TRUE(map.boundary(1).has_value());
}

}  // namespace
}  // namespace sheetmerge::workbook
