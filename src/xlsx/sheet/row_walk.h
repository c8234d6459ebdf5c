#pragma once

// The walk of the opening pass over the content of <sheetData>: from a place between two rows,
// rows are indexed (sheet_rows.h: byte range, number, highest column, column order) and their
// formula groups noted, other elements there are checked and passed over, until the end tag of
// <sheetData> or the first tag at or after a given offset. Everything the walk passes is checked to
// be well-formed XML: each row by the check of its content (xml_well_formed.h), which also finds the
// row's end and hands on its cells and formulas, and the character data, comments and processing
// instructions between rows. The cells of an unordered row are decoded whole, so that two cells
// naming one column refuse the sheet at once.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "formula_groups.h"
#include "sheet_rows.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

// A formula start tag of a cell, as FormulaGroups::add took it.
struct NotedFormula {
    xml::Token start;
    std::int64_t row;
    std::int64_t column;
};

// Where a walk ended.
struct WalkEnd {
    bool sheet_data_closed = false;  // true: at the end tag of <sheetData>
    std::size_t position = 0;        // one past that end tag; else the first tag at or after the stop
};

// The number of the row whose checked start tag is `start`, after the row numbered `previous`;
// throws xml::SyntaxError for a bad r and for a row that does not come after `previous`.
std::int64_t row_number(const xml::Token& start, std::int64_t previous);

class RowWalk {
public:
    // Rows go to `rows`, formula groups to `formulas`; with `noted`, every formula given to
    // `formulas` is also kept there, in document order.
    RowWalk(std::string_view xml, const SheetMarkup& markup, std::string_view sheet_data_name,
            std::vector<RowEntry>& rows, FormulaGroups& formulas, std::vector<NotedFormula>* noted = nullptr)
        : xml_(xml),
          markup_(markup),
          sheet_data_name_(sheet_data_name),
          rows_(rows),
          formulas_(formulas),
          noted_(noted) {}

    // Walks from `position`, a place between rows, after the row numbered `previous` (0 for none),
    // up to the end of <sheetData> or the first tag that starts at `stop` or beyond; `previous`
    // follows the rows met. Throws xml::SyntaxError at the first fault in document order (within a
    // row: its faults in document order, then its last cell's reference, then a duplicate cell); the
    // walk from a place gives the same result whoever makes it, which is what lets chunks of rows be
    // walked in parallel.
    WalkEnd walk(std::size_t position, std::size_t stop, std::int64_t& previous);

private:
    std::size_t index_row(std::size_t begin, std::int64_t& previous);
    void add_formula(const xml::Token& start, std::int64_t row, std::int64_t column);

    std::string_view xml_;
    const SheetMarkup& markup_;
    std::string_view sheet_data_name_;
    std::vector<RowEntry>& rows_;
    FormulaGroups& formulas_;
    std::vector<NotedFormula>* noted_;
};

}  // namespace sheetmerge::workbook
