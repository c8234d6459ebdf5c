#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cell_value.h"
#include "console.h"
#include "exported_rows.h"
#include "join_index.h"
#include "thread_count.h"
#include "workbook.h"
#include "worksheet.h"

namespace sheetmerge {

// How the absorb cuts its work: the key lookups into chunks of `lookup_rows` source rows, the
// merges into ranges of `range_rows` destination rows, each merged by one thread at a time; fewer
// than `min_rows` exported rows are absorbed on one thread, as threads would cost more than they
// save. The cut never changes what the absorb does.
struct AbsorbCut {
    std::int64_t range_rows = 8192;
    std::size_t min_rows = 32768;
    std::size_t lookup_rows = 16384;
};

// One side of a merge: the workbook at `name`, its selected worksheet, the headers sought and the
// columns found for them. Every line the engine writes to standard output comes from `log`.
class Side {
public:
    Side(std::string name, std::optional<std::string> join_column, std::optional<std::vector<std::string>> merge_cell,
         std::int64_t max_empty_rows, std::int64_t max_empty_columns, bool verbose, bool debug);

    // Writes "name<TAB>message" when forced, or verbose with a severity below debug_severity, or debug.
    void log(const std::string& message, bool forced = false, int severity = normal_severity) const;

    // The first column of row 1 whose header equals col_name (an absent name equals an empty cell),
    // within max_ecol empty header cells in all; throws Error when there is none.
    std::int64_t col_id(const std::optional<std::string>& col_name) const;
    void find_join_id();
    void find_merge_cells_id();
    // The first row from row 1 whose join-column cell equals the key, within max_erow empty cells
    // in all; logs a warning and gives no row when there is none.
    /// Used by tests.
    std::optional<std::int64_t> join_row(const CellValue& cell_content);

    std::vector<CellValue> export_cells(std::int64_t row_id) const;
    // The rows from row 2 down with a non-empty key, until the max_erow-th empty key; with debug on,
    // a line for every row visited. Without debug lines the rows are read in bulk, on up to
    // `threads` threads where the sheet is large; the rows, their order and the error thrown are
    // the same either way. With `last_read`, for a sheet that nothing reads after the export, the
    // XML of the rows read in bulk is released behind the export as it goes.
    ExportedRows export_all_cells(unsigned threads = usable_threads(), bool last_read = false) const;
    // Builds the key index that the first lookup would build, ahead of it, on up to `threads`
    // threads: reads only this side's sheet. A failure is kept for the first lookup to throw, where
    // building it then would have; a lookup after that builds anew.
    void build_key_index(unsigned threads = usable_threads());
    // Applies the exported rows, in source order, to this side's sheet: each key looked up, each
    // merge cell kept (with its SKIP line) or stored and filled; a key not found has its warning.
    // With more than one of `threads` and many rows, the ranges of `cut` are merged side by side;
    // the lines, their order, the first failure (and what was done before it) and the sheet are
    // the same for any thread count.
    void absorbe(const ExportedRows& list_of_rows, bool override = false, bool highlight = false,
                 unsigned threads = usable_threads(), const AbsorbCut& cut = {});

    std::string name;
    std::unique_ptr<workbook::Workbook> workbook;
    workbook::Worksheet* sheet = nullptr;
    std::optional<std::string> join_column;
    std::optional<std::vector<std::string>> merge_cell;
    std::vector<std::int64_t> merge_cells_id;
    std::optional<std::int64_t> join_column_id;
    std::int64_t max_erow;
    std::int64_t max_ecol;
    bool verbose;
    bool debug;

private:
    bool shown(bool forced, int severity) const;
    std::optional<std::int64_t> find_row(const CellValue& key);  // the key scan, without its warning
    // Built on first use, on up to `threads` threads (0: as many as the machine gives).
    const JoinIndex& key_index(unsigned threads = 0);
    std::string not_found_message(const CellValue& key) const;
    ExportedRows export_in_order() const;              // the scan on this thread, with its debug lines
    std::vector<std::int64_t> export_columns() const;  // the key column, then the merge columns
    std::vector<std::optional<std::int64_t>> destination_rows(const ExportedRows& list_of_rows,
                                                              std::exception_ptr& lookup_error, unsigned threads,
                                                              const AbsorbCut& cut);
    void absorb_row(std::int64_t row, std::span<const CellValue> exported, bool override, bool highlight);
    // Exported cell k (after the key) of a row, merged into `row` by `merge` (the sheet's
    // merge_value or an edit's, given the column, the value and the rule); its line goes to `line`.
    template <typename Merge, typename Line>
    void absorb_cell(std::int64_t row, std::span<const CellValue> exported, std::size_t k, bool override,
                     bool highlight, Merge&& merge, Line&& line) const;
    void absorb_in_ranges(const ExportedRows& list_of_rows, const std::vector<std::optional<std::int64_t>>& rows,
                          bool override, bool highlight, unsigned threads, const AbsorbCut& cut);
    CellValue read(std::int64_t row, std::int64_t column) const;  // the sheet's cell, errors naming the file
    void log_export_line(std::int64_t row_id, const std::vector<CellValue>& values) const;

    // Built on the first key lookup; stays valid because a stored value only ever replaces a
    // join-column cell with an equal one (absorb_row has the worksheet refuse any other store there).
    std::optional<JoinIndex> join_index_;
    std::exception_ptr join_index_error_;  // what building it ahead failed with, until thrown
};

}  // namespace sheetmerge
