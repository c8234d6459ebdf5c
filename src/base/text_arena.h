#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace sheetmerge {

// Texts kept where they never move, for views that must outlive the buffer a text was made in:
// each is copied into the current block, a new block started when it does not fit. Blocks are
// large, so a million short texts are a few allocations; a text larger than a block gets one of
// its own. What is kept stays until the arena goes.
class TextArena {
public:
    TextArena() = default;
    TextArena(TextArena&&) noexcept = default;
    TextArena& operator=(TextArena&&) noexcept = default;

    // A copy of `text`, valid as long as the arena. Throws std::bad_alloc.
    std::string_view keep(std::string_view text);
    // Bytes held in blocks, used or not.
    std::size_t capacity() const { return capacity_; }

private:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the room left in the last block of block_size
    std::size_t room_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace sheetmerge
