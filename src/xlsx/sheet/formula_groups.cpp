// Formula groups of a worksheet, as the opening pass notes them.
#include "formula_groups.h"

#include "decimal.h"

namespace sheetmerge::workbook {

using xml::SyntaxError;

// The attributes are gathered before any is judged, since XML lets them come in any order. An
// ordinary formula leaves no trace here, and its ref or si is not even checked.
void FormulaGroups::add(const xml::Token& start, std::int64_t row, std::int64_t column) {
    std::string_view type, ref, si;
    xml::for_each_attribute(start, [&](std::string_view attribute, std::string_view value) {
        if (attribute == "t")
            type = value;
        else if (attribute == "ref")
            ref = value;
        else if (attribute == "si")
            si = value;
    });
    if (type != "shared" && type != "array" && type != "dataTable") return;
    // Without a ref the range stays the cell itself, so an array formula lacking one counts as
    // single-cell below.
    Range range{row, column, row, column};
    if (!ref.empty() && !parse_range(ref, range))
        throw SyntaxError("formula range \"" + std::string(ref) + "\" is not a range of cells", start.begin);
    if (type == "shared") {
        std::uint32_t group = 0;
        if (!parse_index(si, group))
            throw SyntaxError("shared formula index \"" + std::string(si) + "\" is not a number", start.begin);
        // A member may come before its master, so the group starts without one, its range just
        // this cell; an existing group is left as it is.
        const auto [found, added] =
            shared_.try_emplace(group, SharedGroup{std::nullopt, false, {row, column, row, column}});
        SharedGroup& shared = found->second;
        if (!added) shared.cells.include(row, column);
        // The first ref wins. Including two opposite corners covers the whole ref: a member at D9
        // and a master with ref B2:B5 give B2:D9.
        if (!ref.empty() && !shared.master) {
            shared.master = SharedFormula{row, column, range, start.begin};
            shared.cells.include(range.first_row, range.first_column);
            shared.cells.include(range.last_row, range.last_column);
        } else if (!ref.empty()) {
            // The later ref does not widen the group's range; only its own cell was included.
            shared.defined_twice = true;
        }
    } else if (type == "dataTable" || !range.is_single_cell()) {
        // A one-cell array formula can change alone, so it is not kept, but a one-cell data table
        // is.
        arrays_.push_back({range, type == "dataTable"});
    }
}

const SharedFormula* FormulaGroups::master(std::uint32_t group) const {
    const auto found = shared_.find(group);
    // The pointer leads into a map node, so adding other groups leaves it valid; clear() ends it.
    return found == shared_.end() || !found->second.master ? nullptr : &*found->second.master;
}

bool FormulaGroups::defined_twice(std::uint32_t group) const {
    const auto found = shared_.find(group);
    return found != shared_.end() && found->second.defined_twice;
}

const Range* FormulaGroups::cells(std::uint32_t group) const {
    const auto found = shared_.find(group);
    return found == shared_.end() ? nullptr : &found->second.cells;
}

const ArrayFormula* FormulaGroups::array_at(std::int64_t row, std::int64_t column) const {
    // Where ranges overlap, the one noted first is returned. The pointer is into a vector, so a
    // later add() may invalidate it.
    for (const ArrayFormula& array : arrays_)
        if (array.ref.contains(row, column)) return &array;
    return nullptr;
}

void FormulaGroups::clear() {
    shared_.clear();
    arrays_.clear();
}

std::vector<std::size_t> FormulaGroups::master_formulas() const {
    std::vector<std::size_t> offsets;
    for (const auto& [group, shared] : shared_)
        if (shared.master) offsets.push_back(shared.master->formula_at);
    return offsets;
}

}  // namespace sheetmerge::workbook
