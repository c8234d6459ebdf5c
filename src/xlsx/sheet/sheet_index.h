#pragma once

// The opening pass over a worksheet part: one pass over the XML that checks that the whole document
// is well-formed, rows included, and finds <sheetData> and its rows (sheet_rows.h: byte range, number,
// highest column, whether the cells are in column order), the <dimension>, the column formats of
// <cols>, and the formula groups (formula_groups.h). Cells are not decoded, except the cells of an
// unordered row, which are checked whole so that two cells naming one column refuse the sheet at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cell_reference.h"
#include "formula_groups.h"
#include "sheet_data_chunks.h"
#include "sheet_rows.h"

namespace sheetmerge::workbook {

struct ColumnStyle {
    std::int64_t min;
    std::int64_t max;
    std::uint32_t style;
};

struct SheetIndex {
    SheetMarkup markup;
    std::string prefix;            // "x:" when <sheetData> is written <x:sheetData>
    std::string sheet_data_name;   // its qualified name
    std::string cell_tag_for_new;  // <c> with the prefix of <sheetData>
    bool sheet_data_self_closing = false;
    std::size_t sheet_data_begin = 0;
    std::size_t sheet_data_start_end = 0;  // one past its start tag
    std::size_t rows_end = 0;              // where rows after the last one go

    bool has_dimension = false;
    std::size_t dimension_value_begin = 0;
    std::size_t dimension_value_end = 0;
    Range dimension;

    std::vector<ColumnStyle> column_styles;
    std::vector<RowEntry> rows;  // by number
    FormulaGroups formulas;

    static constexpr std::size_t no_place = static_cast<std::size_t>(-1);

    // The place in `rows` of the first row numbered `row` or above.
    std::size_t first_row_from(std::int64_t row) const;
    // The place `row` has when the rows are numbered without gaps from the first one (the row
    // there may have another number); no_place when that lies outside `rows`.
    std::size_t place_without_gaps(std::int64_t row) const;
    // The format <cols> gives the column, 0 when none.
    std::uint32_t column_style(std::int64_t column) const;
};

// Indexes the worksheet XML; throws xml::SyntaxError when it is malformed. The rows of a large part
// are indexed on all usable threads (row_indexing_for), with the same result or the same error.
SheetIndex index_sheet(std::string_view xml);
// The same, the rows indexed as `indexing` says.
SheetIndex index_sheet(std::string_view xml, const RowIndexing& indexing);

}  // namespace sheetmerge::workbook
