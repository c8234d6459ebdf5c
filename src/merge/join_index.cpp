#include "merge/join_index.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "error.h"
#include "workbook/worksheet.h"

namespace sheetmerge {

namespace {

constexpr std::size_t initial_slots = 64;

// The integer a real equals exactly, if it is one within int64 (as CellValue equality decides).
bool exact_integer(double value, std::int64_t& out) {
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
    if (std::trunc(value) != value) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Bytes of a fixed-size number, for the key's byte form.
template <typename Number>
std::string_view number_bytes(const Number& number, char (&buffer)[8]) {
    static_assert(sizeof(Number) == sizeof buffer);
    std::memcpy(buffer, &number, sizeof number);
    return std::string_view(buffer, sizeof buffer);
}

// murmur3's finaliser: every bit of the input reaches the low bits (the slot) and the high ones
// (the stored check).
std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// CellValue equality by classes: texts by their bytes; integers, truth values (1 and 0) and reals
// that equal an int64 exactly as that integer; other reals by their bits (no zero and no NaN
// among them, so equal bits are equal values); date-times by their microseconds. A NaN equals
// nothing and gets no key.
std::optional<char> encode_key(const CellValue& value, char (&buffer)[8], std::string_view& bytes) {
    std::int64_t integer = 0;
    switch (value.kind()) {
        case CellValue::Kind::empty:
            return std::nullopt;
        case CellValue::Kind::text:
            bytes = value.as_text();
            return 't';
        case CellValue::Kind::integer:
            integer = value.as_integer();
            break;
        case CellValue::Kind::boolean:
            integer = value.as_boolean() ? 1 : 0;
            break;
        case CellValue::Kind::real: {
            const double real = value.as_real();
            if (std::isnan(real)) return std::nullopt;
            if (!exact_integer(real, integer)) {
                bytes = number_bytes(real, buffer);
                return 'r';
            }
            break;
        }
        case CellValue::Kind::date_time:
            bytes = number_bytes(value.as_date_time().micros(), buffer);
            return 'd';
    }
    bytes = number_bytes(integer, buffer);
    return 'i';
}

}  // namespace

JoinIndex::JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow)
    : slots_(initial_slots, 0) {
    // Past the last row that holds anything every read is empty: no key can be found there, and
    // an empty key would be found at the first such row if the limit lets the scan get that far.
    const std::int64_t last = sheet.last_row();
    std::int64_t empty_count = 0;
    for (std::int64_t row = 1; empty_count < max_erow; ++row) {
        if (row > last) {
            if (!first_empty_row_ && row <= workbook::Worksheet::max_rows) first_empty_row_ = row;
            break;
        }
        CellValue value;
        try {
            value = sheet.read(row, column);
        } catch (const Error&) {
            // Every scan that gets here without a match fails here: nothing below can be reached.
            unreadable_ = std::current_exception();
            break;
        }
        if (value.is_empty()) {
            if (!first_empty_row_) first_empty_row_ = row;
            ++empty_count;
            continue;
        }
        char buffer[8];
        std::string_view bytes;
        if (const auto tag = encode_key(value, buffer, bytes)) insert_first(Key{*tag, bytes}, row);
    }
}

std::optional<std::int64_t> JoinIndex::find(const CellValue& key) const {
    std::optional<std::int64_t> row;
    char buffer[8];
    std::string_view bytes;
    if (key.is_empty()) {
        row = first_empty_row_;
    } else if (const auto tag = encode_key(key, buffer, bytes)) {
        const Key sought{*tag, bytes};
        const std::uint64_t slot = slots_[probe(sought, hash_of(sought))];
        if (slot != 0) row = entries_[(slot & 0xffffffffULL) - 1].row;
    }
    if (!row && unreadable_) std::rethrow_exception(unreadable_);
    return row;
}

std::uint64_t JoinIndex::hash_of(const Key& key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key.bytes);
    return mixed(h ^ (static_cast<std::uint64_t>(static_cast<unsigned char>(key.tag)) * 0x9e3779b97f4a7c15ULL));
}

bool JoinIndex::entry_holds(const Entry& entry, const Key& key) const {
    return entry.key_size == key.bytes.size() && keys_[entry.key_begin] == key.tag &&
           std::memcmp(keys_.data() + entry.key_begin + 1, key.bytes.data(), key.bytes.size()) == 0;
}

std::size_t JoinIndex::probe(const Key& key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t check = hash >> 32;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) return at;
        if ((slot >> 32) == check && entry_holds(entries_[(slot & 0xffffffffULL) - 1], key)) return at;
    }
}

void JoinIndex::insert_first(const Key& key, std::int64_t row) {
    const std::uint64_t hash = hash_of(key);
    const std::size_t at = probe(key, hash);
    if (slots_[at] != 0) return;  // an earlier row holds the key: the first row wins
    entries_.push_back(Entry{keys_.size(), static_cast<std::uint32_t>(key.bytes.size()), static_cast<std::uint32_t>(row)});
    keys_ += key.tag;
    keys_ += key.bytes;
    slots_[at] = ((hash >> 32) << 32) | entries_.size();
    if (entries_.size() * 2 > slots_.size()) grow();
}

// Doubles the table, keeping it at most half full so that probes stay short.
void JoinIndex::grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        const Key key{keys_[entry.key_begin], std::string_view(keys_).substr(entry.key_begin + 1, entry.key_size)};
        const std::uint64_t hash = hash_of(key);
        std::size_t at = hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = ((hash >> 32) << 32) | (i + 1);
    }
}

}  // namespace sheetmerge
