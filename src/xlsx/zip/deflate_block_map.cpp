// Block boundaries of a raw deflate stream, found with zlib's inflate(Z_BLOCK), which stops at each
// one and tells how many bits of the last byte it consumed are still unused. The inflated bytes
// are walked through a small buffer and not kept.
#include "deflate_block_map.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

namespace sheetmerge::workbook {
namespace {

// Bits of z_stream::data_type after inflate(Z_BLOCK).
constexpr int unused_bits_mask = 7;
constexpr int count_overflow = 0x38;  // set only if zlib ever held a whole unused byte
constexpr int in_last_block = 64;
constexpr int at_block_boundary = 128;
constexpr std::size_t discard_size = std::size_t{1} << 18;
constexpr uInt most_input = 1u << 30;  // handed to zlib at a time, as its counts are 32-bit

// Walks `stream` block by block, calling found(boundary, is_end) at each boundary after the start
// until it returns false, the stream ends or a fault stops it.
template <typename Found>
void walk(std::string_view stream, Found&& found) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    const auto discard = std::make_unique_for_overwrite<unsigned char[]>(discard_size);
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
    std::uint64_t given = 0;  // bytes of the stream handed to zlib so far
    std::uint64_t out = 0;
    for (;;) {
        if (z.avail_in == 0 && given < stream.size()) {
            const auto size = static_cast<uInt>(std::min<std::uint64_t>(stream.size() - given, most_input));
            z.next_in = const_cast<unsigned char*>(data + given);  // zlib reads through a non-const pointer
            z.avail_in = size;
            given += size;
        }
        z.next_out = discard.get();
        z.avail_out = static_cast<uInt>(discard_size);
        const int status = inflate(&z, Z_BLOCK);
        out += discard_size - z.avail_out;
        if (status != Z_OK) return;  // the end (reported at the boundary before), a fault, or no progress
        if (!(z.data_type & at_block_boundary)) continue;
        if (z.data_type & count_overflow) return;
        const std::uint64_t consumed = given - z.avail_in;
        const BlockBoundary boundary{consumed * CHAR_BIT - static_cast<unsigned>(z.data_type & unused_bits_mask), out};
        const bool is_end = (z.data_type & in_last_block) != 0;
        if (!found(boundary, is_end) || is_end) return;
    }
}

}  // namespace

std::vector<BlockBoundary> walk_blocks(std::string_view stream) {
    std::vector<BlockBoundary> boundaries{BlockBoundary{}};
    walk(stream, [&](const BlockBoundary& boundary, bool) {
        boundaries.push_back(boundary);
        return true;
    });
    return boundaries;
}

DeflateBlockMap::DeflateBlockMap(std::string_view stream) : stream_(stream) { boundaries_.push_back({}); }

DeflateBlockMap::~DeflateBlockMap() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    worker_ = std::jthread();  // joins it
}

// Without a thread to be had, the walk runs on the asking thread, to its end.
void DeflateBlockMap::start_locked() {
    if (started_) return;
    started_ = true;
    try {
        worker_ = std::jthread([this] { walk(); });
    } catch (const std::system_error&) {
        mutex_.unlock();
        walk();
        mutex_.lock();
    }
}

void DeflateBlockMap::walk() {
    std::vector<BlockBoundary> batch;
    bool ended = false;
    const auto publish = [&](bool last) {
        std::lock_guard lock(mutex_);
        boundaries_.insert(boundaries_.end(), batch.begin(), batch.end());
        batch.clear();
        if (last) {
            done_ = true;
            complete_ = ended;
        }
        found_.notify_all();
        return !stopping_;
    };
    sheetmerge::workbook::walk(stream_, [&](const BlockBoundary& boundary, bool is_end) {
        batch.push_back(boundary);
        ended = is_end;
        return batch.size() < 64 || publish(false);
    });
    publish(true);
}

std::optional<BlockBoundary> DeflateBlockMap::boundary(std::size_t k) {
    std::unique_lock lock(mutex_);
    if (k < boundaries_.size()) return boundaries_[k];
    start_locked();
    found_.wait(lock, [&] { return k < boundaries_.size() || done_; });
    if (k < boundaries_.size()) return boundaries_[k];
    return std::nullopt;
}

std::size_t DeflateBlockMap::first_from(std::uint64_t offset) {
    std::unique_lock lock(mutex_);
    if (boundaries_.back().offset < offset && !done_) {
        start_locked();
        found_.wait(lock, [&] { return boundaries_.back().offset >= offset || done_; });
    }
    const auto found = std::lower_bound(boundaries_.begin(), boundaries_.end(), offset,
                                        [](const BlockBoundary& b, std::uint64_t o) { return b.offset < o; });
    return found == boundaries_.end() ? none : static_cast<std::size_t>(found - boundaries_.begin());
}

bool DeflateBlockMap::is_end(std::size_t k) {
    std::unique_lock lock(mutex_);
    if (k + 1 < boundaries_.size()) return false;
    start_locked();
    found_.wait(lock, [&] { return k + 1 < boundaries_.size() || done_; });
    return k + 1 == boundaries_.size() && complete_;
}

}  // namespace sheetmerge::workbook
