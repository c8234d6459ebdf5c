// Handing a shared formula on. The handoff rewrites only the new master's <f> (and gives the cell
// an r when it lacked one); the group's other cells keep their bytes, but for a cell that would not
// read the same formula through the new master (see formula_handoffs), which gets its own.
#include "formula_handoff.h"

#include <optional>
#include <vector>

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

// The group's first remaining cell in the master's ref, as the walk found it.
struct NewMaster {
    std::string xml;  // as it is now
    std::int64_t row = 0;
    std::int64_t column = 0;
    std::string text;   // the master's formula translated to it
    bool lost = false;  // whether that pushed a reference outside the sheet
};

// A cell that reads through the master but lies outside its ref, kept until the walk has found the
// new master.
struct Outside {
    std::int64_t row;
    std::int64_t column;
    std::string xml;
};

}  // namespace

CellPatches formula_handoffs(const FormulaGroups& groups, const std::set<std::uint32_t>& moved, std::string_view xml,
                             const xml::NamespacePrefixes& main, const RangeWalk& walk) {
    CellPatches patches;
    for (const std::uint32_t group : moved) {
        const SharedFormula* master = groups.master(group);
        if (!master) continue;
        const std::string formula = decoded_text(xml, master->formula_at);
        // With a second definition of the group in the file, which cell a reader takes for the
        // master is not clear: every cell gets its formula as its own.
        const bool defined_twice = groups.defined_twice(group);
        Range ref{};
        std::optional<NewMaster> first;
        std::vector<Outside> outside;
        // Whether the cell, reading through the new master, reads the formula it reads now.
        const auto reads_alike = [&](std::int64_t row, std::int64_t column) {
            if (!first) return false;
            if (!first->lost) return true;
            // A reference the new master lost may lie inside the sheet seen from this cell.
            return translate_formula(first->text, row - first->row, column - first->column) ==
                   translate_formula(formula, row - master->row, column - master->column);
        };
        const auto own_formula = [&](const ParsedCell& cell, std::int64_t row, std::int64_t column) {
            const auto sharing = [](std::string_view name) { return name == "t" || name == "si" || name == "ref"; };
            const std::string own = translate_formula(formula, row - master->row, column - master->column);
            patches.emplace(std::make_pair(row, column), with_formula(cell, own, sharing, "", row, column));
        };
        walk(*groups.cells(group), [&](std::int64_t row, std::int64_t column, std::string cell_xml) {
            if (cell_xml.empty()) return;
            const ParsedCell cell = parse_cell(cell_xml, 0, main);
            // A cell with a formula text of its own reads that, whatever its si names.
            if (shared_group(cell) != group || cell.formula_has_text) return;
            if (defined_twice) return own_formula(cell, row, column);
            if (!master->ref.contains(row, column)) {
                // Outside the ref the cell is no member of the group for a program that goes by
                // ref; the new master's ref must not take it in.
                outside.push_back({row, column, std::move(cell_xml)});
                return;
            }
            if (!first) {
                first.emplace();
                first->text = translate_formula(formula, row - master->row, column - master->column, first->lost);
                first->xml = std::move(cell_xml);
                first->row = row;
                first->column = column;
                ref = Range{row, column, row, column};
                return;
            }
            if (!reads_alike(row, column)) return own_formula(cell, row, column);
            ref.include(row, column);
        });
        // A cell outside the ref keeps its bytes, and so its place outside the new ref, where it
        // reads through the new master as it read through the old one.
        for (const Outside& cell : outside)
            if (!reads_alike(cell.row, cell.column)) own_formula(parse_cell(cell.xml, 0, main), cell.row, cell.column);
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
