#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "cell_value.h"

namespace sheetmerge::testing {

// Worksheet XML for tests: cells given by (row, column) with numbers, inline strings, booleans.
// Date-times are written as serial numbers with style 1 (give the Styles a date format there).
class SheetXml {
public:
    SheetXml& set(std::int64_t row, std::int64_t column, const CellValue& value);
    std::string str() const;

private:
    std::map<std::int64_t, std::map<std::int64_t, CellValue>> rows_;
};

// A minimal stylesheet whose cell format 1 shows a date.
std::string date_styles_xml();

}  // namespace sheetmerge::testing
