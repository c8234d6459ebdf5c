/*
 * Keeps a worksheet's changed cells in one vector, chained per row by index + 1 so that 0 can mean
 * none. A row's chain starts from first_ when the file has the row and from new_rows_ otherwise.
 * obtain adds a change at the front of its chain, set_xml, drop and place fill it in, and find,
 * row and last_column walk the chain. Since the links are positions and not addresses, append can
 * join two sets by adding an offset, while a pointer or reference to a change holds only until the
 * vector next grows.
 */
#include "cell_changes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "error.h"

namespace sheetmerge::workbook {

std::uint32_t CellChanges::first(std::size_t row_index, std::int64_t row) const {
    if (row_index != new_row) {
        const std::size_t at = row_index - first_place_;  // wraps for a row before the window
        // With first_place_ 100, place 103 reads first_[3] and place 98 wraps to a number far past
        // the end. Until a file row is first changed first_ is empty, so every file row gives 0.
        return at < first_.size() ? first_[at] : 0;
    }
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
        // The table is made on the first change to a file row; a sheet that only gains new rows
        // never pays for it.
        if (first_.empty()) first_.assign(file_rows_, 0);
        // A row outside this object's window makes at() throw std::out_of_range instead of
        // touching another row's chain.
        head = &first_.at(row_index - first_place_);
    } else {
        head = &new_rows_[row];
    }
    for (std::uint32_t at = *head; at != 0; at = changes_[at - 1].next)
        if (changes_[at - 1].column == column) return changes_[at - 1];
    // Keeps index + 1 within 32 bits, as first_, new_rows_ and next store it.
    if (changes_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw Error("too many changed cells in one worksheet");
    CellChange change;
    change.column = static_cast<std::uint16_t>(column);
    // With five changes held and a head of 2, the new change gets next = 2 and the head becomes 6.
    // Chains therefore run newest first, not by column.
    change.next = *head;
    changes_.push_back(change);
    *head = static_cast<std::uint32_t>(changes_.size());
    return changes_.back();
}

void CellChanges::set_xml(CellChange& change, std::string_view cell_xml, std::uint64_t value_hash) {
    change.xml_begin = arena_.size();
    change.xml_size = static_cast<std::uint32_t>(cell_xml.size());
    arena_ += cell_xml;
    // The hash goes in as raw bytes right after the XML and is not counted in xml_size: 40 bytes
    // of XML at 100 put it at 140 to 147. Calling this again for the same change leaves the
    // earlier bytes in the arena, unused.
    char bytes[sizeof value_hash];
    std::memcpy(bytes, &value_hash, sizeof value_hash);
    arena_.append(bytes, sizeof bytes);
}

std::uint64_t CellChanges::value_hash(const CellChange& change) const {
    std::uint64_t hash = 0;
    // Copied with memcpy because the hash can start at any offset, aligned or not.
    std::memcpy(&hash, arena_.data() + change.xml_begin + change.xml_size, sizeof hash);
    return hash;
}

// The placement stays, so the cell's bytes in the row can still be found.
void CellChanges::drop(CellChange& change) {
    change.xml_begin = 0;
    change.xml_size = 0;
    change.style = 0;
    change.dropped = true;
    change.restyled = false;
}

void CellChanges::place(CellChange& change, const CellPlacement& placement) {
    change.begin = placement.begin;
    change.end = placement.end;
    // The key is worked out from the address, so `change` must be the element inside changes_,
    // never a copy.
    if (placement.follower != 0) followers_[static_cast<std::uint32_t>(&change - changes_.data())] = placement.follower;
}

std::uint32_t CellChanges::follower(const CellChange& change) const {
    if (followers_.empty()) return 0;
    const auto found = followers_.find(static_cast<std::uint32_t>(&change - changes_.data()));
    return found == followers_.end() ? 0 : found->second;
}

std::optional<CellPlacement> place_in_row(const RowEntry& entry, const RowLayout& layout, std::int64_t column) {
    // The length must stay below `unplaced`, or a real offset could be taken for that mark.
    if (!entry.ordered || entry.end - entry.begin >= CellChange::unplaced) return std::nullopt;
    const auto offset = [&](std::uint64_t position) { return static_cast<std::uint32_t>(position - entry.begin); };
    const std::vector<CellSlot>& cells = layout.cells;
    const auto at = std::lower_bound(cells.begin(), cells.end(), column,
                                     [](const CellSlot& slot, std::int64_t c) { return slot.column < c; });
    CellPlacement placement;
    if (at != cells.end() && at->column == column) {
        placement.begin = offset(at->begin);
        placement.end = offset(at->end);
        const auto next = at + 1;
        // A cell without r takes its column from the cell before it, so dropping that cell would
        // shift it left.
        if (next != cells.end() && next->column == column + 1 && !next->has_reference)
            placement.follower = offset(next->begin);
    } else {
        // With cells in columns 1 and 4, a new cell in column 3 goes at the end of column 1's
        // cell.
        placement.begin = placement.end = offset(at == cells.begin() ? layout.start_tag_end : std::prev(at)->end);
    }
    return placement;
}

void CellChanges::row(std::size_t row_index, std::int64_t row, std::vector<const CellChange*>& out) const {
    out.clear();
    for (std::uint32_t at = first(row_index, row); at != 0; at = changes_[at - 1].next)
        out.push_back(&changes_[at - 1]);
    // obtain keeps one change per column in a row, so no two compare equal.
    std::sort(out.begin(), out.end(), [](const CellChange* a, const CellChange* b) { return a->column < b->column; });
}

void CellChanges::append(CellChanges& part) {
    if (part.changes_.empty()) return;
    // Checked before anything is copied, so a throw leaves both sides as they were.
    if (changes_.size() + part.changes_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw Error("too many changed cells in one worksheet");
    const auto offset = static_cast<std::uint32_t>(changes_.size());
    const std::uint64_t arena_offset = arena_.size();
    for (CellChange change : part.changes_) {
        // With 10 changes here, a next of 3 becomes 13; 0 ends the chain and must stay 0.
        if (change.next != 0) change.next += offset;
        if (change.xml_size > 0) change.xml_begin += arena_offset;
        changes_.push_back(change);
    }
    arena_ += part.arena_;
    if (!part.first_.empty()) {
        if (first_.empty()) first_.assign(file_rows_, 0);
        // Place i of the part is row part.first_place_ + i of the index. The head is overwritten,
        // so a chain already here for that row would be lost.
        for (std::size_t i = 0; i < part.first_.size(); ++i)
            if (part.first_[i] != 0) first_.at(part.first_place_ + i - first_place_) = part.first_[i] + offset;
    }
    for (const auto& [row, head] : part.new_rows_) new_rows_[row] = head + offset;
    for (const auto& [change, follower] : part.followers_) followers_[change + offset] = follower;
    // Also leaves the part with a window of no file rows.
    part = CellChanges();
}

void CellChanges::reserve_more(std::size_t changes, std::size_t xml_bytes) {
    changes_.reserve(changes_.size() + changes);
    arena_.reserve(arena_.size() + xml_bytes);
}

// Ascending, as the map is ordered by row number.
std::vector<std::int64_t> CellChanges::new_rows() const {
    std::vector<std::int64_t> out;
    out.reserve(new_rows_.size());
    for (const auto& [row, head] : new_rows_) out.push_back(row);
    return out;
}

// Dropped cells count too, since their changes stay in the chain.
std::int64_t CellChanges::last_column(std::size_t row_index, std::int64_t row) const {
    std::int64_t last = 0;
    for (std::uint32_t at = first(row_index, row); at != 0; at = changes_[at - 1].next)
        last = std::max<std::int64_t>(last, changes_[at - 1].column);
    return last;
}

}  // namespace sheetmerge::workbook
