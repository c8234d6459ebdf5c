// Saving a worksheet by copying its XML with the changed rows rebuilt. A rebuilt row keeps its start
// tag (spans dropped when they no longer cover the cells), the bytes between its cells and every
// cell no change touches. Two ways of rebuilding a row give the same bytes:
// - an ordered row whose changes were all placed when made (CellChange::begin/end, from the row's
//   table at the store or fill) is spliced from those places without decoding its cells: the
//   original bytes up to each change in column order, the change, and the rest; only the start tag
//   is skimmed again (spans, a self-closing row that gains content);
// - an unordered row (written whole in column order), a row a shared formula's new master lies in,
//   and a row with an unplaced change (one too long for 32-bit offsets) are decoded up to the first
//   cell after the last change and rebuilt from that table.
#include "row_splice.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cell_read.h"
#include "cell_writer.h"
#include "decimal.h"
#include "large_memory.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whether every column in `columns` lies within one of the ranges of a row's spans ("1:5 7:9").
bool spans_cover(std::string_view spans, const std::vector<std::uint32_t>& columns) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::size_t at = 0;
    while (at < spans.size()) {
        while (at < spans.size() && spans[at] == ' ') ++at;
        if (at >= spans.size()) break;
        const std::size_t end = std::min(spans.find(' ', at), spans.size());
        const std::string_view item = spans.substr(at, end - at);
        const std::size_t colon = item.find(':');
        std::uint32_t low = 0, high = 0;
        if (colon == npos || !parse_index(item.substr(0, colon), low) || !parse_index(item.substr(colon + 1), high))
            return false;
        ranges.emplace_back(low, high);
        at = end;
    }
    return std::all_of(columns.begin(), columns.end(), [&](std::uint32_t column) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [&](const auto& range) { return column >= range.first && column <= range.second; });
    });
}

class RowSplicer {
public:
    RowSplicer(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, ByteSink& sink,
               SavedRowsCheck& check)
        : xml_(xml), index_(index), edits_(edits), sink_(sink), check_(check), decoder_(xml, index.markup) {}

    void run();

private:
    void walk_range(const Range& range, const std::function<void(std::int64_t, std::int64_t, std::string)>& visit);
    std::vector<std::pair<std::int64_t, std::size_t>> rows_to_rebuild() const;
    void splice_into_self_closing(std::string& out, const std::vector<std::pair<std::int64_t, std::size_t>>& rebuilt);
    void append_existing_row(std::string& out, const RowEntry& entry, std::size_t row_index);
    bool has_patches(std::int64_t row) const;
    void append_placed_row(std::string& out, const RowEntry& entry);
    void append_decoded_row(std::string& out, const RowEntry& entry);
    bool append_start_tag(std::string& out, const RowEntry& entry);
    std::size_t append_cells(std::string& out, std::int64_t row);
    void append_row_end(std::string& out, const RowEntry& entry, std::size_t rest, bool opens) const;
    void append_unchanged_cell(std::string& out, const CellSlot& slot, std::int64_t row, std::int64_t previous) const;
    std::size_t append_reference(std::string& out, std::size_t position, std::size_t cell_begin, std::int64_t row,
                                 std::int64_t column) const;
    void append_new_row(std::string& out, std::int64_t row);
    void append_change(std::string& out, const CellChange& change, std::size_t original_begin, std::size_t original_end,
                       std::int64_t row, std::size_t in_file);
    void hand_on(std::string& out);
    void flow(std::string& out);
    void release(std::string& out);

    std::string_view xml_;
    const SheetIndex& index_;
    const SheetEdits& edits_;
    ByteSink& sink_;
    SavedRowsCheck& check_;
    RowDecoder decoder_;
    CellPatches patches_;
    // Reused from row to row.
    RowLayout layout_;
    std::vector<const CellChange*> row_changes_;
    std::vector<std::uint32_t> columns_;
    std::size_t handed_on_ = 0;  // how much of the rebuilt rows' buffer the sink has
};

// Rebuilt rows are written into a buffer and handed to the sink before each stretch of bytes
// copied as they are and whenever piece_size more have been made. The buffer keeps them for the
// check until it holds check_size, then the check takes it over.
constexpr std::size_t piece_size = std::size_t{1} << 16;
constexpr std::size_t check_size = std::size_t{1} << 20;

void RowSplicer::hand_on(std::string& out) {
    if (out.size() > handed_on_) sink_.write(std::string_view(out).substr(handed_on_));
    handed_on_ = out.size();
}

// After rows were made: a piece for the sink, and the rows for the check once there are enough.
void RowSplicer::flow(std::string& out) {
    if (out.size() - handed_on_ >= piece_size) hand_on(out);
    if (out.size() >= check_size) release(out);
}

void RowSplicer::release(std::string& out) {
    hand_on(out);
    check_.take(out);
    handed_on_ = 0;
}

// A change written into its row, and reported to the check with the file's cell it replaces, or
// `in_file`, where in the file's row it goes when the file has no cell there (npos in a new row).
void RowSplicer::append_change(std::string& out, const CellChange& change, std::size_t original_begin,
                               std::size_t original_end, std::int64_t row, std::size_t in_file) {
    const std::size_t at = out.size();
    append_changed_cell(out, edits_.changes, change, xml_, original_begin, original_end, row, change.column);
    if (original_begin != npos)
        check_.cell_written(change, at, out.size(), original_begin, original_end);
    else
        check_.cell_written(change, at, out.size(), in_file, in_file);
}

void RowSplicer::run() {
    patches_ = formula_handoffs(index_.formulas, edits_.moved_groups, xml_, index_.markup.main,
                                [this](const Range& range, const auto& visit) { walk_range(range, visit); });
    const auto rebuilt = rows_to_rebuild();
    std::string out;
    out.reserve(check_size + check_size / 4);
    std::size_t cursor = 0;
    const auto copy_to = [&](std::size_t position) {
        if (position > cursor) {
            hand_on(out);
            sink_.write_unchanged(xml_.substr(cursor, position - cursor), cursor);
        }
        flow(out);
        cursor = position;
    };
    if (index_.has_dimension && edits_.used != index_.dimension &&
        index_.dimension_value_end <= index_.sheet_data_begin) {
        copy_to(index_.dimension_value_begin);
        out += edits_.used.text();
        cursor = index_.dimension_value_end;
    }
    if (index_.sheet_data_self_closing) {
        if (!rebuilt.empty()) {
            copy_to(index_.sheet_data_begin);
            splice_into_self_closing(out, rebuilt);
            cursor = index_.sheet_data_start_end;
        }
    } else {
        const std::vector<RowEntry>& rows = index_.rows;
        std::size_t next_file_row = 0;
        for (const auto& [row, place] : rebuilt) {
            if (place != CellChanges::new_row) {
                copy_to(rows[place].begin);
                append_existing_row(out, rows[place], place);
                cursor = rows[place].end;
                next_file_row = place + 1;
            } else {
                while (next_file_row < rows.size() && rows[next_file_row].number < row) ++next_file_row;
                copy_to(next_file_row < rows.size() ? rows[next_file_row].begin : index_.rows_end);
                append_new_row(out, row);
            }
        }
    }
    copy_to(xml_.size());
    hand_on(out);
    check_.finish(out);
}

// The cells of a range as they are now, for the formula handoffs.
void RowSplicer::walk_range(const Range& range,
                            const std::function<void(std::int64_t, std::int64_t, std::string)>& visit) {
    const std::vector<RowEntry>& rows = index_.rows;
    RowLayout layout;
    for (std::size_t place = index_.first_row_from(range.first_row);
         place < rows.size() && rows[place].number <= range.last_row; ++place) {
        const RowEntry& entry = rows[place];
        decoder_.decode_whole(entry, layout);
        for (std::size_t i = 0; i < layout.cells.size(); ++i) {
            const CellSlot& slot = layout.by_column_at(i);
            if (slot.column < range.first_column || slot.column > range.last_column) continue;
            std::string current(xml_.substr(slot.begin, slot.end - slot.begin));
            if (const CellChange* change = edits_.changes.find(place, entry.number, slot.column)) {
                current.clear();
                append_changed_cell(current, edits_.changes, *change, xml_, slot.begin, slot.end, entry.number,
                                    slot.column);
            }
            visit(entry.number, slot.column, std::move(current));
        }
    }
}

// The rows to rebuild, in order: (number, place in the row index or CellChanges::new_row).
std::vector<std::pair<std::int64_t, std::size_t>> RowSplicer::rows_to_rebuild() const {
    std::vector<std::pair<std::int64_t, std::size_t>> rebuilt;
    const CellChanges& changes = edits_.changes;
    if (!changes.empty()) {
        // Room for every row there can be, so that the list is not copied as it grows: the room
        // past the rows listed is never written and holds no memory.
        const std::vector<std::int64_t> new_rows = changes.new_rows();
        reserve_hinted(rebuilt, index_.rows.size() + new_rows.size() + patches_.size());
        for (std::size_t i = 0; i < index_.rows.size(); ++i)
            if (changes.row_changed(i)) rebuilt.emplace_back(index_.rows[i].number, i);
        for (const std::int64_t row : new_rows) rebuilt.emplace_back(row, CellChanges::new_row);
    }
    for (const auto& [position, cell] : patches_)
        rebuilt.emplace_back(position.first, index_.first_row_from(position.first));
    std::sort(rebuilt.begin(), rebuilt.end());
    rebuilt.erase(std::unique(rebuilt.begin(), rebuilt.end()), rebuilt.end());
    return rebuilt;
}

void RowSplicer::splice_into_self_closing(std::string& out,
                                          const std::vector<std::pair<std::int64_t, std::size_t>>& rebuilt) {
    std::string_view tag = xml_.substr(index_.sheet_data_begin, index_.sheet_data_start_end - index_.sheet_data_begin);
    tag.remove_suffix(2);  // "/>"
    out += tag;
    out += ">";
    for (const auto& [row, place] : rebuilt) {
        append_new_row(out, row);
        flow(out);
    }
    out += "</" + index_.sheet_data_name + ">";
}

void RowSplicer::append_existing_row(std::string& out, const RowEntry& entry, std::size_t row_index) {
    edits_.changes.row(row_index, entry.number, row_changes_);
    const bool placed = std::all_of(row_changes_.begin(), row_changes_.end(),
                                    [](const CellChange* change) { return change->placed(); });
    check_.row_begins(entry.number, out.size(), entry.begin, entry.end);
    if (entry.ordered && placed && !has_patches(entry.number))
        append_placed_row(out, entry);
    else
        append_decoded_row(out, entry);
    check_.row_ends(out.size());
}

bool RowSplicer::has_patches(std::int64_t row) const {
    const auto patch = patches_.lower_bound({row, 0});
    return patch != patches_.end() && patch->first.first == row;
}

// The row's bytes with each change put at its place, in column order (which is byte order in an
// ordered row). A dropped cell's follower without r, unless changed itself, gains its r.
void RowSplicer::append_placed_row(std::string& out, const RowEntry& entry) {
    decoder_.start(entry, layout_);  // the start tag alone
    const bool opens = append_start_tag(out, entry);
    std::size_t position = layout_.start_tag_end;
    for (std::size_t i = 0; i < row_changes_.size(); ++i) {
        const CellChange& change = *row_changes_[i];
        const std::size_t begin = entry.begin + change.begin;
        const std::size_t end = entry.begin + change.end;
        out += xml_.substr(position, begin - position);
        append_change(out, change, change.has_original() ? begin : npos, change.has_original() ? end : npos,
                      entry.number, begin);
        position = end;
        const bool follower_changed = i + 1 < row_changes_.size() && row_changes_[i + 1]->column == change.column + 1;
        if (!change.dropped || follower_changed) continue;
        if (const std::uint32_t follower = edits_.changes.follower(change))
            position = append_reference(out, position, entry.begin + follower, entry.number, change.column + 1);
    }
    append_row_end(out, entry, position, opens);
}

// The row decoded up to the first cell after the last change (which may lack r and follow a
// dropped cell), rebuilt from its table; the rest of the row is copied as it is.
void RowSplicer::append_decoded_row(std::string& out, const RowEntry& entry) {
    std::int64_t last_changed = row_changes_.empty() ? 0 : row_changes_.back()->column;
    const auto patched_end = patches_.lower_bound({entry.number + 1, 0});
    if (patched_end != patches_.begin() && std::prev(patched_end)->first.first == entry.number)
        last_changed = std::max(last_changed, std::prev(patched_end)->first.second);
    decoder_.start(entry, layout_);
    decoder_.extend(layout_, last_changed + 1);
    const bool opens = append_start_tag(out, entry);
    append_row_end(out, entry, append_cells(out, entry.number), opens);
}

// What follows the row's cells: its bytes from `rest` on, or the end tag a self-closing row that
// gained content needs.
void RowSplicer::append_row_end(std::string& out, const RowEntry& entry, std::size_t rest, bool opens) const {
    if (!layout_.self_closing) {
        out += xml_.substr(rest, entry.end - rest);
    } else if (opens) {
        out += "</";
        out += layout_.name;
        out += ">";
    }
}

// The start tag: as it was, unless spans no longer covers the cells or a self-closing row gains
// content. Returns whether the row is written with content.
bool RowSplicer::append_start_tag(std::string& out, const RowEntry& entry) {
    // The columns of the cells written anew (the others keep what spans said of them).
    columns_.clear();
    for (const CellChange* change : row_changes_)
        if (!change->dropped) columns_.push_back(change->column);
    std::string_view spans;
    const bool drop_spans = xml::find_attribute(layout_.attributes, "spans", spans) && !spans_cover(spans, columns_);
    const bool opens = !layout_.self_closing || !columns_.empty();
    if (drop_spans || (layout_.self_closing && opens)) {
        out += "<";
        out += layout_.name;
        xml::AttributeCursor cursor(layout_.attributes);
        std::string_view attribute, raw;
        while (cursor.next(attribute, raw))
            if (attribute != "spans" || !drop_spans) append_attribute(out, attribute, raw);
        out += opens ? ">" : "/>";
    } else {
        out += xml_.substr(entry.begin, layout_.start_tag_end - entry.begin);
    }
    return opens;
}

// The row's cells, changed ones written anew; returns where the rest of the row's bytes begins.
// An unordered row is written in column order: what comes before its first cell, its cells by
// column, then what follows its last cell (anything between cells, such as white space, goes).
std::size_t RowSplicer::append_cells(std::string& out, std::int64_t row) {
    std::int64_t previous = 0;
    std::size_t position = layout_.start_tag_end;
    if (!layout_.ordered && !layout_.cells.empty()) {
        out += xml_.substr(position, layout_.cells.front().begin - position);
        position = layout_.cells.back().end;
    }
    std::size_t next_change = 0;
    const auto emit = [&](const CellChange& change, std::size_t original_begin, std::size_t original_end) {
        append_change(out, change, original_begin, original_end, row, position);
        if (!change.dropped) previous = change.column;
    };
    for (std::size_t i = 0; i < layout_.cells.size(); ++i) {
        const CellSlot& slot = layout_.by_column_at(i);
        while (next_change < row_changes_.size() && row_changes_[next_change]->column < slot.column)
            emit(*row_changes_[next_change++], npos, npos);
        if (layout_.ordered) {
            out += xml_.substr(position, slot.begin - position);
            position = slot.end;
        }
        const CellChange* change = next_change < row_changes_.size() && row_changes_[next_change]->column == slot.column
                                       ? row_changes_[next_change++]
                                       : nullptr;
        if (const auto patch = patches_.find({row, slot.column}); patch != patches_.end()) {
            const std::size_t at = out.size();
            out += patch->second;
            check_.patch_written(slot.column, at, out.size(), slot.begin, slot.end);
            previous = slot.column;
        } else if (change) {
            emit(*change, slot.begin, slot.end);
        } else {
            append_unchanged_cell(out, slot, row, previous);
            previous = slot.column;
        }
    }
    while (next_change < row_changes_.size()) emit(*row_changes_[next_change++], npos, npos);
    return position;
}

// A cell without r follows the previous one; after a dropped or moved cell it must say where it is.
void RowSplicer::append_unchanged_cell(std::string& out, const CellSlot& slot, std::int64_t row,
                                       std::int64_t previous) const {
    std::size_t position = slot.begin;
    if (!slot.has_reference && previous != slot.column - 1)
        position = append_reference(out, position, slot.begin, row, slot.column);
    out += xml_.substr(position, slot.end - position);
}

// Copies the bytes from `position` through the name of the cell starting at `cell_begin`, then
// gives the cell its r. Returns where copying goes on.
std::size_t RowSplicer::append_reference(std::string& out, std::size_t position, std::size_t cell_begin,
                                         std::int64_t row, std::int64_t column) const {
    const xml::SkimmedTag start = xml::skim_start_tag(xml_, xml::TagMark{cell_begin, false});
    const std::size_t name_end = cell_begin + 1 + start.name.size();
    out += xml_.substr(position, name_end - position);
    append_reference_attribute(out, row, column);
    return name_end;
}

void RowSplicer::append_new_row(std::string& out, std::int64_t row) {
    std::vector<const CellChange*>& row_changes = row_changes_;
    edits_.changes.row(CellChanges::new_row, row, row_changes);
    const bool any =
        std::any_of(row_changes.begin(), row_changes.end(), [](const CellChange* c) { return !c->dropped; });
    if (!any) return;
    check_.row_begins(row, out.size(), npos, npos);
    out += "<" + index_.prefix + "row r=\"" + std::to_string(row) + "\">";
    for (const CellChange* change : row_changes) append_change(out, *change, npos, npos, row, npos);
    out += "</" + index_.prefix + "row>";
    check_.row_ends(out.size());
}

}  // namespace

void splice_rows(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, ByteSink& sink,
                 SavedRowsCheck& check) {
    RowSplicer(xml, index, edits, sink, check).run();
}

std::string splice_rows(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, SavedRowsCheck& check) {
    StringSink sink;
    sink.text.reserve(xml.size() + xml.size() / 16 + 64);
    splice_rows(xml, index, edits, sink, check);
    return std::move(sink.text);
}

}  // namespace sheetmerge::workbook
