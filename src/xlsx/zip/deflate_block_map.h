#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace sheetmerge::workbook {

// A place in a raw deflate stream between two blocks: `bit` counts from the start of the stream's
// first byte, `offset` is how many bytes the stream has inflated to there.
struct BlockBoundary {
    std::uint64_t bit = 0;
    std::uint64_t offset = 0;
    friend bool operator==(const BlockBoundary&, const BlockBoundary&) = default;
};

// The boundaries of every block of `stream`, in order: the stream's start (0, 0), the end of each
// block, the last one just past the final block's end-of-block code. The walk stops early, without
// that last one, at the first fault (invalid or cut short): the boundaries before it are still
// those of whole, valid blocks. Deterministic; single-threaded.
std::vector<BlockBoundary> walk_blocks(std::string_view stream);

// A place between two symbols of a block with Huffman codes: where the block's symbols start after
// its header, the place itself, and the block's end-of-block code (its bits in stream order).
struct SymbolCut {
    std::uint64_t header_end = 0;
    BlockBoundary at;
    std::uint32_t end_code = 0;
    unsigned end_code_length = 0;
};

// Decodes the block starting at boundary `begin` of `stream` up to its first symbol boundary at or
// after `offset` (`after`), or its last one at or before it; nothing for a stored block, a fault,
// or no such place before the block's end-of-block code. The block's header followed by its
// symbols from such a place on, or by those up to it and the end-of-block code, is a block that
// inflates to those symbols' bytes. Deterministic.
std::optional<SymbolCut> cut_block(std::string_view stream, BlockBoundary begin, std::uint64_t offset, bool after);

// The same boundaries, found on a worker thread started by the first question and asked for while
// it runs, so that only what is needed is waited for and none of it before it is needed. Thread
// safe; the stream must outlive the map.
class DeflateBlockMap {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    explicit DeflateBlockMap(std::string_view stream);
    ~DeflateBlockMap();  // stops the walk where it is
    DeflateBlockMap(const DeflateBlockMap&) = delete;
    DeflateBlockMap& operator=(const DeflateBlockMap&) = delete;

    // Boundary k, waited for; nothing when the stream has no boundary k.
    std::optional<BlockBoundary> boundary(std::size_t k);
    // The first boundary at or after `offset`, waited for; none when there is none.
    std::size_t first_from(std::uint64_t offset);
    // Whether boundary k (which exists) is the stream's end, after its final block.
    bool is_end(std::size_t k);

private:
    void start_locked();
    void walk();

    std::string_view stream_;
    std::mutex mutex_;
    std::condition_variable found_;
    std::vector<BlockBoundary> boundaries_;
    bool started_ = false;
    bool done_ = false;
    bool complete_ = false;  // the walk reached the end of the final block
    bool stopping_ = false;
    std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace sheetmerge::workbook
