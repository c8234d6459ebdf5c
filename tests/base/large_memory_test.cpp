#include "large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sheetmerge {
namespace {

bool huge_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % huge_page_size == 0; }

// Sizes on both sides of where blocks become huge-page aligned. Every byte of each block is
// written: the sanitizer build reports a block smaller than asked for, and one freed with another
// size or alignment than it was allocated with.
TEST(LargeMemory, BlocksHoldTheirSizeAndLargeOnesAreAlignedToAHugePage) {
    const std::size_t sizes[] = {
        0, 1, 4096, huge_page_size - 1, huge_page_size, huge_page_size + 1, 3 * huge_page_size + 5};
    for (const std::size_t size : sizes) {
        void* block = allocate_large(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_TRUE(size < huge_page_size || huge_aligned(block)) << size;
        std::memset(block, 0x5a, size);
        free_large(block, size);
    }
}

TEST(LargeMemory, AHintOnAnyRangeChangesNoByte) {
    // Unaligned, shorter than a huge page, empty: the hint may only ever change speed.
    std::vector<char> bytes(3 * huge_page_size, 'x');
    hint_huge_pages(bytes.data() + 1, bytes.size() - 1);
    hint_huge_pages(bytes.data(), 100);
    hint_huge_pages(bytes.data(), 0);
    hint_huge_pages(nullptr, 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(bytes.size(), 'x'));
}

TEST(LargeMemory, AContainerGrowingAcrossTheHugePageSizeKeepsItsElements) {
    std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> numbers;
    const std::size_t count = 2 * huge_page_size / sizeof(std::uint64_t) + 3;
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(i * 7);
    EXPECT_TRUE(huge_aligned(numbers.data()));
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(numbers[i], i * 7) << i;

    LargeString text;
    std::string expected;
    for (std::size_t i = 0; text.size() < huge_page_size + 10; ++i) {
        const std::string piece = std::to_string(i) + ",";
        text += piece;
        expected += piece;
    }
    EXPECT_EQ(std::string_view(text), expected);
}

TEST(ByteBuffer, MovesAndShrinksWithoutTouchingItsBytes) {
    ByteBuffer buffer = ByteBuffer::copy_of("abcdef");
    EXPECT_EQ(buffer.view(), "abcdef");
    buffer.shrink_to(3);
    EXPECT_EQ(buffer.view(), "abc");
    buffer.shrink_to(10);  // never grows
    EXPECT_EQ(buffer.view(), "abc");

    ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.view(), "abc");
    EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty

    ByteBuffer large(huge_page_size + 1);
    EXPECT_TRUE(huge_aligned(large.data()));
    std::memset(large.data(), 'y', large.size());
    moved = std::move(large);  // the small block goes back as it came
    EXPECT_EQ(moved.size(), huge_page_size + 1);
    EXPECT_EQ(moved.view().back(), 'y');

    EXPECT_TRUE(ByteBuffer::copy_of("").empty());
    EXPECT_NE(ByteBuffer(0).data(), nullptr);  // a sized buffer always has a block to write to
}

}  // namespace
}  // namespace sheetmerge
