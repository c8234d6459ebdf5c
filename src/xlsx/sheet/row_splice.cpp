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
// The rows to rebuild are cut into ranges of about a MiB of the file (and at most a few thousand
// rows), each spliced into a buffer of its own, on as many threads as may run; the ranges are
// handed to the sink and the check in row order, at most one more range than threads in flight.
// A range's bytes do not depend on which thread made them or on where the others were cut, so the
// saved bytes are those of one thread; the first failure in row order is the one thrown.
#include "row_splice.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cell_read.h"
#include "cell_writer.h"
#include "decimal.h"
#include "large_memory.h"
#include "thread_count.h"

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

using RebuiltRows = std::vector<std::pair<std::int64_t, std::size_t>>;  // (number, place or new_row)

// What every range reads: the sheet, its edits and the rows to rebuild, fixed before any range is made.
struct SpliceInput {
    std::string_view xml;
    const SheetIndex& index;
    const SheetEdits& edits;
    CellPatches patches;
    RebuiltRows rebuilt;
    bool into_self_closing = false;  // new rows of a sheet whose <sheetData/> is self-closing
};

// Entries [first, last) of the rows to rebuild, with the file's bytes from `begin` up to the first
// of them and from the last of them up to `end` (none between rows of a self-closing sheet).
struct RowRange {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next_file_row = 0;  // the first file row not before the range's first entry
};

// A stretch of a range's bytes, in order: of the file's XML, or of the range's own buffer.
struct Piece {
    bool from_file = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// What a range made: its rebuilt rows, the pieces that make its bytes, the rows for the check,
// or its failure.
struct RangeOutput {
    explicit RangeOutput(const CellChanges& changes) : reports(changes) {}
    std::string rows;
    std::vector<Piece> pieces;
    SavedRowsCheck::Rows reports;
    std::exception_ptr failure;
};

// Makes ranges one after another: the rows rebuilt, with what lies between them.
class RangeWriter {
public:
    explicit RangeWriter(const SpliceInput& input)
        : xml_(input.xml),
          index_(input.index),
          edits_(input.edits),
          input_(input),
          patches_(input.patches),
          decoder_(input.xml, input.index.markup) {}

    // Throws what rebuilding a row throws; `output` is then partly made.
    void write(const RowRange& range, RangeOutput& output);

private:
    void copy_to(std::size_t position);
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

    std::string_view xml_;
    const SheetIndex& index_;
    const SheetEdits& edits_;
    const SpliceInput& input_;
    const CellPatches& patches_;
    RowDecoder decoder_;
    // The range being made.
    RangeOutput* output_ = nullptr;
    SavedRowsCheck::Rows* check_ = nullptr;
    std::size_t cursor_ = 0;  // where the file's bytes not yet in a piece begin
    std::size_t handed_ = 0;  // how much of the range's buffer is in pieces
    // Reused from row to row.
    RowLayout layout_;
    std::vector<const CellChange*> row_changes_;
    std::vector<std::uint32_t> columns_;
};

// A range ends its buffer's piece and adds the file's bytes up to `position`.
void RangeWriter::copy_to(std::size_t position) {
    if (position > cursor_) {
        const std::size_t made = output_->rows.size();
        if (made > handed_) output_->pieces.push_back({false, handed_, made});
        handed_ = made;
        output_->pieces.push_back({true, cursor_, position});
    }
    cursor_ = position;
}

void RangeWriter::write(const RowRange& range, RangeOutput& output) {
    output.rows.clear();
    output.pieces.clear();
    output_ = &output;
    check_ = &output.reports;
    cursor_ = range.begin;
    handed_ = 0;
    std::string& out = output.rows;
    const std::vector<RowEntry>& rows = index_.rows;
    std::size_t next_file_row = range.next_file_row;
    for (std::size_t i = range.first; i < range.last; ++i) {
        const auto& [row, place] = input_.rebuilt[i];
        if (input_.into_self_closing) {
            append_new_row(out, row);
        } else if (place != CellChanges::new_row) {
            copy_to(rows[place].begin);
            append_existing_row(out, rows[place], place);
            cursor_ = rows[place].end;
            next_file_row = place + 1;
        } else {
            while (next_file_row < rows.size() && rows[next_file_row].number < row) ++next_file_row;
            copy_to(next_file_row < rows.size() ? rows[next_file_row].begin : index_.rows_end);
            append_new_row(out, row);
        }
    }
    if (!input_.into_self_closing) copy_to(range.end);
    if (out.size() > handed_) output.pieces.push_back({false, handed_, out.size()});
}

// A change written into its row, and reported to the check with the file's cell it replaces, or
// `in_file`, where in the file's row it goes when the file has no cell there (npos in a new row).
void RangeWriter::append_change(std::string& out, const CellChange& change, std::size_t original_begin,
                                std::size_t original_end, std::int64_t row, std::size_t in_file) {
    const std::size_t at = out.size();
    append_changed_cell(out, edits_.changes, change, xml_, original_begin, original_end, row, change.column);
    if (original_begin != npos)
        check_->cell_written(change, at, out.size(), original_begin, original_end);
    else
        check_->cell_written(change, at, out.size(), in_file, in_file);
}

// Cuts the rows to rebuild into ranges: a new range begins at a row once the range so far spans
// range_bytes of the file or holds range_rows rows.
constexpr std::size_t range_bytes = std::size_t{1} << 20;
constexpr std::size_t range_rows = 4096;

// Where the file's bytes before rebuilt row `i` end: the file row's start, or for a new row the
// start of the first file row after it (the end of the rows when there is none).
std::size_t file_position(const SpliceInput& input, std::size_t i, std::size_t& next_file_row) {
    const auto& [row, place] = input.rebuilt[i];
    const std::vector<RowEntry>& rows = input.index.rows;
    next_file_row = place != CellChanges::new_row ? place : input.index.first_row_from(row);
    return next_file_row < rows.size() ? rows[next_file_row].begin : input.index.rows_end;
}

std::vector<RowRange> cut_ranges(const SpliceInput& input, std::size_t begin, std::size_t end) {
    std::vector<RowRange> ranges(1);
    ranges[0].begin = begin;
    ranges[0].next_file_row = 0;
    const std::vector<RowEntry>& rows = input.index.rows;
    for (std::size_t i = 0; i < input.rebuilt.size(); ++i) {
        RowRange& current = ranges.back();
        const std::size_t place = input.rebuilt[i].second;
        const bool spans_enough = !input.into_self_closing && place != CellChanges::new_row &&
                                  rows[place].begin - current.begin >= range_bytes;
        if (i > current.first && (spans_enough || i - current.first >= range_rows)) {
            RowRange next;
            next.first = i;
            next.begin = input.into_self_closing ? begin : file_position(input, i, next.next_file_row);
            current.last = i;
            current.end = next.begin;
            ranges.push_back(next);
        }
    }
    ranges.back().last = input.rebuilt.size();
    ranges.back().end = end;
    return ranges;
}

// Makes the ranges on up to `threads` threads and hands each to `hand` in order, on this thread.
// At most one more range than workers is made ahead of the one handed; a range's failure is thrown
// when its turn comes. With one thread (or when no thread can be started) every range is made here.
class RangePipeline {
public:
    RangePipeline(const SpliceInput& input, const std::vector<RowRange>& ranges, unsigned threads)
        : input_(input), ranges_(ranges), threads_(std::min<std::size_t>(threads, ranges.size())) {}

    ~RangePipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        workers_.clear();  // joins them
    }

    RangePipeline(const RangePipeline&) = delete;
    RangePipeline& operator=(const RangePipeline&) = delete;

    template <typename Hand>
    void run(Hand&& hand) {
        if (threads_ > 1) start();
        if (workers_.empty()) {
            RangeWriter writer(input_);
            RangeOutput output(input_.edits.changes);
            for (const RowRange& range : ranges_) {
                writer.write(range, output);
                hand(output);
            }
            return;
        }
        for (std::size_t k = 0; k < ranges_.size(); ++k) {
            Slot& slot = slots_[k % slots_.size()];
            {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [&] { return slot.made; });
            }
            if (slot.output.failure) std::rethrow_exception(slot.output.failure);
            hand(slot.output);
            {
                std::lock_guard lock(mutex_);
                slot.made = false;
                handed_ = k + 1;
            }
            work_.notify_all();
        }
    }

private:
    struct Slot {
        explicit Slot(const CellChanges& changes) : output(changes) {}
        RangeOutput output;
        bool made = false;
    };

    void start() {
        for (unsigned t = 0; t < threads_; ++t) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // those running make every range
            }
        }
        for (std::size_t i = 0; i < workers_.size() + 1; ++i) slots_.emplace_back(input_.edits.changes);
        // The slots exist before any worker takes a range.
        std::lock_guard lock(mutex_);
        ready_ = true;
        work_.notify_all();
    }

    void work() {
        std::optional<RangeWriter> writer;
        for (;;) {
            std::size_t k = 0;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] {
                    return stopping_ || (ready_ && (next_ == ranges_.size() || next_ < handed_ + slots_.size()));
                });
                if (stopping_ || next_ == ranges_.size()) return;
                k = next_++;
            }
            Slot& slot = slots_[k % slots_.size()];
            slot.output.failure = nullptr;
            try {
                if (!writer) writer.emplace(input_);
                writer->write(ranges_[k], slot.output);
            } catch (...) {
                slot.output.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                slot.made = true;
            }
            done_.notify_all();
        }
    }

    const SpliceInput& input_;
    const std::vector<RowRange>& ranges_;
    std::size_t threads_;
    std::deque<Slot> slots_;  // range k is made in slot k % size
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::size_t next_ = 0;    // the next range to make
    std::size_t handed_ = 0;  // ranges handed
    bool ready_ = false;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// Rebuilt rows are handed to the sink in pieces of at most piece_size.
constexpr std::size_t piece_size = std::size_t{1} << 16;

class RowSplicer {
public:
    RowSplicer(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, ByteSink& sink,
               SavedRowsCheck& check)
        : xml_(xml), index_(index), edits_(edits), sink_(sink), check_(check), decoder_(xml, index.markup) {}

    void run();

private:
    void walk_range(const Range& range, const std::function<void(std::int64_t, std::int64_t, std::string)>& visit);
    RebuiltRows rows_to_rebuild(const CellPatches& patches) const;
    void hand(RangeOutput& output);

    std::string_view xml_;
    const SheetIndex& index_;
    const SheetEdits& edits_;
    ByteSink& sink_;
    SavedRowsCheck& check_;
    RowDecoder decoder_;
};

void RowSplicer::hand(RangeOutput& output) {
    for (const Piece& piece : output.pieces) {
        if (piece.from_file) {
            sink_.write_unchanged(xml_.substr(piece.begin, piece.end - piece.begin), piece.begin);
            continue;
        }
        for (std::size_t at = piece.begin; at < piece.end; at += piece_size)
            sink_.write(std::string_view(output.rows).substr(at, std::min(piece_size, piece.end - at)));
    }
    if (!output.reports.empty()) check_.take(output.rows, output.reports);
}

void RowSplicer::run() {
    SpliceInput input{xml_, index_, edits_, {}, {}, false};
    input.patches = formula_handoffs(index_.formulas, edits_.moved_groups, xml_, index_.markup.main,
                                     [this](const Range& range, const auto& visit) { walk_range(range, visit); });
    input.rebuilt = rows_to_rebuild(input.patches);
    input.into_self_closing = index_.sheet_data_self_closing && !input.rebuilt.empty();
    std::size_t cursor = 0;
    if (index_.has_dimension && edits_.used != index_.dimension &&
        index_.dimension_value_end <= index_.sheet_data_begin) {
        sink_.write_unchanged(xml_.substr(0, index_.dimension_value_begin), 0);
        sink_.write(edits_.used.text());
        cursor = index_.dimension_value_end;
    }
    std::size_t end = xml_.size();
    if (input.into_self_closing) {
        std::string_view tag =
            xml_.substr(index_.sheet_data_begin, index_.sheet_data_start_end - index_.sheet_data_begin);
        tag.remove_suffix(2);  // "/>"
        sink_.write_unchanged(xml_.substr(cursor, index_.sheet_data_begin - cursor), cursor);
        sink_.write_unchanged(tag, index_.sheet_data_begin);
        sink_.write(">");
        cursor = end = index_.sheet_data_start_end;
    }
    const std::vector<RowRange> ranges = cut_ranges(input, cursor, end);
    RangePipeline(input, ranges, usable_threads()).run([this](RangeOutput& output) { hand(output); });
    if (input.into_self_closing) {
        sink_.write("</" + index_.sheet_data_name + ">");
        sink_.write_unchanged(xml_.substr(end), end);
    }
    std::string none;
    check_.finish(none);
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
RebuiltRows RowSplicer::rows_to_rebuild(const CellPatches& patches) const {
    RebuiltRows rebuilt;
    const CellChanges& changes = edits_.changes;
    if (!changes.empty()) {
        // Room for every row there can be, so that the list is not copied as it grows: the room
        // past the rows listed is never written and holds no memory.
        const std::vector<std::int64_t> new_rows = changes.new_rows();
        reserve_hinted(rebuilt, index_.rows.size() + new_rows.size() + patches.size());
        for (std::size_t i = 0; i < index_.rows.size(); ++i)
            if (changes.row_changed(i)) rebuilt.emplace_back(index_.rows[i].number, i);
        for (const std::int64_t row : new_rows) rebuilt.emplace_back(row, CellChanges::new_row);
    }
    for (const auto& [position, cell] : patches)
        rebuilt.emplace_back(position.first, index_.first_row_from(position.first));
    std::sort(rebuilt.begin(), rebuilt.end());
    rebuilt.erase(std::unique(rebuilt.begin(), rebuilt.end()), rebuilt.end());
    return rebuilt;
}

void RangeWriter::append_existing_row(std::string& out, const RowEntry& entry, std::size_t row_index) {
    edits_.changes.row(row_index, entry.number, row_changes_);
    const bool placed = std::all_of(row_changes_.begin(), row_changes_.end(),
                                    [](const CellChange* change) { return change->placed(); });
    check_->row_begins(entry.number, out.size(), entry.begin, entry.end);
    if (entry.ordered && placed && !has_patches(entry.number))
        append_placed_row(out, entry);
    else
        append_decoded_row(out, entry);
    check_->row_ends(out.size());
}

bool RangeWriter::has_patches(std::int64_t row) const {
    const auto patch = patches_.lower_bound({row, 0});
    return patch != patches_.end() && patch->first.first == row;
}

// The row's bytes with each change put at its place, in column order (which is byte order in an
// ordered row). A dropped cell's follower without r, unless changed itself, gains its r.
void RangeWriter::append_placed_row(std::string& out, const RowEntry& entry) {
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
void RangeWriter::append_decoded_row(std::string& out, const RowEntry& entry) {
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
void RangeWriter::append_row_end(std::string& out, const RowEntry& entry, std::size_t rest, bool opens) const {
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
bool RangeWriter::append_start_tag(std::string& out, const RowEntry& entry) {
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
std::size_t RangeWriter::append_cells(std::string& out, std::int64_t row) {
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
            check_->patch_written(slot.column, at, out.size(), slot.begin, slot.end);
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
void RangeWriter::append_unchanged_cell(std::string& out, const CellSlot& slot, std::int64_t row,
                                        std::int64_t previous) const {
    std::size_t position = slot.begin;
    if (!slot.has_reference && previous != slot.column - 1)
        position = append_reference(out, position, slot.begin, row, slot.column);
    out += xml_.substr(position, slot.end - position);
}

// Copies the bytes from `position` through the name of the cell starting at `cell_begin`, then
// gives the cell its r. Returns where copying goes on.
std::size_t RangeWriter::append_reference(std::string& out, std::size_t position, std::size_t cell_begin,
                                          std::int64_t row, std::int64_t column) const {
    const xml::SkimmedTag start = xml::skim_start_tag(xml_, xml::TagMark{cell_begin, false});
    const std::size_t name_end = cell_begin + 1 + start.name.size();
    out += xml_.substr(position, name_end - position);
    append_reference_attribute(out, row, column);
    return name_end;
}

void RangeWriter::append_new_row(std::string& out, std::int64_t row) {
    std::vector<const CellChange*>& row_changes = row_changes_;
    edits_.changes.row(CellChanges::new_row, row, row_changes);
    const bool any =
        std::any_of(row_changes.begin(), row_changes.end(), [](const CellChange* c) { return !c->dropped; });
    if (!any) return;
    check_->row_begins(row, out.size(), npos, npos);
    out += "<" + index_.prefix + "row r=\"" + std::to_string(row) + "\">";
    for (const CellChange* change : row_changes) append_change(out, *change, npos, npos, row, npos);
    out += "</" + index_.prefix + "row>";
    check_->row_ends(out.size());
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
