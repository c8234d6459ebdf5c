#include "workbook/cell_changes.h"

#include <algorithm>
#include <limits>

#include "error.h"

namespace sheetmerge::workbook {

std::uint32_t CellChanges::first(std::size_t row_index, std::int64_t row) const {
    if (row_index != new_row) return row_index < first_.size() ? first_[row_index] : 0;
    const auto found = new_rows_.find(row);
    return found == new_rows_.end() ? 0 : found->second;
}

const CellChange* CellChanges::find(std::size_t row_index, std::int64_t row, std::int64_t column) const {
    if (changes_.empty()) return nullptr;
    for (std::uint32_t at = first(row_index, row); at != 0; at = changes_[at - 1].next)
        if (changes_[at - 1].column == column) return &changes_[at - 1];
    return nullptr;
}

CellChange& CellChanges::obtain(std::size_t row_index, std::int64_t row, std::int64_t column) {
    std::uint32_t* head = nullptr;
    if (row_index != new_row) {
        if (first_.empty()) first_.assign(file_rows_, 0);
        head = &first_.at(row_index);
    } else {
        head = &new_rows_[row];
    }
    for (std::uint32_t at = *head; at != 0; at = changes_[at - 1].next)
        if (changes_[at - 1].column == column) return changes_[at - 1];
    if (changes_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw Error("too many changed cells in one worksheet");
    CellChange change;
    change.column = static_cast<std::uint32_t>(column);
    change.next = *head;
    changes_.push_back(change);
    *head = static_cast<std::uint32_t>(changes_.size());
    return changes_.back();
}

void CellChanges::set_xml(CellChange& change, std::string_view cell_xml) {
    change.xml_begin = arena_.size();
    change.xml_size = static_cast<std::uint32_t>(cell_xml.size());
    arena_ += cell_xml;
}

void CellChanges::row(std::size_t row_index, std::int64_t row, std::vector<const CellChange*>& out) const {
    out.clear();
    for (std::uint32_t at = first(row_index, row); at != 0; at = changes_[at - 1].next)
        out.push_back(&changes_[at - 1]);
    std::sort(out.begin(), out.end(), [](const CellChange* a, const CellChange* b) { return a->column < b->column; });
}

std::vector<std::int64_t> CellChanges::new_rows() const {
    std::vector<std::int64_t> out;
    out.reserve(new_rows_.size());
    for (const auto& [row, head] : new_rows_) out.push_back(row);
    return out;
}

std::int64_t CellChanges::last_column(std::size_t row_index, std::int64_t row) const {
    std::int64_t last = 0;
    for (std::uint32_t at = first(row_index, row); at != 0; at = changes_[at - 1].next)
        last = std::max<std::int64_t>(last, changes_[at - 1].column);
    return last;
}

}  // namespace sheetmerge::workbook
