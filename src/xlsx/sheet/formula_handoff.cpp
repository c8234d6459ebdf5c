// Handing a shared formula on. The handoff rewrites only the new master's <f> (and gives the cell
// an r when it lacked one); the group's other cells keep their bytes, but for a cell that would
// read another formula through the new master (see formula_handoffs), which gets its own.
#include "formula_handoff.h"

#include <optional>

#include "cell_read.h"
#include "cell_writer.h"
#include "formula.h"
#include "xml_text.h"

namespace sheetmerge::workbook {

namespace {

// The XML of `cell` (at row, column) with its <f> holding `text`: the attributes of its <f> but
// those `drop` names, then `added`.
template <typename Drop>
std::string with_formula(const ParsedCell& cell, const std::string& text, Drop drop, const std::string& added,
                         std::int64_t row, std::int64_t column) {
    std::string out(cell.source.substr(cell.begin, cell.formula_at - cell.begin));
    out += "<" + std::string(cell.formula_name);
    xml::AttributeCursor cursor(cell.formula_attributes);
    std::string_view attribute, raw;
    while (cursor.next(attribute, raw))
        if (!drop(attribute)) append_attribute(out, attribute, raw);
    out += added + ">";
    xml::append_escaped_text(text, out);
    out += "</" + std::string(cell.formula_name) + ">";
    out += cell.source.substr(cell.formula_end, cell.end - cell.formula_end);
    if (!cell.has_reference) {
        // The cell may follow a dropped one: name its position.
        std::string reference;
        append_reference_attribute(reference, row, column);
        out.insert(1 + cell.name.size(), reference);
    }
    return out;
}

// The group's first remaining cell, as the walk found it.
struct NewMaster {
    std::string xml;  // as it is now
    std::int64_t row = 0;
    std::int64_t column = 0;
    std::string text;   // the master's formula translated to it
    bool lost = false;  // whether that pushed a reference outside the sheet
};

}  // namespace

CellPatches formula_handoffs(const FormulaGroups& groups, const std::set<std::uint32_t>& moved, std::string_view xml,
                             const xml::NamespacePrefixes& main, const RangeWalk& walk) {
    CellPatches patches;
    for (const std::uint32_t group : moved) {
        const SharedFormula* master = groups.master(group);
        if (!master) continue;
        const std::string formula = decoded_text(xml, master->formula_at);
        Range ref{};
        std::optional<NewMaster> first;
        walk(*groups.cells(group), [&](std::int64_t row, std::int64_t column, std::string cell_xml) {
            if (cell_xml.empty()) return;
            const ParsedCell cell = parse_cell(cell_xml, 0, main);
            if (shared_group(cell) != group) return;
            if (!first) {
                first.emplace();
                first->text = translate_formula(formula, row - master->row, column - master->column, first->lost);
                first->xml = std::move(cell_xml);
                first->row = row;
                first->column = column;
                ref = Range{row, column, row, column};
                return;
            }
            if (first->lost) {
                // A reference the new master lost may lie inside the sheet seen from this cell.
                std::string own = translate_formula(formula, row - master->row, column - master->column);
                if (translate_formula(first->text, row - first->row, column - first->column) != own) {
                    const auto sharing = [](std::string_view name) {
                        return name == "t" || name == "si" || name == "ref";
                    };
                    patches.emplace(std::make_pair(row, column), with_formula(cell, own, sharing, "", row, column));
                    return;
                }
            }
            ref.include(row, column);
        });
        if (!first) continue;
        const ParsedCell cell = parse_cell(first->xml, 0, main);
        patches.emplace(std::make_pair(first->row, first->column),
                        with_formula(
                            cell, first->text, [](std::string_view name) { return name == "ref"; },
                            " ref=\"" + ref.text() + "\"", first->row, first->column));
    }
    return patches;
}

}  // namespace sheetmerge::workbook
