// Formula groups of a worksheet. A handoff rewrites only the new master's <f> (and gives the cell
// an r when it lacked one); the group's other cells keep their bytes.
#include "workbook/formula_groups.h"

#include <algorithm>

#include "workbook/cell_read.h"
#include "workbook/cell_writer.h"
#include "workbook/decimal.h"
#include "workbook/formula.h"
#include "workbook/xml_text.h"

namespace sheetmerge::workbook {

using xml::SyntaxError;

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
    Range range{row, column, row, column};
    if (!ref.empty() && !parse_range(ref, range))
        throw SyntaxError("formula range \"" + std::string(ref) + "\" is not a range of cells", start.begin);
    if (type == "shared") {
        std::uint32_t group = 0;
        if (!parse_index(si, group))
            throw SyntaxError("shared formula index \"" + std::string(si) + "\" is not a number", start.begin);
        if (!ref.empty()) shared_.try_emplace(group, SharedFormula{row, column, range, start.begin});
    } else if (type == "dataTable" || !range.is_single_cell()) {
        arrays_.push_back({range, type == "dataTable"});
    }
}

const SharedFormula* FormulaGroups::master(std::uint32_t group) const {
    const auto found = shared_.find(group);
    return found == shared_.end() ? nullptr : &found->second;
}

const ArrayFormula* FormulaGroups::array_at(std::int64_t row, std::int64_t column) const {
    for (const ArrayFormula& array : arrays_)
        if (array.ref.contains(row, column)) return &array;
    return nullptr;
}

void FormulaGroups::clear() {
    shared_.clear();
    arrays_.clear();
}

namespace {

bool is_member(const ParsedCell& cell, std::uint32_t group) {
    std::uint32_t si = 0;
    return cell.formula_at != std::string_view::npos && cell.formula_attribute("t") == "shared" &&
           parse_index(cell.formula_attribute("si"), si) && si == group;
}

// The XML of `first` (the group's first remaining cell, at row, column) as the group's master.
std::string as_master(const ParsedCell& first, const SharedFormula& master, const Range& ref, std::string_view xml,
                      std::int64_t row, std::int64_t column) {
    const std::string text =
        translate_formula(decoded_text(xml, master.formula_at), row - master.row, column - master.column);
    std::string out(first.source.substr(first.begin, first.formula_at - first.begin));
    out += "<" + std::string(first.formula_name);
    xml::AttributeCursor cursor(first.formula_attributes);
    std::string_view attribute, raw;
    while (cursor.next(attribute, raw))
        if (attribute != "ref") append_attribute(out, attribute, raw);
    out += " ref=\"" + ref.text() + "\">";
    xml::append_escaped_text(text, out);
    out += "</" + std::string(first.formula_name) + ">";
    out += first.source.substr(first.formula_end, first.end - first.formula_end);
    if (!first.has_reference) {
        // The cell may follow a dropped one: name its position.
        const std::size_t name_end = 1 + first.name.size();
        out.insert(name_end, " r=\"" + cell_name(row, column) + "\"");
    }
    return out;
}

}  // namespace

CellPatches formula_handoffs(const FormulaGroups& groups, const std::set<std::uint32_t>& moved, std::string_view xml,
                             const xml::NamespacePrefixes& main, const RangeWalk& walk) {
    CellPatches patches;
    for (const std::uint32_t group : moved) {
        const SharedFormula* master = groups.master(group);
        if (!master) continue;
        Range ref{};
        std::size_t members = 0;
        std::string first_xml;  // the first member's XML as it is now
        std::int64_t first_row = 0, first_column = 0;
        walk(master->ref, [&](std::int64_t row, std::int64_t column, std::string cell_xml) {
            if (cell_xml.empty() || !is_member(parse_cell(cell_xml, 0, main), group)) return;
            if (members++ == 0) {
                first_xml = std::move(cell_xml);
                first_row = row;
                first_column = column;
                ref = Range{row, column, row, column};
            }
            ref.include(row, column);
        });
        if (members == 0) continue;
        const ParsedCell first = parse_cell(first_xml, 0, main);
        patches.emplace(std::make_pair(first_row, first_column),
                        as_master(first, *master, ref, xml, first_row, first_column));
    }
    return patches;
}

}  // namespace sheetmerge::workbook
