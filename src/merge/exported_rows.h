#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "cell_value.h"
#include "large_memory.h"

namespace sheetmerge {

// The exported source rows, in source order: each row is its key, then one value per merge column
// in merge-list order. Held as one flat array of a fixed width, so a million rows are one block
// instead of a million small ones.
class ExportedRows {
public:
    // Rows of `width` values each (the key and width - 1 merge values; at least 1).
    explicit ExportedRows(std::size_t width = 1);
    // The given rows, which must all be of one width (std::invalid_argument otherwise).
    /// Used by tests.
    ExportedRows(std::initializer_list<std::initializer_list<CellValue>> rows);

    std::size_t size() const { return values_.size() / width_; }
    bool empty() const { return values_.empty(); }
    std::size_t width() const { return width_; }

    std::span<const CellValue> row(std::size_t i) const { return {values_.data() + i * width_, width_}; }
    const CellValue& key(std::size_t i) const { return values_[i * width_]; }
    // Appends a row of `key` and `values` (width - 1 of them), moving them in.
    void append(CellValue&& key, std::span<CellValue> values);

    // For moving many rows in at once: room for `rows` rows in all, then the rows of `values`
    // (whole rows, width() values each) appended, moved out of it.
    void reserve_rows(std::size_t rows);
    void append_rows(std::span<CellValue> values);

    friend bool operator==(const ExportedRows&, const ExportedRows&) = default;

private:
    std::size_t width_;
    std::vector<CellValue, LargeAllocator<CellValue>> values_;
};

}  // namespace sheetmerge
