#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <unordered_map>

#include "cell_value.h"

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
class JoinIndex {
public:
    JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow);

    // Throws the unreadable cell's error when the scan for `key` would have to read that cell.
    std::optional<std::int64_t> find(const CellValue& key) const;

private:
    std::unordered_map<CellValue, std::int64_t, CellValueHash> first_row_;
    std::optional<std::int64_t> first_empty_row_;  // where an empty key would be found
    std::exception_ptr unreadable_;                // the error of the first cell that could not be read
};

}  // namespace sheetmerge
