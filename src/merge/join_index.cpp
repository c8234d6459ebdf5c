#include "merge/join_index.h"

#include "error.h"
#include "workbook/worksheet.h"

namespace sheetmerge {

JoinIndex::JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow) {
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
        first_row_.try_emplace(std::move(value), row);
    }
}

std::optional<std::int64_t> JoinIndex::find(const CellValue& key) const {
    std::optional<std::int64_t> row;
    if (key.is_empty()) {
        row = first_empty_row_;
    } else if (const auto it = first_row_.find(key); it != first_row_.end()) {
        row = it->second;
    }
    if (!row && unreadable_) std::rethrow_exception(unreadable_);
    return row;
}

}  // namespace sheetmerge
