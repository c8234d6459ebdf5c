#pragma once

#include <cstdint>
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
// cell equals the key under CellValue equality.
class JoinIndex {
public:
    JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow);

    std::optional<std::int64_t> find(const CellValue& key) const;

private:
    std::unordered_map<CellValue, std::int64_t, CellValueHash> first_row_;
    std::optional<std::int64_t> first_empty_row_;  // where an empty key would be found
};

}  // namespace sheetmerge
