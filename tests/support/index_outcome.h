#pragma once

// What indexing a worksheet gives, written out as text, so that two ways of indexing one XML can be
// compared whole: every field of the SheetIndex, or the error's message and offset. Formula groups
// are seen through their lookups: the masters of groups 0 to 63 and the array formula, if any, at
// each cell of the first 64 columns of every row found. Header-only, for the tests and the fuzz
// targets alike.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "sheet_index.h"
#include "xml_scan.h"

namespace sheetmerge::testing {

inline void write_formula_groups(std::ostringstream& out, const workbook::SheetIndex& index) {
    for (std::uint32_t group = 0; group < 64; ++group)
        if (const workbook::SharedFormula* master = index.formulas.master(group))
            out << "shared " << group << " at " << master->row << "," << master->column << " ref " << master->ref.text()
                << " tag " << master->formula_at << "\n";
    for (const workbook::RowEntry& row : index.rows)
        for (std::int64_t column = 1; column <= 64; ++column)
            if (const workbook::ArrayFormula* array = index.formulas.array_at(row.number, column))
                out << "array at " << row.number << "," << column << " ref " << array->ref.text()
                    << (array->data_table ? " table" : "") << "\n";
}

inline std::string describe_index(const workbook::SheetIndex& index) {
    std::ostringstream out;
    out << "sheetData " << index.sheet_data_name << " prefix " << index.prefix << " new cells "
        << index.cell_tag_for_new << " at " << index.sheet_data_begin << "-" << index.sheet_data_start_end
        << (index.sheet_data_self_closing ? " self-closing" : "") << " rows end " << index.rows_end << "\n";
    if (index.has_dimension)
        out << "dimension " << index.dimension.text() << " at " << index.dimension_value_begin << "-"
            << index.dimension_value_end << "\n";
    for (const workbook::ColumnStyle& columns : index.column_styles)
        out << "columns " << columns.min << "-" << columns.max << " style " << columns.style << "\n";
    for (const workbook::RowEntry& row : index.rows)
        out << "row " << row.number << " at " << row.begin << "-" << row.end << " last column " << row.last_column
            << (row.ordered ? "" : " unordered") << "\n";
    write_formula_groups(out, index);
    return out.str();
}

// The index, or "error at OFFSET: MESSAGE".
inline std::string index_outcome(std::string_view xml, const workbook::RowIndexing& indexing) {
    try {
        return describe_index(workbook::index_sheet(xml, indexing));
    } catch (const workbook::xml::SyntaxError& error) {
        return "error at " + std::to_string(error.offset()) + ": " + error.what();
    }
}

}  // namespace sheetmerge::testing
