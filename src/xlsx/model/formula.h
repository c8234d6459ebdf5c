#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheetmerge::workbook {

// Moves a formula written for one cell to a cell `rows` rows and `columns` columns away, as a
// spreadsheet does when it copies it: relative A1 references shift, $-anchored parts stay.
// Text in double quotes and sheet names in single quotes are left alone; a reference pushed
// outside the sheet becomes #REF!.
std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns);
// The same; `lost` tells whether a reference was pushed outside the sheet.
std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns, bool& lost);

}  // namespace sheetmerge::workbook
