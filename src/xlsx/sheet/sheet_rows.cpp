// Decoding a row into its table of cells: skim from tag to tag (xml_scan.h), read each cell's r, and
// step over the cell's content to its end tag.
#include "sheet_rows.h"

#include <algorithm>

#include "cell_reference.h"

namespace sheetmerge::workbook {

using xml::SyntaxError;
using xml::Token;

SheetMarkup::SheetMarkup(xml::NamespacePrefixes prefixes)
    : main(std::move(prefixes)),
      row_tag(main.qualified("row")),
      cell_tag(main.qualified("c")),
      formula_tag(main.qualified("f")) {}

void RowDecoder::start(const RowEntry& entry, RowLayout& layout) const {
    // The row's start tag was checked when the sheet was indexed.
    const xml::SkimmedTag start = xml::skim_start_tag(xml_, xml::TagMark{entry.begin, false});
    layout.name = start.name;
    layout.attributes = start.attributes;
    layout.self_closing = start.self_closing;
    layout.start_tag_end = start.end;
    layout.content_end = start.end;
    layout.cells.clear();
    layout.by_column.clear();
    layout.ordered = entry.ordered;
    layout.complete = start.self_closing;
    layout.scan_position = start.end;
    layout.number = entry.number;
}

void RowDecoder::extend(RowLayout& layout, std::int64_t column) const {
    if (layout.complete) return;
    if (layout.ordered && !layout.cells.empty() && layout.cells.back().column >= column) return;
    std::int64_t previous = layout.cells.empty() ? 0 : layout.cells.back().column;
    std::size_t position = layout.scan_position;
    xml::TagMark mark;
    while (xml::skim_to_tag(xml_, position, mark)) {
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml_, mark, layout.name)) continue;  // the end of an element skimmed over
            layout.content_end = mark.begin;
            layout.complete = true;
            layout.scan_position = position;
            if (!layout.ordered) sort_by_column(layout);
            return;
        }
        if (!markup_->is_cell(xml_, mark)) continue;
        // Cells are only skimmed here, as the opening pass skimmed them; parse_cell checks the ones read.
        const xml::SkimmedTag start = xml::skim_start_tag(xml_, mark);
        std::string_view raw;
        const bool has_reference = skimmed_reference(mark, raw);
        const std::int64_t here = column_of(has_reference ? &raw : nullptr, layout.number, previous, mark.begin);
        if (layout.ordered && here <= previous)  // the opening pass found the row ordered: never so
            throw SyntaxError(
                "cell " + cell_name(layout.number, here) + " comes after cell " + cell_name(layout.number, previous),
                mark.begin);
        const std::size_t end = start.self_closing ? start.end : cell_end(xml_, start);
        layout.cells.push_back({static_cast<std::uint32_t>(here), has_reference, mark.begin, end});
        previous = here;
        position = end;
        layout.scan_position = position;  // so that after a fault further on, decoding resumes here
        if (layout.ordered && here >= column) break;
    }
    if (!layout.complete && (layout.cells.empty() || layout.cells.back().column < column))
        xml::throw_not_closed(layout.name, position);
    layout.scan_position = position;
}

void RowDecoder::decode_whole(const RowEntry& entry, RowLayout& layout) const {
    start(entry, layout);
    extend(layout, max_columns + 1);
}

// Orders an unordered row's cells by column; two cells naming one column refuse the sheet.
void RowDecoder::sort_by_column(RowLayout& layout) const {
    std::vector<std::uint32_t>& order = layout.by_column;
    order.resize(layout.cells.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return layout.cells[a].column < layout.cells[b].column; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const CellSlot& first = layout.cells[order[i - 1]];
        const CellSlot& second = layout.cells[order[i]];
        if (first.column == second.column)
            throw SyntaxError("cell " + cell_name(layout.number, first.column) + " appears twice",
                              std::max(first.begin, second.begin));
    }
}

const CellSlot* RowDecoder::find(const RowLayout& layout, std::int64_t column) {
    const auto column_below = [](const CellSlot& slot, std::int64_t c) { return slot.column < c; };
    if (layout.ordered) {
        const auto found = std::lower_bound(layout.cells.begin(), layout.cells.end(), column, column_below);
        return found != layout.cells.end() && found->column == column ? &*found : nullptr;
    }
    const auto found =
        std::lower_bound(layout.by_column.begin(), layout.by_column.end(), column,
                         [&](std::uint32_t place, std::int64_t c) { return column_below(layout.cells[place], c); });
    return found != layout.by_column.end() && layout.cells[*found].column == column ? &layout.cells[*found] : nullptr;
}

bool RowDecoder::skimmed_reference(const xml::TagMark& mark, std::string_view& raw) const {
    const std::size_t name_size =
        markup_->main.is_single() ? markup_->cell_tag.size() : xml::tag_name(xml_, mark).size();
    // tag_has_name saw a byte after the name, so it lies within the buffer.
    const std::string_view after_name = xml_.substr(mark.begin + 1 + name_size);
    // A value without its closing quote is read from the skimmed tag instead, which refuses it.
    if (leading_reference(after_name, raw) && raw.size() + 4 < after_name.size()) return true;
    return xml::find_attribute(xml::skim_start_tag(xml_, mark).attributes, "r", raw);
}

std::int64_t RowDecoder::column_of(const std::string_view* reference, std::int64_t row, std::int64_t previous,
                                   std::size_t at) const {
    std::int64_t here = previous + 1;
    if (reference) {
        std::int64_t cell_row = 0;
        if (!parse_cell_reference(*reference, cell_row, here)) {
            xml::Scanner(xml_, at).next();  // a fault in the tag itself is the one to report
            throw SyntaxError("cell reference \"" + std::string(*reference) + "\" is not a cell of a worksheet", at);
        }
        if (cell_row != row)
            throw SyntaxError("cell " + std::string(*reference) + " is inside row " + std::to_string(row), at);
    }
    if (here > max_columns)
        throw SyntaxError("row " + std::to_string(row) + " has more cells than a worksheet can hold", at);
    return here;
}

// Cells do not nest: the first </c> outside comments and CDATA closes the cell.
std::size_t RowDecoder::cell_end(std::string_view source, const xml::SkimmedTag& start) const {
    std::size_t position = start.end;
    xml::TagMark mark;
    while (xml::skim_to_tag(source, position, mark)) {
        if (mark.is_end_tag) {
            if (xml::tag_has_name(source, mark, start.name)) return xml::end_of_end_tag(source, mark);
            if (xml::tag_has_name(source, mark, markup_->row_tag))
                xml::throw_mismatched_end_tag(markup_->row_tag, start.name, mark.begin);
        } else if (xml::tag_has_name(source, mark, start.name)) {
            throw SyntaxError("a cell starts inside another cell", mark.begin);
        }
    }
    xml::throw_not_closed(start.name, start.end);
}

}  // namespace sheetmerge::workbook
