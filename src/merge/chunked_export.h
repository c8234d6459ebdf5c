#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exported_rows.h"

namespace sheetmerge::workbook {
class Worksheet;
}

namespace sheetmerge {

// What the export scan reads: rows first_row to last_row of the sheet, the key column and the merge
// columns of each, until the max_empty_keys-th row whose key is empty.
struct ExportScan {
    const workbook::Worksheet& sheet;
    const std::string& file;  // named in front of a read error's message
    std::int64_t first_row;
    std::int64_t last_row;
    std::vector<std::int64_t> columns;  // the key column, then the merge columns
    std::int64_t max_empty_keys;
    // The same sheet, when nothing reads it after the export: the XML of the rows exported is
    // released behind the export as it goes (Worksheet::release_rows_before).
    workbook::Worksheet* release_behind = nullptr;
};

// Rows per chunk of the export on several threads.
constexpr std::int64_t export_chunk_rows = 4096;

// The scan's rows exported on up to `threads` threads: the rows are read in chunks of `chunk_rows`
// on whichever thread is free, then joined in row order exactly as the scan from first_row down
// gives them: a row with an empty key is left out and counts towards the limit, the scan ends at
// the max_empty_keys-th such row, and a cell that cannot be read fails the export (its error, the
// file named) only when the scan gets to its row. Chunks that the scan cannot reach are not read.
// The values exported hold their own texts: they outlive the sheet.
ExportedRows export_in_chunks(const ExportScan& scan, unsigned threads, std::int64_t chunk_rows = export_chunk_rows);

}  // namespace sheetmerge
