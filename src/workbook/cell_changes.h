#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmerge::workbook {

// What a store or fill did to one cell of a worksheet.
struct CellChange {
    std::uint64_t xml_begin = 0;  // the cell's new XML in the arena, when xml_size > 0
    std::uint32_t xml_size = 0;   // 0: the cell's XML is the one in the file
    std::uint32_t column = 0;
    std::uint32_t style = 0;  // the format to write, when restyled
    std::uint32_t next = 0;   // the row's next change (index + 1), 0 at the end
    bool dropped = false;     // the cell is gone
    bool restyled = false;    // written with s = style
};

// The changed cells of one worksheet, kept compactly for sheets where nearly every row changes:
// one vector of changes chained per row, found in constant time for the rows of the file (by their
// place in the row index) and through a map for rows the file does not have.
class CellChanges {
public:
    static constexpr std::size_t new_row = static_cast<std::size_t>(-1);

    // `file_rows`: how many rows the file's row index holds.
    explicit CellChanges(std::size_t file_rows = 0) : file_rows_(file_rows) {}

    bool empty() const { return changes_.empty(); }
    // `row_index`: the row's place in the file's row index, or new_row.
    const CellChange* find(std::size_t row_index, std::int64_t row, std::int64_t column) const;
    // The cell's change, made (unchanged, kept as in the file) when there is none.
    CellChange& obtain(std::size_t row_index, std::int64_t row, std::int64_t column);
    // Gives the change new XML.
    void set_xml(CellChange& change, std::string_view cell_xml);
    std::string_view xml(const CellChange& change) const {
        return std::string_view(arena_).substr(change.xml_begin, change.xml_size);
    }

    void prefetch(std::size_t row_index) const {
        if (row_index < first_.size()) __builtin_prefetch(&first_[row_index]);
    }
    bool row_changed(std::size_t row_index) const { return row_index < first_.size() && first_[row_index] != 0; }
    // The changes of one row, by column, into `out`.
    void row(std::size_t row_index, std::int64_t row, std::vector<const CellChange*>& out) const;
    // Rows the file does not have, by number, that have changes.
    std::vector<std::int64_t> new_rows() const;
    std::int64_t last_new_row() const { return new_rows_.empty() ? 0 : new_rows_.rbegin()->first; }
    // The highest column changed in the row, 0 when none.
    std::int64_t last_column(std::size_t row_index, std::int64_t row) const;

private:
    std::uint32_t first(std::size_t row_index, std::int64_t row) const;

    std::size_t file_rows_;
    std::vector<CellChange> changes_;
    std::vector<std::uint32_t> first_;                // per file row: its first change (index + 1), 0 for none
    std::map<std::int64_t, std::uint32_t> new_rows_;  // rows not in the file: their first change
    std::string arena_;                               // the XML of stored cells, back to back
};

}  // namespace sheetmerge::workbook
