// The opening pass. Outside <sheetData> the scanner reads every token (the parts there are small);
// inside it, the rows walk (row_walk.h) skims rows and cells and checks each row's content, in
// parallel chunks for a large part (sheet_data_chunks.h).
#include "sheet_index.h"

#include <algorithm>

#include "decimal.h"
#include "large_memory.h"
#include "namespaces.h"
#include "row_walk.h"

namespace sheetmerge::workbook {
namespace {

using xml::SyntaxError;
using xml::Token;
using xml::TokenKind;

class Indexer {
public:
    Indexer(std::string_view xml, const RowIndexing& indexing) : xml_(xml), indexing_(indexing) {}

    SheetIndex run();

private:
    void walk_root(xml::Scanner& scanner, const Token& root);
    void index_sheet_data(xml::Scanner& scanner, const Token& start);
    std::size_t index_rows(const Token& start);
    void read_dimension(const Token& start);
    void read_column_style(const Token& start);

    std::string_view xml_;
    RowIndexing indexing_;
    SheetIndex index_;
    bool has_sheet_data_ = false;
};

SheetIndex Indexer::run() {
    xml::Scanner scanner(xml_, xml::skip_byte_order_mark(xml_));
    const Token root = xml::read_root(scanner);
    index_.markup = SheetMarkup(xml::NamespacePrefixes(root, {transitional_main_namespace, strict_main_namespace}));
    if (!index_.markup.main.matches(root.name, "worksheet"))
        throw SyntaxError("the root element is <" + std::string(root.name) + ">, not <worksheet>", root.begin);
    if (!root.self_closing) walk_root(scanner, root);
    xml::read_document_end(scanner);
    if (!has_sheet_data_) throw SyntaxError("the worksheet has no <sheetData>", root.begin);
    return std::move(index_);
}

// Every element below the root, checked to nest properly; <sheetData>, <dimension> and <cols> read.
void Indexer::walk_root(xml::Scanner& scanner, const Token& root) {
    const xml::NamespacePrefixes& main = index_.markup.main;
    std::vector<std::string_view> open{root.name};
    while (!open.empty()) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::start_tag:
                if (open.size() == 1 && main.matches(token.name, "sheetData")) {
                    if (has_sheet_data_) throw SyntaxError("a second <sheetData>", token.begin);
                    index_sheet_data(scanner, token);
                    continue;
                }
                if (open.size() == 1 && main.matches(token.name, "dimension")) read_dimension(token);
                if (open.size() == 2 && main.matches(token.name, "col") && main.matches(open[1], "cols"))
                    read_column_style(token);
                if (token.self_closing) break;
                if (open.size() >= xml::max_nesting) throw SyntaxError("elements nested too deeply", token.begin);
                open.push_back(token.name);
                break;
            case TokenKind::end_tag:
                if (token.name != open.back()) xml::throw_mismatched_end_tag(token.name, open.back(), token.begin);
                open.pop_back();
                break;
            case TokenKind::end_of_input:
                xml::throw_not_closed(open.back(), token.begin);
            default:
                break;
        }
    }
}

void Indexer::index_sheet_data(xml::Scanner& scanner, const Token& start) {
    has_sheet_data_ = true;
    index_.sheet_data_name = std::string(start.name);
    index_.prefix = std::string(xml::prefix_with_colon(start.name));
    index_.cell_tag_for_new = index_.prefix + "c";
    index_.sheet_data_begin = start.begin;
    index_.sheet_data_start_end = start.end;
    index_.sheet_data_self_closing = start.self_closing;
    index_.rows_end = start.end;
    if (start.self_closing) return;
    // The table's room past its last row was never written, so it holds no memory: the table is not
    // copied into a tighter block.
    scanner = xml::Scanner(xml_, index_rows(start));
    if (!index_.rows.empty()) index_.rows_end = index_.rows.back().end;
}

// Indexes the rows of <sheetData>, in one walk or in chunks; returns one past its end tag.
std::size_t Indexer::index_rows(const Token& start) {
    if (indexing_.chunk_bytes > 0)
        return index_rows_in_chunks(xml_, index_.markup, start, indexing_, index_.rows, index_.formulas);
    reserve_hinted(index_.rows, xml_.size() / 256);
    RowWalk walk(xml_, index_.markup, start.name, index_.rows, index_.formulas);
    std::int64_t previous = 0;
    return walk.walk(start.end, std::string_view::npos, previous).position;
}

void Indexer::read_dimension(const Token& start) {
    std::string_view raw;
    if (!start.attribute("ref", raw) || !parse_range(raw, index_.dimension)) return;
    index_.has_dimension = true;
    index_.dimension_value_begin = static_cast<std::size_t>(raw.data() - xml_.data());
    index_.dimension_value_end = index_.dimension_value_begin + raw.size();
}

void Indexer::read_column_style(const Token& start) {
    std::string_view min_text, max_text, style_text;
    std::uint32_t min = 0, max = 0, style = 0;
    if (!start.attribute("min", min_text) || !parse_index(min_text, min)) return;
    if (!start.attribute("max", max_text) || !parse_index(max_text, max)) max = min;
    if (!start.attribute("style", style_text) || !parse_index(style_text, style)) return;
    index_.column_styles.push_back({min, max, style});
}

}  // namespace

std::size_t SheetIndex::place_without_gaps(std::int64_t row) const {
    if (rows.empty() || row < rows.front().number) return no_place;
    const auto place = static_cast<std::size_t>(row - rows.front().number);
    return place < rows.size() ? place : no_place;
}

std::size_t SheetIndex::first_row_from(std::int64_t row) const {
    // Row numbers rise by at least one per entry, so the row can be no further in than its place
    // without gaps; most sheets number their rows without gaps, and it is there.
    if (rows.empty() || row <= rows.front().number) return 0;
    const std::size_t most = place_without_gaps(row);
    if (most != no_place && rows[most].number == row) return most;
    const auto bound = rows.begin() + static_cast<std::ptrdiff_t>(std::min(most, rows.size()));
    const auto found = std::lower_bound(
        rows.begin(), bound, row, [](const RowEntry& entry, std::int64_t number) { return entry.number < number; });
    return static_cast<std::size_t>(found - rows.begin());
}

std::uint32_t SheetIndex::column_style(std::int64_t column) const {
    for (const ColumnStyle& columns : column_styles)
        if (column >= columns.min && column <= columns.max) return columns.style;
    return 0;
}

SheetIndex index_sheet(std::string_view xml, const RowIndexing& indexing) { return Indexer(xml, indexing).run(); }

SheetIndex index_sheet(std::string_view xml) { return index_sheet(xml, row_indexing_for(xml.size())); }

}  // namespace sheetmerge::workbook
