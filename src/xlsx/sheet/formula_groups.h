#pragma once

// Shared and array formula groups: where the opening pass found them and which cells an array or
// data table holds (none of which can change alone). formula_handoff.h moves a shared group's
// formula on when its master is overwritten.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cell_reference.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

// The master of a shared formula group: the cell whose <f t="shared"> has ref and the text.
struct SharedFormula {
    std::int64_t row;
    std::int64_t column;
    Range ref;
    std::size_t formula_at;  // its <f> start tag in the XML
};

// A multi-cell array formula or a data table.
struct ArrayFormula {
    Range ref;
    bool data_table;
};

class FormulaGroups {
public:
    // Notes the formula whose checked start tag is `start`, in the cell at (row, column); throws
    // xml::SyntaxError for a malformed ref or si.
    void add(const xml::Token& start, std::int64_t row, std::int64_t column);
    // The group's master, or null when no cell defines the group.
    const SharedFormula* master(std::uint32_t group) const;
    // Whether more than one cell's formula has a ref and names the group: cells of such a file read
    // through the first, while a program that goes by ref may read some through another.
    bool defined_twice(std::uint32_t group) const;
    // The smallest range holding the master's ref and every cell whose formula names the group
    // (a cell may lie outside ref and still read through the master), or null for no such cell.
    const Range* cells(std::uint32_t group) const;
    // Where each group's master has its <f> start tag in the XML, in no order.
    std::vector<std::size_t> master_formulas() const;
    // The array formula or data table the cell is part of, or null.
    const ArrayFormula* array_at(std::int64_t row, std::int64_t column) const;
    /// Used by tests (through Worksheet::release()).
    void clear();

private:
    struct SharedGroup {
        std::optional<SharedFormula> master;  // the first cell of the group with ref
        bool defined_twice = false;
        Range cells;
    };
    std::map<std::uint32_t, SharedGroup> shared_;  // by si
    std::vector<ArrayFormula> arrays_;
};

}  // namespace sheetmerge::workbook
