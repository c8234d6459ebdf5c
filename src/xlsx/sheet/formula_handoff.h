#pragma once

// A shared formula group whose master is overwritten hands its formula on to the next cell of the
// group, so that the group's other cells keep working.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cell_reference.h"
#include "formula_groups.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

// Replacement XML for cells, by (row, column).
using CellPatches = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;
// Calls visit(row, column, xml) for each cell of a range, row by row and by column, with the
// cell's XML as it is now (empty for a cell that is gone).
using RangeWalk =
    std::function<void(const Range&, const std::function<void(std::int64_t, std::int64_t, std::string)>& visit)>;

// For each group in `moved` (whose master was overwritten): the next remaining cell of the group in
// the master's ref, in row-major order, becomes the master, with the formula translated to it and
// ref the bounding range of the cells of the old ref still in the group, so the ref never grows.
// The group is every cell FormulaGroups::cells holds whose formula names it and has no text of its
// own (one with a text reads that). A cell outside the old ref reads through the master too; it
// keeps its bytes and stays outside the new ref, as a program that goes by ref leaves it out of the
// group. A cell that would read another formula through the new master (one whose translation
// pushed a reference outside the sheet that lies inside it seen from this cell), every cell when no
// cell of the ref remains, and every cell of a group that a second cell's ref defines as well, gets
// the formula it reads now as its own and leaves the group. Returns the new XML of those cells.
// `xml` is the sheet's XML. Deterministic: the result depends only on the arguments.
CellPatches formula_handoffs(const FormulaGroups& groups, const std::set<std::uint32_t>& moved, std::string_view xml,
                             const xml::NamespacePrefixes& main, const RangeWalk& walk);

}  // namespace sheetmerge::workbook
