#pragma once

// Splicing changed rows into the original bytes: the saved sheet is the part's XML copied as it
// is, with each changed row rebuilt (unchanged cells keep their bytes, changed ones are written by
// cell_writer.h at the places their store or fill found for them, a group's new master patched
// in), new rows put in row order, and <dimension> grown when the used range grew. Ordered rows are
// not decoded again; row_splice.cpp says which rows are.

#include <set>
#include <string>
#include <string_view>

#include "byte_sink.h"
#include "cell_changes.h"
#include "formula_handoff.h"
#include "saved_rows_check.h"
#include "sheet_index.h"

namespace sheetmerge::workbook {

struct SheetEdits {
    const CellChanges& changes;
    const std::set<std::uint32_t>& moved_groups;  // shared groups whose master was overwritten
    const Range& used;                            // the used range now (meaningful with a <dimension>)
};

// The part's XML with the edits applied. Throws xml::SyntaxError only for a fault in a row that
// no store or fill decoded before (they check what saving will decode).
// The bytes are written to `sink` in order, a piece at a time; the string form collects them.
// Every rebuilt row is reported to `check`, in row order, and checked by it (SaveCheckFault).
// Ranges of rows are rebuilt on as many threads as the process may use (usable_threads()); the
// bytes, and the first failure in row order that is thrown, are those of one thread.
void splice_rows(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, ByteSink& sink,
                 SavedRowsCheck& check);
/// Used by tests (through Worksheet::serialize()).
std::string splice_rows(std::string_view xml, const SheetIndex& index, const SheetEdits& edits, SavedRowsCheck& check);

}  // namespace sheetmerge::workbook
