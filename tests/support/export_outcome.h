/*
 * Turns the result of an export, rows or failure, into one string, so that two exports can be
 * compared whole with a single string comparison.
 */
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

#include "error.h"
#include "exported_rows.h"

namespace sheetmerge::testing {

// The rows `export_rows` gives, with each value's kind, or its failure's message.
inline std::string export_outcome(const std::function<ExportedRows()>& export_rows) {
    ExportedRows rows;
    try {
        rows = export_rows();
    } catch (const Error& error) {
        return std::string("fails: ") + error.what();
    }
    std::string outcome;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The kind's number keeps values of different kinds apart even where they render alike,
        // such as text 1 and integer 1.
        for (const CellValue& value : rows.row(i))
            outcome += fmt::format("{}:{} ", static_cast<int>(value.kind()), value.render());
        outcome += "\n";
    }
    return outcome;
}

}  // namespace sheetmerge::testing
