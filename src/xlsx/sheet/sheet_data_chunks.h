#pragma once

// The rows walk of a large <sheetData> in parallel chunks, with exactly the result of one walk on
// one thread: the same rows, formula groups in the same order, and for a malformed sheet the same
// first fault. The content is cut at nominal offsets; each chunk after the first starts at the first
// row start tag with r that a skim from its offset finds (a guess: the text may lie inside a
// comment, CDATA or an attribute value) and walks its rows to the next chunk's start. The join takes
// the chunks in order and takes one only where the walk before it arrived exactly at its start,
// between rows; anywhere else it walks on itself, on this thread, to the next chunk that fits.

#include <cstddef>
#include <vector>

#include "formula_groups.h"
#include "sheet_rows.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

// How the rows of <sheetData> are indexed.
struct RowIndexing {
    unsigned threads = 1;         // at most; never more than usable_threads()
    std::size_t chunk_bytes = 0;  // chunks of about this size; 0: one walk, no chunks
};

// Chunks on all usable threads for a large part, one walk for a small one.
RowIndexing row_indexing_for(std::size_t xml_size);

// Indexes the rows of the <sheetData> whose start tag (not self-closing) is `start` into `rows` and
// `formulas`, in chunks of indexing.chunk_bytes; returns one past its end tag. Throws
// xml::SyntaxError at the first fault in document order.
std::size_t index_rows_in_chunks(std::string_view xml, const SheetMarkup& markup, const xml::Token& start,
                                 const RowIndexing& indexing, std::vector<RowEntry>& rows, FormulaGroups& formulas);

}  // namespace sheetmerge::workbook
