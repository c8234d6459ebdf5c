#include "exported_rows.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace sheetmerge {

ExportedRows::ExportedRows(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

ExportedRows::ExportedRows(std::initializer_list<std::initializer_list<CellValue>> rows)
    : ExportedRows(rows.size() == 0 ? 1 : rows.begin()->size()) {
    values_.reserve(rows.size() * width_);
    for (const auto& row : rows) {
        if (row.size() != width_) throw std::invalid_argument("exported rows of different widths");
        values_.insert(values_.end(), row.begin(), row.end());
    }
}

void ExportedRows::append(CellValue&& key, std::span<CellValue> values) {
    if (values.size() + 1 != width_) throw std::invalid_argument("an exported row of another width");
    values_.push_back(std::move(key));
    values_.insert(values_.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void ExportedRows::reserve_rows(std::size_t rows) { values_.reserve(rows * width_); }

void ExportedRows::append_rows(std::span<CellValue> values) {
    if (values.size() % width_ != 0) throw std::invalid_argument("exported rows of another width");
    values_.insert(values_.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

}  // namespace sheetmerge
