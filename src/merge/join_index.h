#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "cell_value.h"
#include "cell_view.h"
#include "large_memory.h"
#include "text_arena.h"
#include "thread_count.h"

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
// The column's cells are held as views (CellView) into the sheet's XML and shared strings, so a
// long key is read, not copied; only a text that had to be decoded is kept apart. The index is
// valid while the sheet lives and its join column keeps its values. A flat open-addressing table
// of rows rather than a map of CellValue: a million keys are a few large blocks instead of a
// million small ones, built and freed in a fraction of the time.
//
// The cells are read in chunks of rows on up to `threads` threads; the keys are entered in row
// order, so the index, its answers and its failures are the same for any thread count.
class JoinIndex {
public:
    // Rows per chunk of the reading: a sheet of fewer rows is read on one thread.
    static constexpr std::int64_t default_chunk_rows = 2048;

    JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow,
              unsigned threads = usable_threads(), std::int64_t chunk_rows = default_chunk_rows);

    // Throws the unreadable cell's error when the scan for `key` would have to read that cell.
    // Safe to call from several threads at once.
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
    struct Slot {
        std::uint32_t check;  // the hash's upper half
        std::uint32_t row;    // 0: a free slot
    };

    static std::uint64_t hash_of(const Key& key);
    bool row_holds(std::uint32_t row, const Key& key) const;
    // The slot that holds the key, or the free slot where it belongs.
    std::size_t probe(const Key& key, std::uint64_t hash) const;
    // Reads the column into cells_ up to where the scan ends; sets first_empty_row_ and unreadable_.
    void read_column(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow, unsigned threads,
                     std::int64_t chunk_rows);
    void scan_changed_column(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow,
                             std::int64_t last);
    void enter_keys();

    std::vector<Slot, LargeAllocator<Slot>> slots_;          // a power of two, at least twice the keys
    std::vector<CellView, LargeAllocator<CellView>> cells_;  // rows 1 on, as far as the scan reads
    std::vector<TextArena> kept_;                            // the texts that had to be decoded
    std::optional<std::int64_t> first_empty_row_;            // where an empty key would be found
    std::exception_ptr unreadable_;                          // the error of the first cell that could not be read
};

}  // namespace sheetmerge
