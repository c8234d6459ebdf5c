#pragma once

// One cell read as a CellValue: its <c> element taken apart (attributes and where its children
// are), then its value decoded by the cell's type, its number format (dates) and, for a formula
// without a cached value, the formula text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cell_value.h"
#include "cell_view.h"
#include "text_arena.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {

class FormulaGroups;
class SharedStrings;
class Styles;

// One <c> element, taken apart. Offsets are into `source`.
struct ParsedCell {
    static constexpr std::size_t none = std::string_view::npos;

    std::string_view source;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view name;
    std::string_view attributes;
    bool self_closing = false;
    std::size_t start_tag_end = 0;
    bool has_reference = false;
    bool has_style = false;
    std::uint32_t style = 0;
    std::string_view type;
    std::size_t value_at = none;  // offsets of the children's start tags
    std::size_t value_content_begin = 0;
    std::size_t value_content_end = 0;
    std::size_t inline_at = none;
    std::size_t formula_at = none;
    std::size_t formula_end = 0;
    std::string_view formula_name;
    std::string_view formula_attributes;
    bool formula_has_text = false;
    std::vector<std::pair<std::size_t, std::size_t>> other_children;  // e.g. <extLst>

    bool has_formula() const { return formula_at != none; }
    std::string_view formula_attribute(std::string_view attribute) const {
        std::string_view value;
        return xml::find_attribute(formula_attributes, attribute, value) ? value : std::string_view();
    }
};

// Whether the cell's formula is one of a shared formula group (<f t="shared">).
bool has_shared_formula(const ParsedCell& cell);
// The group the cell's shared formula names by its si; nothing for a cell without a shared formula
// or with an si that is no index. A cell is a member of a group exactly when this is that group.
std::optional<std::uint32_t> shared_group(const ParsedCell& cell);

// Takes apart the <c> element at `begin` of `source`, checking it; throws xml::SyntaxError.
ParsedCell parse_cell(std::string_view source, std::size_t begin, const xml::NamespacePrefixes& main);
// The format index (s, 0 without one) of the <c> element at `begin` of `source`, its start tag
// checked as parse_cell checks it (the tag's syntax, then its attributes), so that a fault there
// throws the xml::SyntaxError a read of the cell would throw first. Reads nothing after the tag.
std::uint32_t checked_cell_style(std::string_view source, std::size_t begin);
// The decoded text content of the element whose start tag is at `element_at`.
std::string decoded_text(std::string_view source, std::size_t element_at);

// "has style 5, but the workbook has 1 cell format": what a message says of a format index past
// the cell formats of the workbook (Styles::names_file_format).
std::string style_past_formats(std::uint32_t style, const Styles& styles);

// Where the cells of one sheet get what they need to be read.
struct SheetContext {
    const std::string& name;
    const std::string& part_name;
    std::string_view xml;
    const xml::NamespacePrefixes& main;
    const SharedStrings& strings;
    const Styles& styles;
    const FormulaGroups& formulas;
    bool date1904;
};

// Reads cells as values. A cell whose content does not fit its type throws Error naming the sheet,
// the part and the cell; malformed XML throws xml::SyntaxError.
class CellReader {
public:
    explicit CellReader(const SheetContext& sheet) : sheet_(sheet) {}

    // The value of a cell of the file. A cell whose format index (s) is past the cell formats the
    // workbook has (Styles::names_file_format) is refused first, whatever it holds: it names a
    // format that does not exist (spreadsheet programs repair the file on opening it), and the
    // formats a run adds are numbered from there, so reading it by any of them would give it a
    // meaning it does not have.
    CellValue value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    // What value_of gives, checked and refused alike (but a refused format is not noted, see
    // Styles::note_refused), as a view: a text that the file holds as it reads (a shared string;
    // a <v>, or an inline string's one <t>, without markup, references or escapes) is viewed where
    // it lies, in the XML or the shared strings; any other is decoded and kept in `kept`.
    CellView view_of(const ParsedCell& cell, std::int64_t row, std::int64_t column, TextArena& kept) const;
    // The value of a cell this run wrote: its format may be one the run added.
    CellValue written_value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    // `style`, the format index of the file's cell at (row, column), refused as value_of refuses it.
    std::uint32_t checked_style(std::uint32_t style, std::int64_t row, std::int64_t column) const;

private:
    std::string_view value_text(const ParsedCell& cell) const;
    CellValue number_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    CellValue shared_string(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    std::string_view shared_string_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    // The text held in the XML as it reads, when the cell's one text is so held.
    std::optional<std::string_view> text_in_place(const ParsedCell& cell) const;
    CellValue typed_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    CellValue formula_or_empty(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    std::string formula_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    [[noreturn]] void fail(std::int64_t row, std::int64_t column, const std::string& what) const;
    [[noreturn]] void refuse_style(std::uint32_t style, std::int64_t row, std::int64_t column) const;

    const SheetContext& sheet_;
    mutable std::string decoded_value_;  // a <v> text that needed decoding
};

}  // namespace sheetmerge::workbook
