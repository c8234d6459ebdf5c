#pragma once

// Cell positions as the worksheet XML writes them: the format's limits, column letters, cell
// references ("B12") and ranges ("A1:C3"). Formula text has a richer grammar of its own (formula.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "sheet_limits.h"

namespace sheetmerge::workbook {

// "A" for 1, "XFD" for 16384; columns below 1 have no letters and give an empty text.
std::string column_letters(std::int64_t column);
// "B12" for row 12, column 2.
std::string cell_name(std::int64_t row, std::int64_t column);

// A row number as <row r> holds it: decimal digits, 1 to max_rows.
bool parse_row_number(std::string_view text, std::int64_t& row);
// A cell reference as <c r> holds it: capital column letters A to XFD, then a row number. Lower
// case and '$' anchors belong to formula text, not to these attributes, and are refused.
bool parse_cell_reference(std::string_view text, std::int64_t& row, std::int64_t& column);

// A rectangle of cells, corners included.
struct Range {
    std::int64_t first_row = 0;
    std::int64_t first_column = 0;
    std::int64_t last_row = 0;
    std::int64_t last_column = 0;

    bool contains(std::int64_t row, std::int64_t column) const {
        return row >= first_row && row <= last_row && column >= first_column && column <= last_column;
    }
    bool is_single_cell() const { return first_row == last_row && first_column == last_column; }
    void include(std::int64_t row, std::int64_t column);
    // "A1:C3", or "A1" for a single cell.
    std::string text() const;
    friend bool operator==(const Range&, const Range&) = default;
};

// "A1:C3" or "A1" (a range written corner to corner in either order).
bool parse_range(std::string_view text, Range& range);

}  // namespace sheetmerge::workbook
