#pragma once

// A row's cells as a compact table: where each <c> element lies and which column it is in, found
// by skimming the row's bytes. Nothing else of a cell is decoded or checked here (cell_read.h does
// that for the cells that are read). An ordered row (cells in column order, as nearly every writer
// makes them) is decoded from the left only as far as a lookup needs; an unordered row is decoded
// whole and keeps a permutation of its cells by column, so a lookup is a binary search either way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml_scan.h"
#include "xml_well_formed.h"

namespace sheetmerge::workbook {

// The qualified names that the skimming passes compare tags with.
struct SheetMarkup {
    xml::NamespacePrefixes main;
    std::string row_tag, cell_tag, formula_tag;  // when main binds one prefix

    SheetMarkup() = default;
    explicit SheetMarkup(xml::NamespacePrefixes prefixes);
    // Whether a skimmed tag is the element `local` of the main namespace.
    bool is_main_tag(std::string_view xml, const xml::TagMark& mark, const std::string& qualified,
                     std::string_view local) const {
        if (main.is_single()) return xml::tag_has_name(xml, mark, qualified);
        return main.matches(xml::tag_name(xml, mark), local);
    }
    bool is_cell(std::string_view xml, const xml::TagMark& mark) const { return is_main_tag(xml, mark, cell_tag, "c"); }
    // The same for the qualified name of a checked tag.
    bool is_main_name(std::string_view name, const std::string& qualified, std::string_view local) const {
        if (!main.is_single()) return main.matches(name, local);
        return name.size() == qualified.size() && name.back() == qualified.back() &&
               xml::detail::same_bytes(name.data(), qualified);
    }
};

// The raw r of a cell start tag whose first attribute is r, written right after the name as
// spreadsheet programs write it (` r="A1"`, either quote), read from `after_name`, the bytes that
// follow the name; false when r is not written so. The value ends at its closing quote or, in text
// not checked that lacks one, at the end of `after_name`.
inline bool leading_reference(std::string_view after_name, std::string_view& raw) {
    if (after_name.size() <= 4 || after_name[0] != ' ' || after_name[1] != 'r' || after_name[2] != '=' ||
        (after_name[3] != '"' && after_name[3] != '\''))
        return false;
    const char* data = after_name.data();
    const std::size_t close = after_name[3] == '"' ? xml::detail::find_first_of<'"'>(data, 4, after_name.size())
                                                   : xml::detail::find_first_of<'\''>(data, 4, after_name.size());
    raw = after_name.substr(4, close - 4);
    return true;
}

// One row of <sheetData> as the opening pass found it: its byte range, number, highest cell
// column, and whether its cells come in column order.
struct RowEntry {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t number;
    std::uint16_t last_column;
    bool ordered;
};
static_assert(sizeof(RowEntry) == 24);

// One <c> element of a decoded row.
struct CellSlot {
    std::uint32_t column;
    bool has_reference;
    std::uint64_t begin;
    std::uint64_t end;
};

// A row's start tag and its cells, decoded as far as needed.
struct RowLayout {
    std::string_view name;
    std::string_view attributes;
    bool self_closing = false;
    std::size_t start_tag_end = 0;
    std::size_t content_end = 0;           // set once complete
    std::vector<CellSlot> cells;           // in the order of the XML
    std::vector<std::uint32_t> by_column;  // unordered rows, once complete: places in `cells` by column
    std::int64_t number = 0;
    bool ordered = true;
    bool complete = false;
    std::size_t scan_position = 0;  // where decoding goes on

    // The i-th decoded cell by column.
    const CellSlot& by_column_at(std::size_t i) const { return ordered ? cells[i] : cells[by_column[i]]; }
};

// Decodes the rows of one sheet's XML. All errors are xml::SyntaxError at an offset of the XML.
class RowDecoder {
public:
    RowDecoder(std::string_view xml, const SheetMarkup& markup) : xml_(xml), markup_(&markup) {}

    // Starts the layout of a row (nothing of its content decoded yet).
    void start(const RowEntry& entry, RowLayout& layout) const;
    // Decodes cells until one at `column` or beyond (ordered rows) or to the row's end.
    void extend(RowLayout& layout, std::int64_t column) const;
    void decode_whole(const RowEntry& entry, RowLayout& layout) const;
    // The cell at `column` of a row decoded at least that far, or null.
    static const CellSlot* find(const RowLayout& layout, std::int64_t column);

    // The raw r of the cell whose start tag was skimmed at `mark`: read in place when r is the first
    // attribute (as spreadsheet programs write it), else looked up in the skimmed tag. Agrees with
    // the checked tag's r whenever the tag is well-formed.
    bool skimmed_reference(const xml::TagMark& mark, std::string_view& raw) const;
    // The column of a cell of `row` whose start tag is at `at`: the one its r (`reference`, when it
    // has one) names, or the column after `previous`.
    std::int64_t column_of(const std::string_view* reference, std::int64_t row, std::int64_t previous,
                           std::size_t at) const;
    // One past the end tag of the cell whose start tag is `start`, in `source`.
    std::size_t cell_end(std::string_view source, const xml::SkimmedTag& start) const;

private:
    void sort_by_column(RowLayout& layout) const;

    std::string_view xml_;
    const SheetMarkup* markup_;
};

}  // namespace sheetmerge::workbook
