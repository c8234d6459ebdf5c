#pragma once

// Shared and array formula groups: where the opening pass found them, which cells an array or data
// table holds (none of which can change alone), and how a shared group whose master is overwritten
// hands its formula on to the next cell of the group.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workbook/cell_reference.h"
#include "workbook/xml_scan.h"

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
    // The array formula or data table the cell is part of, or null.
    const ArrayFormula* array_at(std::int64_t row, std::int64_t column) const;
    void clear();

private:
    std::map<std::uint32_t, SharedFormula> shared_;  // by si
    std::vector<ArrayFormula> arrays_;
};

// Replacement XML for cells, by (row, column).
using CellPatches = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;
// Calls visit(row, column, xml) for each cell of a range, row by row and by column, with the
// cell's XML as it is now (empty for a cell that is gone).
using RangeWalk =
    std::function<void(const Range&, const std::function<void(std::int64_t, std::int64_t, std::string)>& visit)>;

// For each group in `moved` (whose master was overwritten): the next remaining cell of the group in
// row-major order becomes the master, with the formula translated to it and ref the bounding range
// of the cells still in the group. Returns the new XML of those cells. `xml` is the sheet's XML.
CellPatches formula_handoffs(const FormulaGroups& groups, const std::set<std::uint32_t>& moved, std::string_view xml,
                             const xml::NamespacePrefixes& main, const RangeWalk& walk);

}  // namespace sheetmerge::workbook
