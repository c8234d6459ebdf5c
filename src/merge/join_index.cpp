#include "join_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "error.h"
#include "worksheet.h"

namespace sheetmerge {

namespace {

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

JoinIndex::JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow) {
    // Past the last row that holds anything every read is empty: no key can be found there, and
    // an empty key would be found at the first such row if the limit lets the scan get that far.
    const std::int64_t last = sheet.last_row();
    // At most one key per row, so a table of twice the rows never fills beyond half (the sheet has
    // at most a million rows: 32 MB at most).
    const auto rows = static_cast<std::size_t>(std::clamp<std::int64_t>(last, 8, workbook::Worksheet::max_rows));
    slots_.assign(std::bit_ceil(2 * rows), Slot{0, 0, 0});
    // Entering a key waits on its slot: each key's slot is fetched when the key is read, and the
    // key entered a few keys later, still in row order.
    struct Pending {
        CellValue value;
        std::int64_t row = 0;
    };
    constexpr std::size_t in_flight = 8;
    std::array<Pending, in_flight> pending;
    std::size_t read = 0;
    const auto enter = [&](const Pending& key) {
        char buffer[8];
        std::string_view bytes;
        if (const auto tag = encode_key(key.value, buffer, bytes)) insert_first(Key{*tag, bytes}, key.row);
    };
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
        Pending& next = pending[read++ % in_flight];
        if (read > in_flight) enter(next);
        next = Pending{std::move(value), row};
        prefetch_slot(next.value);
    }
    for (std::size_t i = read > in_flight ? read - in_flight : 0; i < read; ++i) enter(pending[i % in_flight]);
}

std::optional<std::int64_t> JoinIndex::find(const CellValue& key) const {
    std::optional<std::int64_t> row;
    char buffer[8];
    std::string_view bytes;
    if (key.is_empty()) {
        row = first_empty_row_;
    } else if (const auto tag = encode_key(key, buffer, bytes)) {
        const Key sought{*tag, bytes};
        const Slot& slot = slots_[probe(sought, hash_of(sought))];
        if (slot.row != 0) row = slot.row;
    }
    if (!row && unreadable_) std::rethrow_exception(unreadable_);
    return row;
}

void JoinIndex::prefetch_slot(const CellValue& key) const {
    char buffer[8];
    std::string_view bytes;
    if (const auto tag = encode_key(key, buffer, bytes))
        __builtin_prefetch(&slots_[hash_of(Key{*tag, bytes}) & (slots_.size() - 1)]);
}

void JoinIndex::prefetch_key(const CellValue& key) const {
    char buffer[8];
    std::string_view bytes;
    if (const auto tag = encode_key(key, buffer, bytes)) {
        const Slot& slot = slots_[hash_of(Key{*tag, bytes}) & (slots_.size() - 1)];
        if (slot.row != 0) __builtin_prefetch(keys_.data() + slot.record);
    }
}

std::uint64_t JoinIndex::hash_of(const Key& key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key.bytes);
    return mixed(h ^ (static_cast<std::uint64_t>(static_cast<unsigned char>(key.tag)) * 0x9e3779b97f4a7c15ULL));
}

JoinIndex::Key JoinIndex::key_of_record(std::uint64_t record) const {
    std::uint32_t size = 0;
    std::memcpy(&size, keys_.data() + record, sizeof size);
    return Key{keys_[record + sizeof size], std::string_view(keys_).substr(record + sizeof size + 1, size)};
}

bool JoinIndex::record_holds(std::uint64_t record, const Key& key) const {
    const Key held = key_of_record(record);
    return held.tag == key.tag && held.bytes == key.bytes;
}

std::size_t JoinIndex::probe(const Key& key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto check = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.row == 0 || (slot.check == check && record_holds(slot.record, key))) return at;
    }
}

void JoinIndex::insert_first(const Key& key, std::int64_t row) {
    const std::uint64_t hash = hash_of(key);
    Slot& slot = slots_[probe(key, hash)];
    if (slot.row != 0) return;  // an earlier row holds the key: the first row wins
    const auto size = static_cast<std::uint32_t>(key.bytes.size());
    slot = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(row), keys_.size()};
    keys_.append(reinterpret_cast<const char*>(&size), sizeof size);
    keys_ += key.tag;
    keys_ += key.bytes;
}

}  // namespace sheetmerge
