// Cell references of the worksheet XML: parsed strictly, since a reader that guessed at a malformed
// one would put the cell somewhere else than other programs do.
#include "cell_reference.h"

#include <algorithm>

#include "decimal.h"

namespace sheetmerge::workbook {

// Builds the letters from the last to the first. There is no zero digit (A is 1, Z is 26), so 1 is
// taken off before each division: 28 becomes 27, giving 'B' and 1 left over, which becomes 0 and
// gives 'A', so "AB".
std::string column_letters(std::int64_t column) {
    std::string letters;
    while (column > 0) {
        --column;
        letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
        column /= 26;
    }
    return letters;
}

std::string cell_name(std::int64_t row, std::int64_t column) { return column_letters(column) + std::to_string(row); }

bool parse_row_number(std::string_view text, std::int64_t& row) {
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before the sum can
        // overflow. Leading zeros pass.
        if (value > max_rows) return false;
    }
    if (value < 1) return false;
    row = value;
    return true;
}

// Both outputs keep their old values on failure, since nothing after the row is parsed can fail.
bool parse_cell_reference(std::string_view text, std::int64_t& row, std::int64_t& column) {
    std::size_t i = 0;
    std::int64_t letters = 0;
    while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') {
        letters = letters * 26 + (text[i] - 'A' + 1);
        // A fourth letter is refused here; three letters can still exceed the limit, as XFE
        // (16385) does, hence the check below.
        if (++i > 3) return false;
    }
    if (i == 0 || letters > max_columns) return false;
    if (!parse_row_number(text.substr(i), row)) return false;
    column = letters;
    return true;
}

// The range must already hold a real cell: from the zero defaults, the minimums would stay at 0.
void Range::include(std::int64_t row, std::int64_t column) {
    first_row = std::min(first_row, row);
    last_row = std::max(last_row, row);
    first_column = std::min(first_column, column);
    last_column = std::max(last_column, column);
}

std::string Range::text() const {
    std::string out = cell_name(first_row, first_column);
    if (!is_single_cell()) {
        out += ':';
        out += cell_name(last_row, last_column);
    }
    return out;
}

bool parse_range(std::string_view text, Range& range) {
    const std::size_t colon = text.find(':');
    std::int64_t row1 = 0, column1 = 0, row2 = 0, column2 = 0;
    if (!parse_cell_reference(text.substr(0, colon), row1, column1)) return false;
    if (colon == std::string_view::npos) {
        row2 = row1;
        column2 = column1;
    } else if (!parse_cell_reference(text.substr(colon + 1), row2, column2)) {
        return false;
    }
    // Sorts rows and columns separately, so "C1:A3" gives A1:C3.
    range = {std::min(row1, row2), std::min(column1, column2), std::max(row1, row2), std::max(column1, column2)};
    return true;
}

}  // namespace sheetmerge::workbook
