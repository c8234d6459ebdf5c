// The rows walk of the opening pass. Each row is read by the one tight loop over its bytes that
// checks it to be well-formed (xml_well_formed.h), which hands on the start tags the index needs: so
// opening a million-row sheet costs little more than one pass over its bytes.
#include "row_walk.h"

#include <algorithm>
#include <string>

#include "cell_reference.h"
#include "xml_well_formed.h"

namespace sheetmerge::workbook {
namespace {

using xml::SyntaxError;
using xml::Token;

// Whether cell reference `later` names a later column than `earlier`, both of one row: with the
// row's digits the same, a longer reference has more column letters, and letters of one length
// compare as text.
bool names_later_column(std::string_view earlier, std::string_view later) {
    return later.size() > earlier.size() || (later.size() == earlier.size() && later > earlier);
}

// The raw r of the checked start tag of a cell: read in place when r is the first attribute (as
// spreadsheet programs write it), else looked up.
bool reference_of(const Token& cell, std::string_view& raw) {
    return leading_reference(cell.attributes, raw) || xml::find_attribute(cell.attributes, "r", raw);
}

// The cells of one row as the opening pass meets them.
struct CellRun {
    CellRun(const RowDecoder& row_decoder, std::int64_t row_number) : decoder(row_decoder), row(row_number) {}

    RowDecoder decoder;
    std::int64_t row;
    std::size_t cells = 0;
    bool ordered = true;
    bool numbered = false;            // columns are counted from here on (a cell without r was met)
    std::int64_t last_column = 0;     // the last cell's column, when numbered
    std::string_view last_reference;  // the last cell's r, until numbered
    std::size_t last_at = 0;          // the last cell's start tag

    void add(const Token& cell) {
        std::string_view raw;
        const bool has_reference = reference_of(cell, raw);
        if (has_reference && !numbered) {
            ordered = ordered && (cells == 0 || names_later_column(last_reference, raw));
            last_reference = raw;
        } else {
            const std::int64_t before = column();
            numbered = true;
            last_column = decoder.column_of(has_reference ? &raw : nullptr, row, before, cell.begin);
            ordered = ordered && last_column > before;
        }
        last_at = cell.begin;
        ++cells;
    }
    // The column of the last cell met (0 before the first).
    std::int64_t column() const {
        if (numbered || cells == 0) return last_column;
        return decoder.column_of(&last_reference, row, 0, last_at);
    }
};

}  // namespace

std::int64_t row_number(const Token& start, std::int64_t previous) {
    std::int64_t number = previous + 1;
    std::string_view raw;
    if (start.attribute("r", raw)) {
        if (!parse_row_number(raw, number))
            throw SyntaxError("row number \"" + std::string(raw) + "\" is not a row of a worksheet", start.begin);
    } else if (number > max_rows) {
        throw SyntaxError("more rows than a worksheet can hold", start.begin);
    }
    if (number == previous) throw SyntaxError("row " + std::to_string(number) + " appears twice", start.begin);
    if (number < previous)
        throw SyntaxError("row " + std::to_string(number) + " comes after row " + std::to_string(previous),
                          start.begin);
    return number;
}

WalkEnd RowWalk::walk(std::size_t position, std::size_t stop, std::int64_t& previous) {
    const std::size_t size = xml_.size();
    for (;;) {
        // Between rows: character data, comments, CDATA sections and processing instructions, checked.
        const std::size_t at = xml::end_of_character_data(xml_, position);
        if (at >= size) xml::throw_not_closed(sheet_data_name_, size);
        if (at + 1 >= size) xml::detail::throw_markup_at_end(at);
        const char second = xml_[at + 1];
        if (second == '!' || second == '?') {
            position = xml::detail::check_special_markup(xml_, at);
            continue;
        }
        if (at >= stop) return {false, at};
        const xml::TagMark mark{at, second == '/'};
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml_, mark, sheet_data_name_))
                xml::throw_mismatched_end_tag(xml::tag_name(xml_, mark), sheet_data_name_, mark.begin);
            return {true, xml::end_of_end_tag(xml_, mark)};
        }
        if (markup_.is_main_tag(xml_, mark, markup_.row_tag, "row")) {
            position = index_row(mark.begin, previous);
        } else {
            xml::Scanner element(xml_, mark.begin);
            position = xml::skip_element(element, element.next()).end;
        }
    }
}

// Indexes the row whose start tag is at `begin` and returns the offset past its end. The row's
// content is read once, checked to be well-formed up to the row's end tag (xml_well_formed.h), and
// its cells and formulas are noted as their start tags are met (cells at any depth, as a skim from
// tag to tag finds them, formulas only as children of a cell, and nothing inside a formula); whether the cells are in
// column order is seen from their r values as text while every cell has one (as spreadsheet programs write them), and
// from their columns once one lacks r. An unordered row is decoded whole after that; the cells of an ordered one when
// read. So a row's faults come in document order, then its last cell's reference, then two cells in one column.
std::size_t RowWalk::index_row(std::size_t begin, std::int64_t& previous) {
    xml::Scanner scanner(xml_, begin);
    const Token start = scanner.next();
    const std::int64_t number = row_number(start, previous);
    previous = number;
    RowEntry entry{start.begin, start.end, static_cast<std::uint32_t>(number), 0, true};
    if (start.self_closing) {
        rows_.push_back(entry);
        return start.end;
    }
    CellRun run(RowDecoder(xml_, markup_), number);
    constexpr std::size_t outside = static_cast<std::size_t>(-1);
    std::size_t formula_depth = outside;  // the depth of the formula element being read
    // The depth of the last cell's content while it is open: a formula is a cell's only as its child,
    // as a read of the cell finds it; one elsewhere in the row belongs to no cell.
    std::size_t cell_content_depth = outside;
    const auto on_start_tag = [&](const Token& tag, std::size_t depth) {
        if (depth > formula_depth) return;  // inside a formula
        formula_depth = outside;
        if (depth < cell_content_depth) cell_content_depth = outside;  // the last cell has closed
        if (markup_.is_main_name(tag.name, markup_.cell_tag, "c")) {
            run.add(tag);
            if (!tag.self_closing) cell_content_depth = depth + 1;
        } else if (depth == cell_content_depth && markup_.is_main_name(tag.name, markup_.formula_tag, "f")) {
            const Token formula = tag;  // a copy, so that `tag` need not be kept in memory for the other tags
            add_formula(formula, number, run.column());
            if (!tag.self_closing) formula_depth = depth;
        } else if (markup_.is_main_name(tag.name, markup_.row_tag, "row")) {
            throw SyntaxError("a row inside row " + std::to_string(number), tag.begin);
        }
    };
    entry.end = xml::check_element_content(xml_, start.end, start.name, on_start_tag).end;
    entry.ordered = run.ordered;
    if (run.ordered) {
        entry.last_column = static_cast<std::uint16_t>(run.cells > 0 ? run.column() : 0);
    } else {
        RowLayout layout;
        run.decoder.decode_whole(entry, layout);
        for (const CellSlot& slot : layout.cells)
            entry.last_column = static_cast<std::uint16_t>(std::max<std::uint32_t>(entry.last_column, slot.column));
    }
    rows_.push_back(entry);
    return entry.end;
}

void RowWalk::add_formula(const Token& start, std::int64_t row, std::int64_t column) {
    formulas_.add(start, row, column);
    if (noted_) noted_->push_back({start, row, column});
}

}  // namespace sheetmerge::workbook
