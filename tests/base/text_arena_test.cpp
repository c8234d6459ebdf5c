#include "text_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sheetmerge {
namespace {

// What is kept never moves: texts that fill blocks, texts of a block of their own, and the arena
// itself moved, read back byte for byte (under AddressSanitizer, any read of freed or foreign
// memory fails).
TEST(TextArenaTest, KeptTextsStayWhereTheyAre) {
    TextArena arena;
    std::vector<std::string> texts;
    std::vector<std::string_view> kept;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t size = i % 500 == 0 ? (std::size_t{3} << 20) : static_cast<std::size_t>(i % 1200);
        texts.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
        kept.push_back(arena.keep(texts.back()));
    }
    EXPECT_TRUE(arena.keep("").empty());
    const TextArena moved = std::move(arena);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(kept[i], texts[i]) << i;
}

}  // namespace
}  // namespace sheetmerge
