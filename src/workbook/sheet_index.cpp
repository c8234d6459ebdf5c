// The opening pass. Outside <sheetData> the scanner reads every token (the parts there are small);
// inside it, rows and cells are only skimmed from '<' to '<' (memchr), which is what makes opening
// a million-row sheet cost little more than one pass over its bytes.
#include "workbook/sheet_index.h"

#include <algorithm>

#include "workbook/decimal.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::string_view transitional_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view strict_namespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

using xml::SyntaxError;
using xml::Token;
using xml::TokenKind;

class Indexer {
public:
    explicit Indexer(std::string_view xml) : xml_(xml) {}

    SheetIndex run();

private:
    void walk_root(xml::Scanner& scanner, const Token& root);
    void index_sheet_data(xml::Scanner& scanner, const Token& start);
    std::size_t index_row(std::size_t begin, std::int64_t& previous);
    std::int64_t row_number(const Token& start, std::int64_t previous) const;
    void read_dimension(const Token& start);
    void read_column_style(const Token& start);

    std::string_view xml_;
    SheetIndex index_;
    bool has_sheet_data_ = false;
};

SheetIndex Indexer::run() {
    xml::Scanner scanner(xml_, xml::skip_byte_order_mark(xml_));
    const Token root = xml::read_root(scanner);
    index_.markup = SheetMarkup(xml::NamespacePrefixes(root, {transitional_namespace, strict_namespace}));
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
    const std::string_view sheet_prefix = xml::prefix_of(start.name);
    index_.prefix = sheet_prefix.empty() ? std::string() : std::string(sheet_prefix) + ":";
    index_.cell_tag_for_new = index_.prefix + "c";
    index_.sheet_data_begin = start.begin;
    index_.sheet_data_start_end = start.end;
    index_.sheet_data_self_closing = start.self_closing;
    index_.rows_end = start.end;
    if (start.self_closing) return;
    index_.rows.reserve(xml_.size() / 256);
    std::int64_t previous = 0;
    std::size_t position = start.end;
    xml::TagMark mark;
    while (xml::skim_to_tag(xml_, position, mark)) {
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml_, mark, start.name))
                xml::throw_mismatched_end_tag(xml::tag_name(xml_, mark), start.name, mark.begin);
            scanner = xml::Scanner(xml_, xml::end_of_end_tag(xml_, mark));
            index_.rows.shrink_to_fit();
            return;
        }
        if (index_.markup.is_main_tag(xml_, mark, index_.markup.row_tag, "row")) {
            position = index_row(mark.begin, previous);
            index_.rows_end = position;
        } else {
            xml::Scanner element(xml_, mark.begin);
            position = xml::skip_element(element, element.next()).end;
        }
    }
    xml::throw_not_closed(start.name, xml_.size());
}

// The number of the row whose start tag is `start`, after the row numbered `previous`.
std::int64_t Indexer::row_number(const Token& start, std::int64_t previous) const {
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

// Indexes the row whose start tag is at `begin` and returns the offset past its end. Each cell's r
// is read to know the row's highest column and whether its cells are in order.
std::size_t Indexer::index_row(std::size_t begin, std::int64_t& previous) {
    xml::Scanner scanner(xml_, begin);
    const Token start = scanner.next();
    const std::int64_t number = row_number(start, previous);
    previous = number;
    RowEntry entry{start.begin, start.end, static_cast<std::uint32_t>(number), 0, true};
    if (start.self_closing) {
        index_.rows.push_back(entry);
        return start.end;
    }
    const SheetMarkup& markup = index_.markup;
    const RowDecoder decoder(xml_, markup);
    std::size_t position = start.end;
    std::int64_t cell_column = 0;  // the column of the cell last met, 0 before the first
    xml::TagMark mark;
    for (;;) {
        if (!xml::skim_to_tag(xml_, position, mark)) xml::throw_not_closed(start.name, start.begin);
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml_, mark, start.name)) continue;  // the end of an element inside the row
            entry.end = xml::end_of_end_tag(xml_, mark);
            break;
        }
        if (markup.is_cell(xml_, mark)) {
            std::string_view raw;
            const bool has_reference = decoder.skimmed_reference(mark, raw);
            const std::int64_t here = decoder.column_of(has_reference ? &raw : nullptr, number, cell_column, mark.begin);
            entry.ordered = entry.ordered && here > cell_column;
            entry.last_column = static_cast<std::uint16_t>(std::max<std::int64_t>(entry.last_column, here));
            cell_column = here;
        } else if (cell_column != 0 && markup.is_main_tag(xml_, mark, markup.formula_tag, "f")) {
            xml::Scanner formula(xml_, mark.begin);
            const Token formula_start = formula.next();
            xml::skip_element(formula, formula_start);
            index_.formulas.add(formula_start, number, cell_column);
            position = formula.position();
        } else if (markup.is_main_tag(xml_, mark, markup.row_tag, "row")) {
            throw SyntaxError("a row inside row " + std::to_string(number), mark.begin);
        }
    }
    if (!entry.ordered) {
        RowLayout layout;
        decoder.decode_whole(entry, layout);
    }
    index_.rows.push_back(entry);
    return entry.end;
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

std::size_t SheetIndex::first_row_from(std::int64_t row) const {
    const auto found = std::lower_bound(rows.begin(), rows.end(), row,
                                        [](const RowEntry& entry, std::int64_t number) { return entry.number < number; });
    return static_cast<std::size_t>(found - rows.begin());
}

std::uint32_t SheetIndex::column_style(std::int64_t column) const {
    for (const ColumnStyle& columns : column_styles)
        if (column >= columns.min && column <= columns.max) return columns.style;
    return 0;
}

SheetIndex index_sheet(std::string_view xml) { return Indexer(xml).run(); }

}  // namespace sheetmerge::workbook
