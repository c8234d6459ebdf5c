#pragma once

// Writing one changed cell: the XML of a cell holding a stored value, a cell's start tag with a new
// format (a fill), and a change as the saved sheet holds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cell_value.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

class CellChanges;
struct CellChange;
struct ParsedCell;
class Styles;

void append_attribute(std::string& out, std::string_view name, std::string_view raw_value);
void append_number_attribute(std::string& out, std::string_view name, std::int64_t value);
// Appends ` r="B12"`, which names the place of the cell at (row, column).
void append_reference_attribute(std::string& out, std::int64_t row, std::int64_t column);

class CellWriter {
public:
    CellWriter(Styles& styles, bool date1904) : styles_(styles), date1904_(date1904) {}

    // Appends the XML of a cell holding `value`, in place of `cell` (null for a new cell, which is
    // named `new_cell_tag` and starts from `inherited_style`): r, the cell's other attributes and s
    // kept (s adjusted so that the value reads back as the same kind); t, cm, vm, ph and the
    // formula dropped. Text is written as an inline string.
    void append_stored_cell(std::string& out, const ParsedCell* cell, std::string_view new_cell_tag,
                            std::uint32_t inherited_style, std::int64_t row, std::int64_t column,
                            const CellValue& value) const;

private:
    // The type attribute and <v> text for `value`; adjusts `style` for numbers and date-times.
    void value_text(const CellValue& value, std::uint32_t& style, bool& has_style, std::string_view& type,
                    std::string& text) const;

    Styles& styles_;
    bool date1904_;
};

// Appends a checked cell start tag with its format set to `style`, and r written if it had none.
void append_restyled_tag(std::string& out, const xml::SkimmedTag& start, std::int64_t row, std::int64_t column,
                         std::uint32_t style);
// Appends the XML a change gives the cell (nothing for a dropped one). `xml` is the sheet's XML;
// `original_begin` and `original_end` the cell's extent there (npos when it has none).
void append_changed_cell(std::string& out, const CellChanges& changes, const CellChange& change, std::string_view xml,
                         std::size_t original_begin, std::size_t original_end, std::int64_t row, std::int64_t column);

}  // namespace sheetmerge::workbook
