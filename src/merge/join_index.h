#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cell_value.h"
#include "large_memory.h"

namespace sheetmerge::workbook {
class Worksheet;
}

namespace sheetmerge {

// The rows of a join column by key, built once so that each key lookup costs O(1) instead of a
// scan. It answers exactly what the row-by-row key scan would: rows from 1 down, ending at the
// max_erow-th empty cell met in all (the limit compared before each read), the first row whose
// cell equals the key under CellValue equality. A cell that cannot be read ends the index there:
// a lookup that the scan would settle above it still answers, any other fails as the scan would,
// with that cell's error.
//
// A flat open-addressing table rather than a map of CellValue: a million keys are a few large
// blocks instead of a million small ones, built and freed in a fraction of the time. Keys are kept
// as bytes that are equal exactly when the values are equal (see encode_key in the source).
class JoinIndex {
public:
    JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow);

    // Throws the unreadable cell's error when the scan for `key` would have to read that cell.
    std::optional<std::int64_t> find(const CellValue& key) const;

    // Lookups of many keys in turn wait mostly on memory. Calling prefetch_slot for a key some
    // lookups ahead, then prefetch_key a few lookups ahead, lets those waits overlap.
    void prefetch_slot(const CellValue& key) const;
    void prefetch_key(const CellValue& key) const;

private:
    // A non-empty value as its equality class: a kind tag and the bytes that decide equality.
    struct Key {
        char tag;
        std::string_view bytes;
    };
    // One key of the table: its record in keys_ is the byte count (4 bytes), the tag, the bytes.
    struct Slot {
        std::uint32_t check;  // the hash's upper half
        std::uint32_t row;    // 0: a free slot
        std::uint64_t record;
    };

    static std::uint64_t hash_of(const Key& key);
    bool record_holds(std::uint64_t record, const Key& key) const;
    Key key_of_record(std::uint64_t record) const;
    // The slot that holds the key, or the free slot where it belongs.
    std::size_t probe(const Key& key, std::uint64_t hash) const;
    void insert_first(const Key& key, std::int64_t row);

    std::vector<Slot, LargeAllocator<Slot>> slots_;  // a power of two, at least twice the rows
    LargeString keys_;
    std::optional<std::int64_t> first_empty_row_;  // where an empty key would be found
    std::exception_ptr unreadable_;                // the error of the first cell that could not be read
};

}  // namespace sheetmerge
