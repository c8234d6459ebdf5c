#include "text_arena.h"

#include <cstring>

namespace sheetmerge {

std::string_view TextArena::keep(std::string_view text) {
    if (text.empty()) return std::string_view();
    if (text.size() > room_) {
        // A large text gets a block of its own, and the current block keeps its room.
        const bool own = text.size() > block_size / 4;
        const std::size_t size = own ? text.size() : block_size;
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
        capacity_ += size;
        if (own) {
            std::memcpy(blocks_.back().get(), text.data(), text.size());
            return std::string_view(blocks_.back().get(), text.size());
        }
        free_ = blocks_.back().get();
        room_ = size;
    }
    std::memcpy(free_, text.data(), text.size());
    const std::string_view kept(free_, text.size());
    free_ += text.size();
    room_ -= text.size();
    return kept;
}

}  // namespace sheetmerge
