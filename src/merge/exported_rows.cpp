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

std::span<CellValue> ExportedRows::make_room(std::size_t rows) {
    const std::size_t at = values_.size();
    values_.resize(at + rows * width_);
    return std::span<CellValue>(values_).subspan(at);
}

void ExportedRows::keep_rows(std::size_t rows) {
    if (rows < size()) values_.resize(rows * width_);
}

}  // namespace sheetmerge
