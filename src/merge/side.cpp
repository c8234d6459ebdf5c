#include "side.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "chunked_export.h"
#include "console.h"
#include "error.h"
#include "large_memory.h"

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
void Side::absorbe(const ExportedRows& list_of_rows, bool override, bool highlight) {
    std::exception_ptr lookup_error;
    const std::vector<std::optional<std::int64_t>> rows = destination_rows(list_of_rows, lookup_error);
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
    join_index_.reset();  // built for this absorb; its memory is better spent on the save
    if (lookup_error) std::rethrow_exception(lookup_error);
}

// The destination row of every exported row, in source order, up to the first key whose lookup
// fails (its error goes to `lookup_error`).
std::vector<std::optional<std::int64_t>> Side::destination_rows(const ExportedRows& list_of_rows,
                                                                std::exception_ptr& lookup_error) {
    std::vector<std::optional<std::int64_t>> rows;
    if (list_of_rows.empty()) return rows;
    reserve_hinted(rows, list_of_rows.size());
    const JoinIndex& index = key_index();
    for (std::size_t position = 0; position < list_of_rows.size(); ++position) {
        if (position + slot_ahead < list_of_rows.size()) index.prefetch_slot(list_of_rows.key(position + slot_ahead));
        if (position + key_ahead < list_of_rows.size()) index.prefetch_key(list_of_rows.key(position + key_ahead));
        try {
            rows.push_back(find_row(list_of_rows.key(position)));
        } catch (...) {
            lookup_error = std::current_exception();
            break;
        }
    }
    return rows;
}

void Side::absorb_row(std::int64_t row, std::span<const CellValue> exported, bool override, bool highlight) {
    for (std::size_t k = 0; k + 1 < exported.size(); ++k) {
        if (k >= merge_cells_id.size()) {
            log(fmt::format("ERROR, no merge cell #{}, total merge cells are {}", k, merge_cells_id.size()), true);
            throw RunStopped(1);
        }
        const std::int64_t column = merge_cells_id[k];
        const CellValue& incoming = exported[k + 1];
        // The key index stays valid only while every join-column cell keeps its value.
        const workbook::MergeRule rule{override, !(column == *join_column_id && join_index_), highlight};
        const workbook::MergedCell merged = in_file(name, [&] {
            try {
                return sheet->merge_value(row, column, incoming, rule);
            } catch (const workbook::StoreRefused& refused) {
                throw for_source_key(refused.what(), exported.front(), incoming);
            }
        });
        if (merged.outcome == workbook::MergedCell::Outcome::kept) {
            log(fmt::format("SKIP ROW {} on col \"{}\" because override attempt (\"{}\" over \"{}\")", row,
                            (*merge_cell)[k], incoming.render(), merged.before.render()),
                true);
        } else if (merged.outcome == workbook::MergedCell::Outcome::refused) {
            throw for_source_key(
                fmt::format("internal error: a merge would change the join column of file \"{}\" at row {}", name, row),
                exported.front(), incoming);
        }
    }
}

}  // namespace sheetmerge
