// Handing a shared formula on. The handoff rewrites only the new master's <f> (and gives the cell
// an r when it lacked one); the group's other cells keep their bytes.
#include "workbook/formula_handoff.h"

#include "workbook/cell_read.h"
#include "workbook/cell_writer.h"
#include "workbook/decimal.h"
#include "workbook/formula.h"
#include "workbook/xml_text.h"

namespace sheetmerge::workbook {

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
