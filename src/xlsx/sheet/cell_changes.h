#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "large_memory.h"
#include "sheet_rows.h"

namespace sheetmerge::workbook {

// What a store or fill did to one cell of a worksheet.
struct CellChange {
    static constexpr std::uint32_t unplaced = static_cast<std::uint32_t>(-1);

    std::uint64_t xml_begin = 0;  // the cell's new XML in the arena, when xml_size > 0
    std::uint32_t xml_size = 0;   // 0: the cell's XML is the one in the file
    std::uint32_t style = 0;      // the format to write, when restyled
    std::uint32_t next = 0;       // the row's next change (index + 1), 0 at the end
    // Where the cell lies in its row's bytes, as offsets from the row's begin, found in the row's
    // table when the change was made: the file's cell, or (begin == end) where a new cell goes,
    // right after the last cell of a lower column or after the row's start tag. `unplaced` for
    // rows saving rebuilds from their decoded cells.
    std::uint32_t begin = unplaced;
    std::uint32_t end = unplaced;
    std::uint16_t column = 0;
    bool dropped = false;   // the cell is gone
    bool restyled = false;  // written with s = style

    bool placed() const { return begin != unplaced; }
    bool has_original() const { return end > begin; }
};
static_assert(sizeof(CellChange) == 32, "one change per changed cell: kept small");

// Where a change goes in its row (see CellChange::begin), and `follower`: the offset of the file's
// next cell when that cell has no r and sits in the next column (it must gain an r once this cell
// is dropped), else 0.
struct CellPlacement {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t follower = 0;
};

// The placement of a change at `column` in an ordered row decoded to at least column + 1; none for
// an unordered row or one too long for 32-bit offsets.
std::optional<CellPlacement> place_in_row(const RowEntry& entry, const RowLayout& layout, std::int64_t column);

// The changed cells of one worksheet, kept compactly for sheets where nearly every row changes:
// one vector of changes chained per row, found in constant time for the rows of the file (by their
// place in the row index) and through a map for rows the file does not have.
class CellChanges {
public:
    static constexpr std::size_t new_row = static_cast<std::size_t>(-1);

    // `file_rows`: how many rows the file's row index holds.
    explicit CellChanges(std::size_t file_rows = 0) : file_rows_(file_rows) {}
    // The changes of the `file_rows` rows from place `first_place` of the row index (and of rows
    // the file lacks that lie among them): rows elsewhere must not be changed.
    CellChanges(std::size_t first_place, std::size_t file_rows) : file_rows_(file_rows), first_place_(first_place) {}

    bool empty() const { return changes_.empty(); }
    // `row_index`: the row's place in the file's row index, or new_row.
    const CellChange* find(std::size_t row_index, std::int64_t row, std::int64_t column) const;
    // The cell's change, made (unchanged, kept as in the file) when there is none.
    CellChange& obtain(std::size_t row_index, std::int64_t row, std::int64_t column);
    // `change`, one of these changes (as find gave it), to be changed.
    CellChange& edit(const CellChange& change) { return changes_[static_cast<std::size_t>(&change - changes_.data())]; }
    // Gives the change new XML, which reads as a value whose CellValue::hash is `value_hash`.
    void set_xml(CellChange& change, std::string_view cell_xml, std::uint64_t value_hash);
    // Makes the change drop the cell.
    static void drop(CellChange& change);
    // Records where a change goes in its row's bytes.
    void place(CellChange& change, const CellPlacement& placement);
    // The offset of the cell without r that follows the change's cell (see CellPlacement), 0 when none.
    std::uint32_t follower(const CellChange& change) const;
    std::string_view xml(const CellChange& change) const {
        return std::string_view(arena_).substr(change.xml_begin, change.xml_size);
    }
    // The hash of the value the change's XML was made for (xml_size > 0), for checking what was saved.
    std::uint64_t value_hash(const CellChange& change) const;

    void prefetch(std::size_t row_index) const {
        if (row_index - first_place_ < first_.size()) __builtin_prefetch(&first_[row_index - first_place_]);
    }
    bool row_changed(std::size_t row_index) const {
        return row_index - first_place_ < first_.size() && first_[row_index - first_place_] != 0;
    }
    // The changes of one row, by column, into `out`.
    void row(std::size_t row_index, std::int64_t row, std::vector<const CellChange*>& out) const;
    // Rows the file does not have, by number, that have changes.
    std::vector<std::int64_t> new_rows() const;
    std::int64_t last_new_row() const { return new_rows_.empty() ? 0 : new_rows_.rbegin()->first; }
    // The highest column changed in the row, 0 when none.
    std::int64_t last_column(std::size_t row_index, std::int64_t row) const;

    // Takes on the changes of `part`, made to rows that have none here, as if they had been made
    // here after these; `part` is left empty. Throws Error, having taken nothing, where there would
    // be more changes than one worksheet can hold.
    void append(CellChanges& part);
    // Room for `changes` more changes holding `xml_bytes` more bytes of XML, ahead of appends.
    void reserve_more(std::size_t changes, std::size_t xml_bytes);
    std::size_t count() const { return changes_.size(); }
    std::size_t xml_bytes() const { return arena_.size(); }

private:
    std::uint32_t first(std::size_t row_index, std::int64_t row) const;

    std::size_t file_rows_;
    std::size_t first_place_ = 0;  // the place in the row index of the row first_[0] is for
    std::vector<CellChange, LargeAllocator<CellChange>> changes_;
    // Per file row: its first change (index + 1), 0 for none.
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> first_;
    std::map<std::int64_t, std::uint32_t> new_rows_;  // rows not in the file: their first change
    LargeString arena_;  // the XML of stored cells, back to back, each followed by its value's hash
    // Changes (by index) whose cell is followed by a cell without r: CellPlacement::follower. Few:
    // cells without r are rare.
    std::unordered_map<std::uint32_t, std::uint32_t> followers_;
};

}  // namespace sheetmerge::workbook
