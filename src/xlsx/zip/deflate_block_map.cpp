// Block boundaries of a raw deflate stream, and places between the symbols of one block, found by
// a walker of our own: it decodes each block's Huffman codes and adds up the lengths of its
// literals and matches, without making the bytes they stand for, which is several times faster
// than inflating them (zlib's inflate with Z_BLOCK stops at each boundary too, but only after
// writing every byte). Written by hand because no packaged library decodes a deflate stream without
// writing its output, nor says where its symbols lie. It checks what inflate checks that bears on
// where blocks end (code sets, symbols, stored lengths, distances before the start, the end of the
// input), so a stream zlib refuses stops the walk at the same block or before it.
#include "deflate_block_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace sheetmerge::workbook {
namespace {

constexpr unsigned max_bits = 15;
constexpr unsigned table_bits = 11;  // codes up to this long are looked up at once
constexpr unsigned long_code = 0xFFFF;

// Reads bits least significant first, with zeros past the end up to a bound (a walk that gets there
// has run out of input).
class Bits {
public:
    Bits(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // At least 56 bits held, unless the input ran out long ago.
    void refill() {
        if (std::endian::native == std::endian::little && at_ + 8 <= size_) {
            std::uint64_t word;
            std::memcpy(&word, data_ + at_, 8);
            held_ |= word << count_;
            at_ += (63 - count_) / 8;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            if (at_ < size_) held_ |= std::uint64_t{data_[at_]} << count_;
            ++at_;
            count_ += 8;
        }
    }
    std::uint64_t peek() const { return held_; }
    void drop(unsigned n) {
        held_ >>= n;
        count_ -= n;
    }
    unsigned take(unsigned n) {
        const auto value = static_cast<unsigned>(held_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return value;
    }
    std::uint64_t position() const { return std::uint64_t{at_} * 8 - count_; }
    bool overrun() const { return position() > std::uint64_t{size_} * 8; }
    // To the next byte boundary; gives the byte offset there.
    std::size_t align() {
        drop(count_ % 8);
        return static_cast<std::size_t>(position() / 8);
    }
    // Skips to byte `offset`, which the walk has checked lies within the input.
    void seek(std::size_t offset) {
        at_ = offset;
        held_ = 0;
        count_ = 0;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t held_ = 0;
    unsigned count_ = 0;
};

// A canonical Huffman code: a table for codes up to table_bits long (symbol, length; reversed code
// as the index), the rest decoded bit by bit from the counts.
struct Code {
    std::array<std::uint32_t, 1u << table_bits> table{};  // symbol << 8 | length; long_code << 8 for longer
    std::array<std::uint16_t, max_bits + 1> count{};
    std::array<std::uint16_t, 320> sorted{};  // symbols by code
    std::uint32_t end_code = 0;               // symbol 256's code in stream order, and its length
    unsigned end_code_length = 0;

    enum class Gaps { none, single, any };  // the incomplete sets allowed: none, a single one-bit code, any

    // Builds the code; false for a set zlib refuses: oversubscribed, or incomplete beyond `gaps`.
    bool build(const std::uint8_t* lengths, unsigned n, Gaps gaps) {
        count.fill(0);
        for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        unsigned longest = 0;
        for (unsigned len = 1; len <= max_bits; ++len) {
            left = left * 2 - count[len];
            if (left < 0) return false;
            if (count[len]) longest = len;
        }
        if (left > 0 && gaps != Gaps::any && !(gaps == Gaps::single && longest <= 1)) return false;
        std::array<std::uint16_t, max_bits + 2> offsets{};
        for (unsigned len = 1; len <= max_bits; ++len) offsets[len + 1] = offsets[len] + count[len];
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s]) sorted[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
        table.fill(long_code << 8);
        unsigned code = 0, index = 0;
        for (unsigned len = 1; len <= max_bits; ++len, code <<= 1) {
            for (unsigned i = 0; i < count[len]; ++i, ++code, ++index) {
                const unsigned reversed = reverse(code, len);
                if (sorted[index] == 256) {
                    end_code = reversed;
                    end_code_length = len;
                }
                if (len > table_bits) continue;
                for (unsigned fill = reversed; fill < table.size(); fill += 1u << len)
                    table[fill] = std::uint32_t{sorted[index]} << 8 | len;
            }
        }
        return true;
    }

    static unsigned reverse(unsigned code, unsigned len) {
        unsigned r = 0;
        for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
        return r;
    }

    // The next symbol; bits must hold at least max_bits. -1 for bits that are no code.
    int decode(Bits& bits) const {
        const std::uint32_t entry = table[bits.peek() & ((1u << table_bits) - 1)];
        if ((entry >> 8) != long_code) {
            bits.drop(entry & 0xFF);
            return static_cast<int>(entry >> 8);
        }
        // Bit by bit, as the code is canonical: first code and index of each length.
        int code = 0, first = 0, index = 0;
        const std::uint64_t held = bits.peek();
        for (unsigned len = 1; len <= max_bits; ++len) {
            code |= static_cast<int>((held >> (len - 1)) & 1u);
            const int n = count[len];
            if (code - first < n) {
                bits.drop(len);
                return sorted[static_cast<std::size_t>(index + code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The codes of one block, reused from block to block.
struct BlockCodes {
    Code literals;
    Code distances;
    Code lengths;

    void fixed() {
        std::uint8_t l[288 + 30];
        std::fill(l, l + 144, std::uint8_t{8});
        std::fill(l + 144, l + 256, std::uint8_t{9});
        std::fill(l + 256, l + 280, std::uint8_t{7});
        std::fill(l + 280, l + 288, std::uint8_t{8});
        std::fill(l + 288, l + 318, std::uint8_t{5});
        literals.build(l, 288, Code::Gaps::none);
        distances.build(l + 288, 30, Code::Gaps::any);  // 30 of the 32 five-bit codes
    }

    bool dynamic(Bits& bits) {
        bits.refill();
        const unsigned literal_count = bits.take(5) + 257;
        const unsigned distance_count = bits.take(5) + 1;
        const unsigned length_count = bits.take(4) + 4;
        if (literal_count > 286 || distance_count > 30) return false;
        std::uint8_t l[320] = {};
        for (unsigned i = 0; i < length_count; ++i) {
            if (i % 16 == 0) bits.refill();
            l[code_length_order[i]] = static_cast<std::uint8_t>(bits.take(3));
        }
        if (!lengths.build(l, 19, Code::Gaps::none)) return false;
        std::uint8_t all[320] = {};
        const unsigned total = literal_count + distance_count;
        for (unsigned i = 0; i < total;) {
            bits.refill();
            const int symbol = lengths.decode(bits);
            if (symbol < 0) return false;
            if (symbol < 16) {
                all[i++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            unsigned repeat = 0;
            std::uint8_t value = 0;
            if (symbol == 16) {
                if (i == 0) return false;
                value = all[i - 1];
                repeat = 3 + bits.take(2);
            } else if (symbol == 17) {
                repeat = 3 + bits.take(3);
            } else {
                repeat = 11 + bits.take(7);
            }
            if (i + repeat > total) return false;
            std::fill(all + i, all + i + repeat, value);
            i += repeat;
        }
        if (all[256] == 0) return false;  // no end-of-block code
        return literals.build(all, literal_count, Code::Gaps::single) &&
               distances.build(all + literal_count, distance_count, Code::Gaps::single);
    }
};

// Decodes the symbols of a block with Huffman codes from where `bits` is, calling at(bit, offset)
// at each symbol boundary before the end-of-block code until it returns false; `out` counts the
// inflated bytes. False for a fault.
template <typename At>
bool walk_symbols(Bits& bits, const BlockCodes& use, std::uint64_t& out, At&& at) {
    for (;;) {
        bits.refill();
        if (bits.overrun()) return false;
        if (!at(bits.position(), out)) return true;
        const int symbol = use.literals.decode(bits);
        if (symbol < 256) {
            if (symbol < 0) return false;
            ++out;
            continue;
        }
        if (symbol == 256) return !bits.overrun();
        const unsigned l = static_cast<unsigned>(symbol - 257);
        if (l >= 29) return false;
        const unsigned length = length_base[l] + bits.take(length_extra[l]);
        const int d = use.distances.decode(bits);
        if (d < 0 || d >= 30) return false;
        const std::uint64_t distance = distance_base[d] + bits.take(distance_extra[d]);
        if (distance > out) return false;
        out += length;
    }
}

// Walks `stream` block by block, calling found(boundary, is_end) at each boundary after the start
// until it returns false, the stream ends or a fault stops it.
template <typename Found>
void walk(std::string_view stream, Found&& found) {
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
    Bits bits(data, stream.size());
    auto codes = std::make_unique<BlockCodes>();
    auto fixed = std::make_unique<BlockCodes>();
    fixed->fixed();
    std::uint64_t out = 0;
    for (;;) {
        bits.refill();
        const bool last = bits.take(1) != 0;
        const unsigned type = bits.take(2);
        if (type == 0) {
            const std::size_t at = bits.align();
            if (at + 4 > stream.size()) return;
            const unsigned length = data[at] | data[at + 1] << 8;
            const unsigned complement = data[at + 2] | data[at + 3] << 8;
            if ((length ^ 0xFFFF) != complement || at + 4 + length > stream.size()) return;
            bits.seek(at + 4 + length);
            out += length;
        } else {
            if (type == 3) return;
            const BlockCodes* use = fixed.get();
            if (type == 2) {
                if (!codes->dynamic(bits) || bits.overrun()) return;
                use = codes.get();
            }
            for (;;) {
                bits.refill();
                if (bits.overrun()) return;
                const int symbol = use->literals.decode(bits);
                if (symbol < 256) {
                    if (symbol < 0) return;
                    ++out;
                    continue;
                }
                if (symbol == 256) break;
                const unsigned l = static_cast<unsigned>(symbol - 257);
                if (l >= 29) return;
                const unsigned length = length_base[l] + bits.take(length_extra[l]);
                const int d = use->distances.decode(bits);
                if (d < 0 || d >= 30) return;
                const std::uint64_t distance = distance_base[d] + bits.take(distance_extra[d]);
                if (distance > out) return;
                out += length;
            }
            if (bits.overrun()) return;
        }
        const BlockBoundary boundary{bits.position(), out};
        if (!found(boundary, last) || last) return;
    }
}

}  // namespace

std::optional<SymbolCut> cut_block(std::string_view stream, BlockBoundary begin, std::uint64_t offset, bool after) {
    if (begin.bit / 8 >= stream.size()) return std::nullopt;
    Bits bits(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    bits.seek(static_cast<std::size_t>(begin.bit / 8));
    bits.refill();
    bits.drop(static_cast<unsigned>(begin.bit % 8));
    bits.take(1);
    const unsigned type = bits.take(2);
    if (type == 0 || type == 3) return std::nullopt;
    auto codes = std::make_unique<BlockCodes>();
    if (type == 1)
        codes->fixed();
    else if (!codes->dynamic(bits) || bits.overrun())
        return std::nullopt;
    SymbolCut cut;
    cut.header_end = bits.position();
    cut.end_code = codes->literals.end_code;
    cut.end_code_length = codes->literals.end_code_length;
    std::uint64_t out = begin.offset;
    bool found = false;
    const bool whole = walk_symbols(bits, *codes, out, [&](std::uint64_t bit, std::uint64_t at) {
        if (after ? at < offset : at > offset) return after;
        cut.at = {bit, at};
        found = true;
        return !after;  // the first at or after it; the last at or before it
    });
    if (!whole || !found) return std::nullopt;
    return cut;
}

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
    try {
        sheetmerge::workbook::walk(stream_, [&](const BlockBoundary& boundary, bool is_end) {
            batch.push_back(boundary);
            ended = is_end;
            return batch.size() < 8 || publish(false);
        });
        publish(true);
    } catch (const std::bad_alloc&) {
        // Out of memory: the walk stops there; what was found holds, the rest is deflated afresh.
        std::lock_guard lock(mutex_);
        done_ = true;
        complete_ = false;
        found_.notify_all();
    }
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
