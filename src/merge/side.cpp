#include "side.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "chunked_export.h"
#include "console.h"
#include "error.h"
#include "large_memory.h"
#include "parallel_tasks.h"

namespace sheetmerge {

namespace {

// Header names from the command line are texts; an absent name stands for the empty value.
bool header_matches(const std::optional<std::string>& name, const CellValue& cell) {
    if (!name) return cell.is_empty();
    return cell.kind() == CellValue::Kind::text && cell.as_text() == *name;
}

std::string render_name(const std::optional<std::string>& name) { return name ? *name : CellValue().render(); }

// Sheets with fewer rows than this are exported on one thread: starting threads would cost more.
constexpr std::int64_t parallel_export_rows = 2 * export_chunk_rows;

// How many lookups ahead the key index is asked to fetch a key's slot, then its bytes.
constexpr std::size_t slot_ahead = 16;
constexpr std::size_t key_ahead = 8;
// How many rows ahead the absorb asks for a destination row's entry, then its cells.
constexpr std::size_t entry_ahead = 12;
constexpr std::size_t cells_ahead = 6;
// How many source rows a range of the parallel absorb merges in order, at most, once its turn has
// come.
constexpr std::size_t in_order_rows = 512;

// A store that the destination refuses names the source row that asked for it.
Error for_source_key(std::string_view what, const CellValue& key, const CellValue& value) {
    return Error(
        fmt::format("{} (storing \"{}\" for the source row with key \"{}\")", what, value.render(), key.render()));
}

}  // namespace

Side::Side(std::string name_, std::optional<std::string> join_column_,
           std::optional<std::vector<std::string>> merge_cell_, std::int64_t max_empty_rows,
           std::int64_t max_empty_columns, bool verbose_, bool debug_)
    : name(std::move(name_)),
      join_column(std::move(join_column_)),
      merge_cell(std::move(merge_cell_)),
      max_erow(max_empty_rows),
      max_ecol(max_empty_columns),
      verbose(verbose_),
      debug(debug_) {}

bool Side::shown(bool forced, int severity) const { return forced || (verbose && severity < debug_severity) || debug; }

void Side::log(const std::string& message, bool forced, int severity) const {
    if (shown(forced, severity)) write_log_line(name, message);
}

std::int64_t Side::col_id(const std::optional<std::string>& col_name) const {
    // Right of the last cell of row 1 every read is empty, so the scan can conclude there: an
    // absent name matches the first such cell, any other name is never found.
    const std::int64_t last = sheet->last_column(1);
    std::int64_t empty_count = 0;
    for (std::int64_t column = 1; empty_count < max_ecol; ++column) {
        if (column > last) {
            if (!col_name) return column;
            break;
        }
        const CellValue value = read(1, column);
        if (header_matches(col_name, value)) return column;
        if (value.is_empty()) ++empty_count;
    }
    throw Error(fmt::format("Column \"{}\" not found in file \"{}\"", render_name(col_name), name));
}

void Side::find_join_id() {
    join_column_id = col_id(join_column);
    log(fmt::format("Found join column \"{}\" at position #{}", render_name(join_column), *join_column_id));
}

void Side::find_merge_cells_id() {
    merge_cells_id.clear();
    if (!merge_cell) {
        throw Error(
            fmt::format("No merge column given for file \"{}\": name at least one column to merge with "
                        "-m/--merge-cell",
                        name));
    }
    for (const auto& merge_name : *merge_cell) {
        merge_cells_id.push_back(col_id(merge_name));
        log(fmt::format("Found merge column \"{}\" at position #{}", merge_name, merge_cells_id.back()));
    }
}

std::optional<std::int64_t> Side::join_row(const CellValue& cell_content) {
    const auto row = find_row(cell_content);
    if (!row) log(not_found_message(cell_content));
    return row;
}

std::optional<std::int64_t> Side::find_row(const CellValue& key) {
    return in_file(name, [&] { return key_index().find(key); });
}

const JoinIndex& Side::key_index(unsigned threads) {
    // A failure of the build ahead is thrown here, once, as the build here would have thrown it.
    if (join_index_error_) std::rethrow_exception(std::exchange(join_index_error_, nullptr));
    if (!join_index_) {
        in_file(name, [&] {
            join_index_.emplace(*sheet, *join_column_id, max_erow, threads == 0 ? usable_threads() : threads);
        });
    }
    return *join_index_;
}

void Side::build_key_index(unsigned threads) {
    try {
        key_index(threads);
    } catch (...) {
        join_index_error_ = std::current_exception();
    }
}

std::string Side::not_found_message(const CellValue& key) const {
    return fmt::format("WARNING, cell with content \"{}\" not found in file \"{}\"", key.render(), name);
}

std::vector<CellValue> Side::export_cells(std::int64_t row_id) const {
    std::vector<CellValue> values;
    values.reserve(merge_cells_id.size());
    for (const auto column : merge_cells_id) values.push_back(read(row_id, column));
    log_export_line(row_id, values);
    return values;
}

void Side::log_export_line(std::int64_t row_id, const std::vector<CellValue>& values) const {
    if (!debug) return;  // a debug line: shown only with debug on, whatever verbose says
    std::string cells;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) cells += ", ";
        if (!values[i].is_empty()) cells += values[i].render();
    }
    log(fmt::format("Row #{} exported the following cells: {}", row_id, cells), false, debug_severity);
}

ExportedRows Side::export_all_cells(unsigned threads, bool last_read) const {
    // Debug lines come out row by row as the scan visits them, also past the last row: that scan
    // reads cell by cell. Otherwise the rows are read in bulk, each row decoded once.
    if (debug) return export_in_order();
    const std::int64_t last = sheet->last_row();
    if (last - 1 < parallel_export_rows) threads = 1;
    return export_in_chunks(ExportScan{*sheet, name, 2, last, export_columns(), max_erow, last_read ? sheet : nullptr},
                            threads);
}

std::vector<std::int64_t> Side::export_columns() const {
    std::vector<std::int64_t> columns{*join_column_id};
    columns.insert(columns.end(), merge_cells_id.begin(), merge_cells_id.end());
    return columns;
}

ExportedRows Side::export_in_order() const {
    ExportedRows rows(merge_cells_id.size() + 1);
    // Below the last row that holds anything every key is empty and every value too: without
    // debug lines nothing more can be exported or written, so the scan concludes there. With
    // them, the remaining visits still write their lines, up to the sheet's last possible row.
    const std::int64_t last = sheet->last_row();
    std::int64_t empty_count = 0;
    for (std::int64_t row = 2; empty_count < max_erow; ++row) {
        if (row > last && (!debug || row > workbook::Worksheet::max_rows)) break;
        CellValue key = read(row, *join_column_id);
        std::vector<CellValue> values = export_cells(row);
        if (key.is_empty()) {
            ++empty_count;
            continue;
        }
        rows.append(std::move(key), values);
    }
    return rows;
}

CellValue Side::read(std::int64_t row, std::int64_t column) const {
    return in_file(name, [&] { return sheet->read(row, column); });
}

// Every key is looked up first, so that the lookups of many keys overlap their waits on memory;
// then the rows are applied in source order, each writing its lines as it goes. A lookup that
// fails stops the absorb where looking up and applying each row in turn would have: after the
// rows before it.
void Side::absorbe(const ExportedRows& list_of_rows, bool override, bool highlight, unsigned threads,
                   const AbsorbCut& cut) {
    std::exception_ptr lookup_error;
    const std::vector<std::optional<std::int64_t>> rows = destination_rows(list_of_rows, lookup_error, threads, cut);
    if (threads > 1 && rows.size() >= cut.min_rows && !sheet->changed()) {
        absorb_in_ranges(list_of_rows, rows, override, highlight, threads, cut);
    } else {
        for (std::size_t position = 0; position < rows.size(); ++position) {
            if (position + entry_ahead < rows.size() && rows[position + entry_ahead])
                sheet->prefetch_entry(*rows[position + entry_ahead]);
            if (position + cells_ahead < rows.size() && rows[position + cells_ahead])
                sheet->prefetch_cells(*rows[position + cells_ahead]);
            if (rows[position]) {
                absorb_row(*rows[position], list_of_rows.row(position), override, highlight);
            } else if (shown(false, 4)) {  // the warning is formatted only when it shows
                log(not_found_message(list_of_rows.key(position)));
            }
        }
    }
    join_index_.reset();  // built for this absorb; its memory is better spent on the save
    if (lookup_error) std::rethrow_exception(lookup_error);
}

// The destination row of every exported row, in source order, up to the first key whose lookup
// fails (its error goes to `lookup_error`).
std::vector<std::optional<std::int64_t>> Side::destination_rows(const ExportedRows& list_of_rows,
                                                                std::exception_ptr& lookup_error, unsigned threads,
                                                                const AbsorbCut& cut) {
    std::vector<std::optional<std::int64_t>> rows;
    if (list_of_rows.empty()) return rows;
    reserve_hinted(rows, list_of_rows.size());
    const JoinIndex& index = key_index();
    // The lookups of positions [begin, end) into rows; the position of the first that fails, else end.
    const auto look_up = [&](std::size_t begin, std::size_t end, std::exception_ptr& error) {
        for (std::size_t position = begin; position < end; ++position) {
            if (position + slot_ahead < end) index.prefetch_slot(list_of_rows.key(position + slot_ahead));
            if (position + key_ahead < end) index.prefetch_key(list_of_rows.key(position + key_ahead));
            try {
                rows[position] = in_file(name, [&] { return index.find(list_of_rows.key(position)); });
            } catch (...) {
                error = std::current_exception();
                return position;
            }
        }
        return end;
    };
    rows.resize(list_of_rows.size());
    if (threads < 2 || list_of_rows.size() < cut.min_rows) {
        rows.resize(look_up(0, list_of_rows.size(), lookup_error));
        return rows;
    }
    // Lookups only read the index: chunks of positions side by side, the first failure in source
    // order the one kept, and the rows up to it.
    const std::size_t lookup_chunk = std::max<std::size_t>(1, cut.lookup_rows);
    const std::size_t chunks = (list_of_rows.size() + lookup_chunk - 1) / lookup_chunk;
    std::vector<std::size_t> ends(chunks);
    std::vector<std::exception_ptr> errors(chunks);
    run_tasks(chunks, threads, [&](std::size_t chunk) {
        const std::size_t begin = chunk * lookup_chunk;
        ends[chunk] = look_up(begin, std::min(begin + lookup_chunk, list_of_rows.size()), errors[chunk]);
    });
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        if (errors[chunk]) {
            rows.resize(ends[chunk]);
            lookup_error = errors[chunk];
            break;
        }
    }
    return rows;
}

void Side::absorb_row(std::int64_t row, std::span<const CellValue> exported, bool override, bool highlight) {
    for (std::size_t k = 0; k + 1 < exported.size(); ++k) {
        absorb_cell(
            row, exported, k, override, highlight,
            [&](std::int64_t column, const CellValue& incoming, const workbook::MergeRule& rule) {
                return sheet->merge_value(row, column, incoming, rule);
            },
            [&](const std::string& line) { log(line, true); });
    }
}

template <typename Merge, typename Line>
void Side::absorb_cell(std::int64_t row, std::span<const CellValue> exported, std::size_t k, bool override,
                       bool highlight, Merge&& merge, Line&& line) const {
    if (k >= merge_cells_id.size()) {
        line(fmt::format("ERROR, no merge cell #{}, total merge cells are {}", k, merge_cells_id.size()));
        throw RunStopped(1);
    }
    const std::int64_t column = merge_cells_id[k];
    const CellValue& incoming = exported[k + 1];
    // The key index stays valid only while every join-column cell keeps its value.
    const workbook::MergeRule rule{override, !(column == *join_column_id && join_index_), highlight};
    const workbook::MergedCell merged = in_file(name, [&] {
        try {
            return merge(column, incoming, rule);
        } catch (const workbook::StoreRefused& refused) {
            throw for_source_key(refused.what(), exported.front(), incoming);
        }
    });
    if (merged.outcome == workbook::MergedCell::Outcome::kept) {
        line(fmt::format("SKIP ROW {} on col \"{}\" because override attempt (\"{}\" over \"{}\")", row,
                         (*merge_cell)[k], incoming.render(), merged.before.render()));
    } else if (merged.outcome == workbook::MergedCell::Outcome::refused) {
        throw for_source_key(
            fmt::format("internal error: a merge would change the join column of file \"{}\" at row {}", name, row),
            exported.front(), incoming);
    }
}

// The rows are cut into ranges of destination rows; each range takes, in source order, the source
// rows that reach it (one key reaches one row, so both rows of a key met twice go to one range, in
// order), and its merges are kept apart (a worksheet edit) with their lines until both are joined:
// the lines in source order, the edits in row order.
//
// Ranges run side by side in rounds. A merge that a range cannot make beside the others (one that
// would change the workbook's styles, whose formats are numbered in the order asked for) or that
// fails stops its range there. After each round the stop earliest in source order is taken on,
// on this thread, as one thread would: every row before it, in every range, is done by then, and
// the merges the other ranges made after it used only formats that were already there, which
// whatever it adds does not change. A failure there is the absorb's: the lines before it are
// written, and the sheet is left as one thread leaves it (the rows before it merged again, on the
// sheet itself, without their lines).
void Side::absorb_in_ranges(const ExportedRows& list_of_rows, const std::vector<std::optional<std::int64_t>>& rows,
                            bool override, bool highlight, unsigned threads, const AbsorbCut& cut) {
    const std::int64_t range_rows = std::max<std::int64_t>(1, cut.range_rows);
    std::int64_t top = 1;
    for (const std::optional<std::int64_t>& row : rows)
        if (row) top = std::max(top, *row);
    const auto range_of = [&](std::int64_t row) { return static_cast<std::size_t>((row - 1) / range_rows); };
    const std::size_t range_count = range_of(top) + 1;

    // The positions of each range, in source order: range r holds positions[starts[r] .. starts[r + 1]).
    std::vector<std::size_t> starts(range_count + 1, 0);
    for (const std::optional<std::int64_t>& row : rows)
        if (row) ++starts[range_of(*row) + 1];
    for (std::size_t r = 0; r < range_count; ++r) starts[r + 1] += starts[r];
    std::vector<std::size_t> positions(starts.back());
    {
        std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t position = 0; position < rows.size(); ++position)
            if (rows[position]) positions[fill[range_of(*rows[position])]++] = position;
    }
    std::vector<std::int64_t> first_rows(range_count);
    for (std::size_t r = 0; r < range_count; ++r) first_rows[r] = static_cast<std::int64_t>(r) * range_rows + 1;
    std::vector<workbook::Worksheet::RowsEdit> edits = sheet->edit_rows(first_rows);

    struct Progress {
        std::size_t next = 0;                                    // positions[next] is the range's next source row
        std::size_t cell = 0;                                    // the first of its cells not merged yet
        std::vector<std::pair<std::size_t, std::string>> lines;  // (source position, line), in order
        std::size_t written = 0;                                 // lines already logged
    };
    std::vector<Progress> progress(range_count);
    for (std::size_t r = 0; r < range_count; ++r) progress[r].next = starts[r];

    const auto merge_into = [&](std::size_t r, std::int64_t row, bool in_order) {
        return [&edit = edits[r], row, in_order](std::int64_t column, const CellValue& incoming,
                                                 const workbook::MergeRule& rule) {
            return edit.merge_value(row, column, incoming, rule, in_order);
        };
    };
    // Runs range r until it ends or stops; a cell that stops it keeps no line.
    const auto advance = [&](std::size_t r) {
        Progress& range = progress[r];
        workbook::Worksheet::RowsEdit& edit = edits[r];
        const std::size_t end = starts[r + 1];
        for (; range.next < end; ++range.next, range.cell = 0) {
            if (range.next + entry_ahead < end) edit.prefetch_entry(*rows[positions[range.next + entry_ahead]]);
            if (range.next + cells_ahead < end) edit.prefetch_cells(*rows[positions[range.next + cells_ahead]]);
            const std::size_t position = positions[range.next];
            const std::int64_t row = *rows[position];
            const std::span<const CellValue> exported = list_of_rows.row(position);
            for (; range.cell + 1 < exported.size(); ++range.cell) {
                const std::size_t kept = range.lines.size();
                try {
                    absorb_cell(row, exported, range.cell, override, highlight, merge_into(r, row, false),
                                [&](const std::string& line) { range.lines.emplace_back(position, line); });
                } catch (...) {  // taken on again in order, where it fails as it fails here, if it does
                    range.lines.resize(kept);
                    return;
                }
            }
        }
    };

    // The lines of the source rows before `end`, in source order.
    std::size_t written = 0;
    const auto write_lines_before = [&](std::size_t end) {
        for (; written < end; ++written) {
            if (!rows[written]) {
                if (shown(false, 4)) log(not_found_message(list_of_rows.key(written)));
                continue;
            }
            Progress& range = progress[range_of(*rows[written])];
            for (; range.written < range.lines.size() && range.lines[range.written].first == written; ++range.written)
                log(range.lines[range.written].second, true);
        }
    };

    // Range r's next source row merged in order, on this thread, once every row before it is done.
    const auto take_on_in_order = [&](std::size_t r) {
        Progress& range = progress[r];
        const std::size_t position = positions[range.next];
        write_lines_before(position);
        for (; range.written < range.lines.size(); ++range.written) log(range.lines[range.written].second, true);
        const std::int64_t row = *rows[position];
        const std::span<const CellValue> exported = list_of_rows.row(position);
        try {
            for (; range.cell + 1 < exported.size(); ++range.cell)
                absorb_cell(row, exported, range.cell, override, highlight, merge_into(r, row, true),
                            [&](const std::string& line) { log(line, true); });
        } catch (...) {
            edits.clear();
            try {
                for (std::size_t before = 0; before <= position; ++before)
                    if (rows[before])
                        for (std::size_t k = 0; k + 1 < list_of_rows.row(before).size(); ++k)
                            absorb_cell(
                                *rows[before], list_of_rows.row(before), k, override, highlight,
                                [&](std::int64_t column, const CellValue& incoming, const workbook::MergeRule& rule) {
                                    return sheet->merge_value(*rows[before], column, incoming, rule);
                                },
                                [](const std::string&) {});
            } catch (...) {  // the failure met again: the first one is thrown
            }
            throw;
        }
        written = position + 1;
        ++range.next;
        range.cell = 0;
    };
    // The source position where range r goes on, none when it is done.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const auto next_of = [&](std::size_t r) {
        return progress[r].next < starts[r + 1] ? positions[progress[r].next] : none;
    };

    for (;;) {
        run_tasks(range_count, threads, advance);
        std::size_t stopped = range_count;
        for (std::size_t r = 0; r < range_count; ++r)
            if (next_of(r) != none && (stopped == range_count || next_of(r) < next_of(stopped))) stopped = r;
        if (stopped == range_count) break;
        // The range goes on in order while its rows come before every other range's stop: one that
        // needs many new formats then takes few rounds.
        std::size_t others = none;
        for (std::size_t r = 0; r < range_count; ++r)
            if (r != stopped) others = std::min(others, next_of(r));
        take_on_in_order(stopped);
        for (std::size_t taken = 1; taken < in_order_rows && next_of(stopped) < others; ++taken)
            take_on_in_order(stopped);
    }
    write_lines_before(rows.size());
    sheet->join(edits);
}

}  // namespace sheetmerge
