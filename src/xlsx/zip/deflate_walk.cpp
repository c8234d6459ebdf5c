// Finding the final block of a raw deflate stream by decoding its Huffman codes without writing
// what they stand for: only the count of bytes they would make is kept, to check every distance.
// It accepts exactly the streams zlib's inflate accepts as one whole stream (the same limits on
// symbol counts, code sets and distances) and reports the same bits as FinalBlockFinder, at a
// fraction of its cost: nothing is copied, no window is kept, and a literal takes the same
// straight path as a match (with a distance of nothing), so the walk does not branch on which
// comes next.

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "deflate_continuation.h"
#include "error.h"

namespace sheetmerge::workbook {
namespace {

[[noreturn]] void throw_invalid(const char* what) {
    throw Error(std::string("internal error: a deflated chunk cannot be joined: ") + what);
}

constexpr unsigned max_code_length = 15;
constexpr unsigned primary_bits = 10;
constexpr unsigned secondary_bits = max_code_length - primary_bits;

// A decoding table entry:
// - bits 0-4: the code's length (0 in the entry of a distance of nothing),
// - bit 5: the entry points to a secondary table, at the offset in bits 12-31,
// - bit 6: a length symbol, which a distance follows,
// - bit 7: no plain symbol: the end of the block (value 1), else a bit pattern that is no code or
//   a symbol that stands for nothing (value 0),
// - bits 8-11: the extra bits after the code,
// - bits 12-31: the value the extra bits are added to (a literal makes 1 byte), or the symbol of a
//   code length code.
constexpr std::uint32_t length_mask = 31;
constexpr std::uint32_t points_on = 1u << 5;
constexpr std::uint32_t is_length = 1u << 6;
constexpr std::uint32_t is_special = 1u << 7;
constexpr unsigned extra_shift = 8;
constexpr unsigned value_shift = 12;
constexpr std::uint32_t no_code = is_special;
constexpr std::uint32_t end_of_block_entry = is_special | (1u << value_shift);

constexpr std::uint32_t payload(std::uint32_t value, unsigned extra, std::uint32_t flags = 0) {
    return value << value_shift | extra << extra_shift | flags;
}

unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
    return reversed;
}

// A table for codes of at most 15 bits: the first 10 bits read pick a primary entry; longer codes
// go on in a secondary table of 32 entries for their first 10 bits.
class HuffmanTable {
public:
    enum class Kind { code_lengths, literals, distances };

    // Builds the table for `count` code lengths, symbol s standing for payloads[s]. Throws as zlib
    // refuses the set: over-subscribed ones always, incomplete ones unless they hold a single code
    // of one bit (literals or distances) or none at all (distances).
    void build(const std::uint8_t* lengths, unsigned count, const std::uint32_t* payloads, Kind kind) {
        unsigned per_length[max_code_length + 1] = {};
        for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
        unsigned longest = 0;
        for (unsigned l = 1; l <= max_code_length; ++l)
            if (per_length[l] != 0) longest = l;
        int left = 1;
        for (unsigned l = 1; l <= max_code_length; ++l) {
            left = 2 * left - static_cast<int>(per_length[l]);
            if (left < 0) throw_invalid("an over-subscribed code set");
        }
        if (left > 0) {
            const bool allowed = longest == 0 ? kind == Kind::distances : kind != Kind::code_lengths && longest == 1;
            if (!allowed) throw_invalid("an incomplete code set");
        }
        fill(table_, 1u << primary_bits);
        used_ = 1u << primary_bits;
        // Canonical codes: by length, then by symbol.
        unsigned next_code[max_code_length + 1] = {};
        per_length[0] = 0;
        for (unsigned l = 1, code = 0; l <= max_code_length; ++l) {
            code = (code + per_length[l - 1]) << 1;
            next_code[l] = code;
        }
        for (unsigned s = 0; s < count; ++s) {
            const unsigned l = lengths[s];
            if (l == 0) continue;
            // Codes are read from their first bit on, which the stream puts first.
            const unsigned reversed = reverse_bits(next_code[l]++, l);
            const std::uint32_t entry = payloads[s] | l;
            if (l <= primary_bits) {
                for (unsigned i = reversed; i < (1u << primary_bits); i += 1u << l) table_[i] = entry;
                continue;
            }
            const unsigned prefix = reversed & ((1u << primary_bits) - 1);
            if (!(table_[prefix] & points_on)) {
                table_[prefix] = points_on | used_ << value_shift;
                fill(table_ + used_, 1u << secondary_bits);
                used_ += 1u << secondary_bits;
            }
            std::uint32_t* secondary = table_ + (table_[prefix] >> value_shift);
            for (unsigned i = reversed >> primary_bits; i < (1u << secondary_bits); i += 1u << (l - primary_bits))
                secondary[i] = entry;
        }
    }

    // The entry for the next bits (at least 15 of them, in `bits`).
    std::uint32_t lookup(std::uint64_t bits) const {
        const std::uint32_t entry = table_[bits & ((1u << primary_bits) - 1)];
        if (!(entry & points_on)) [[likely]]
            return entry;
        return table_[(entry >> value_shift) + ((bits >> primary_bits) & ((1u << secondary_bits) - 1))];
    }

private:
    static void fill(std::uint32_t* entries, unsigned count) {
        for (unsigned i = 0; i < count; ++i) entries[i] = no_code;
    }

    // The primary table, then a secondary one for each 10-bit prefix of a longer code; 288 codes
    // have fewer than 288 such prefixes.
    std::uint32_t table_[(1u << primary_bits) + (288u << secondary_bits)];
    unsigned used_ = 0;
};

// The stream's bits, least significant first, read ahead into a 64-bit buffer; past the end it
// reads zeros, and the walk checks that it used none of them.
class BitReader {
public:
    BitReader(const unsigned char* stream, std::size_t size) : stream_(stream), size_(size) { refill(); }

    // At least 56 bits are in the buffer after this.
    void refill() {
        if (next_ + 8 <= size_) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, stream_ + next_, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            // Bits of a byte taken only in part are taken again, the same, at the next refill.
            bits_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        // A walk that has used bits past the end is cut short here: refills come at least once a
        // symbol, and once 8 bytes past the end are read, the buffer's 63 bits cannot reach back.
        if (next_ >= size_ + 8) throw_invalid("a truncated stream");
        while (count_ <= 56) {
            bits_ |= std::uint64_t{next_ < size_ ? stream_[next_] : 0u} << count_;
            ++next_;
            count_ += 8;
        }
    }

    std::uint64_t peek() const { return bits_; }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    // `n` (at most 32) bits, after a refill for them.
    std::uint32_t take(unsigned n) {
        const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return value;
    }

    // Bits used from the start.
    std::size_t position() const { return next_ * CHAR_BIT - count_; }
    bool past_end() const { return position() > size_ * CHAR_BIT; }

    // Goes on at bit `bit`, a byte boundary within the stream or at its end.
    void seek(std::size_t bit) {
        next_ = bit / CHAR_BIT;
        bits_ = 0;
        count_ = 0;
        refill();
    }

private:
    const unsigned char* stream_;
    std::size_t size_;
    std::size_t next_ = 0;  // the next byte to read into the buffer (may pass the end)
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;  // bits in the buffer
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
// The order in which a dynamic block gives the lengths of the code length code.
constexpr std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned end_of_block = 256;

// What each symbol stands for: literal/length symbols 286 and 287 and distance symbols 30 and 31
// (which only the fixed codes have) stand for nothing.
struct Payloads {
    std::uint32_t literals[288];
    std::uint32_t distances[32];
    std::uint32_t code_lengths[19];

    Payloads() {
        for (unsigned s = 0; s < 288; ++s)
            literals[s] = s < end_of_block    ? payload(1, 0)
                          : s == end_of_block ? end_of_block_entry
                          : s <= 285          ? payload(length_base[s - 257], length_extra[s - 257], is_length)
                                              : no_code;
        for (unsigned s = 0; s < 32; ++s)
            distances[s] = s < 30 ? payload(distance_base[s], distance_extra[s]) : no_code;
        for (unsigned s = 0; s < 19; ++s) code_lengths[s] = payload(s, 0);
    }
};

const Payloads payloads;

}  // namespace

struct FinalBlockWalker::Tables {
    HuffmanTable literals;
    HuffmanTable distances;
    HuffmanTable code_lengths;
    std::uint8_t lengths[286 + 30];
};

namespace {

using Tables = FinalBlockWalker::Tables;

void build_fixed(Tables& t) {
    std::uint8_t literals[288];
    for (unsigned s = 0; s < 288; ++s) literals[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    t.literals.build(literals, 288, payloads.literals, HuffmanTable::Kind::literals);
    std::uint8_t distances[32];
    std::memset(distances, 5, sizeof(distances));
    t.distances.build(distances, 32, payloads.distances, HuffmanTable::Kind::distances);
}

// Reads a dynamic block's code lengths and builds its tables, as zlib checks them.
void read_dynamic_header(BitReader& in, Tables& t) {
    in.refill();
    const unsigned literal_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned code_length_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30) throw_invalid("too many length or distance symbols");
    std::uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < code_length_count; ++i) {
        if (i % 16 == 0) in.refill();
        code_lengths[code_length_order[i]] = static_cast<std::uint8_t>(in.take(3));
    }
    t.code_lengths.build(code_lengths, 19, payloads.code_lengths, HuffmanTable::Kind::code_lengths);
    const unsigned total = literal_count + distance_count;
    for (unsigned have = 0; have < total;) {
        in.refill();
        const std::uint32_t entry = t.code_lengths.lookup(in.peek());
        if (entry & is_special) throw_invalid("an invalid code length code");
        in.drop(entry & length_mask);
        const unsigned symbol = entry >> value_shift;
        if (symbol < 16) {
            t.lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (have == 0) throw_invalid("a length repeated before any");
            value = t.lengths[have - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (have + repeat > total) throw_invalid("lengths repeated past the last");
        std::memset(t.lengths + have, value, repeat);
        have += repeat;
    }
    if (in.past_end()) throw_invalid("a truncated stream");
    if (t.lengths[end_of_block] == 0) throw_invalid("no end-of-block code");
    t.literals.build(t.lengths, literal_count, payloads.literals, HuffmanTable::Kind::literals);
    t.distances.build(t.lengths + literal_count, distance_count, payloads.distances, HuffmanTable::Kind::distances);
}

std::uint32_t low_bits(std::uint64_t bits, unsigned n) {
    return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
}

// Walks one Huffman-coded block's symbols up to its end code; `made` counts the bytes it makes.
// Each symbol is read with its extra bits and a distance after it: a literal's is a distance of
// nothing (no bits, distance 0), taken from an entry of its own rather than the table.
void walk_codes(BitReader& in, const Tables& t, std::uint64_t& made) {
    static constexpr std::uint32_t no_distance = 0;
    for (;;) {
        // 15 bits of code, 5 extra, 15 of distance code and 13 extra at most: the 56 refilled.
        in.refill();
        std::uint64_t bits = in.peek();
        const std::uint32_t entry = t.literals.lookup(bits);
        if (entry & is_special) [[unlikely]] {
            if (entry != (end_of_block_entry | (entry & length_mask)) || (entry & length_mask) == 0)
                throw_invalid("an invalid literal/length code");
            in.drop(entry & length_mask);
            return;
        }
        const unsigned code_bits = entry & length_mask;
        const unsigned extra_bits = (entry >> extra_shift) & 15;
        bits >>= code_bits;
        const std::uint32_t length = (entry >> value_shift) + low_bits(bits, extra_bits);
        bits >>= extra_bits;
        const std::uint32_t d = (entry & is_length) ? t.distances.lookup(bits) : no_distance;
        if (d & is_special) [[unlikely]]
            throw_invalid("an invalid distance code");
        const unsigned d_code_bits = d & length_mask;
        const unsigned d_extra_bits = (d >> extra_shift) & 15;
        bits >>= d_code_bits;
        const std::uint32_t distance = (d >> value_shift) + low_bits(bits, d_extra_bits);
        in.drop(code_bits + extra_bits + d_code_bits + d_extra_bits);
        if (distance > made) [[unlikely]]
            throw_invalid("a distance too far back");
        made += length;
    }
}

}  // namespace

FinalBlockWalker::FinalBlockWalker() : tables_(std::make_unique<Tables>()) {}
FinalBlockWalker::~FinalBlockWalker() = default;

FinalBlock FinalBlockWalker::find(const unsigned char* stream, std::size_t size) {
    if (size == 0) throw_invalid("an empty stream");
    BitReader in(stream, size);
    Tables& tables = *tables_;
    bool fixed_built = false;
    std::uint64_t made = 0;
    for (;;) {
        const std::size_t header = in.position();
        in.refill();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            // Stored: to the byte boundary, then LEN and its complement, then LEN bytes.
            const std::size_t at = (in.position() + CHAR_BIT - 1) / CHAR_BIT;
            if (at + 4 > size) throw_invalid("a truncated stream");
            const unsigned length = stream[at] | stream[at + 1] << 8;
            const unsigned complement = stream[at + 2] | stream[at + 3] << 8;
            if (length != (~complement & 0xFFFFu)) throw_invalid("invalid stored block lengths");
            if (at + 4 + length > size) throw_invalid("a truncated stream");
            in.seek((at + 4 + length) * CHAR_BIT);
            made += length;
        } else if (type == 3) {
            throw_invalid("an invalid block type");
        } else {
            if (type == 2) {
                read_dynamic_header(in, tables);
                fixed_built = false;
            } else if (!fixed_built) {
                build_fixed(tables);
                fixed_built = true;
            }
            walk_codes(in, tables, made);
        }
        if (in.past_end()) throw_invalid("a truncated stream");
        if (final) {
            const FinalBlock found{header, in.position()};
            if ((found.end_bit + CHAR_BIT - 1) / CHAR_BIT != size) throw_invalid("data after the end of the stream");
            return found;
        }
    }
}

}  // namespace sheetmerge::workbook
