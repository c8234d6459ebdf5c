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

// Whether cell reference `later` names a later column than `earlier`, both of one row: with the
// row's digits the same, a longer reference has more column letters, and letters of one length
// compare as text.
bool names_later_column(std::string_view earlier, std::string_view later) {
    return later.size() > earlier.size() || (later.size() == earlier.size() && later > earlier);
}

// The cells of one row as the opening pass meets them.
struct CellRun {
    CellRun(const RowDecoder& row_decoder, std::int64_t row_number) : decoder(row_decoder), row(row_number) {}

    RowDecoder decoder;
    std::int64_t row;
    std::size_t cells = 0;
    bool ordered = true;
    bool numbered = false;           // columns are counted from here on (a cell without r was met)
    std::int64_t last_column = 0;    // the last cell's column, when numbered
    std::string_view last_reference; // the last cell's r, until numbered
    std::size_t last_at = 0;         // the last cell's start tag

    void add(const xml::TagMark& mark) {
        std::string_view raw;
        const bool has_reference = decoder.skimmed_reference(mark, raw);
        if (has_reference && !numbered) {
            ordered = ordered && (cells == 0 || names_later_column(last_reference, raw));
            last_reference = raw;
        } else {
            const std::int64_t before = column();
            numbered = true;
            last_column = decoder.column_of(has_reference ? &raw : nullptr, row, before, mark.begin);
            ordered = ordered && last_column > before;
        }
        last_at = mark.begin;
        ++cells;
    }
    // The column of the last cell met (0 before the first).
    std::int64_t column() const {
        if (numbered || cells == 0) return last_column;
        return decoder.column_of(&last_reference, row, 0, last_at);
    }
};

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

// Indexes the row whose start tag is at `begin` and returns the offset past its end. The row's
// content is only skimmed; whether its cells are in column order is seen from their r values as
// text while every cell has one (as spreadsheet programs write them), and from their columns once
// one lacks r. An unordered row is decoded whole now; the cells of an ordered one when read.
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
    CellRun run(RowDecoder(xml_, index_.markup), number);
    std::size_t position = start.end;
    xml::TagMark mark;
    for (;;) {
        if (!xml::skim_to_tag(xml_, position, mark)) xml::throw_not_closed(start.name, start.begin);
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml_, mark, start.name)) continue;  // the end of an element inside the row
            entry.end = xml::end_of_end_tag(xml_, mark);
            break;
        }
        if (index_.markup.is_cell(xml_, mark)) {
            run.add(mark);
        } else if (run.cells > 0 && index_.markup.is_main_tag(xml_, mark, index_.markup.formula_tag, "f")) {
            xml::Scanner formula(xml_, mark.begin);
            const Token formula_start = formula.next();
            xml::skip_element(formula, formula_start);
            index_.formulas.add(formula_start, number, run.column());
            position = formula.position();
        } else if (index_.markup.is_main_tag(xml_, mark, index_.markup.row_tag, "row")) {
            throw SyntaxError("a row inside row " + std::to_string(number), mark.begin);
        }
    }
    entry.ordered = run.ordered;
    if (run.ordered) {
        entry.last_column = static_cast<std::uint16_t>(run.cells > 0 ? run.column() : 0);
    } else {
        RowLayout layout;
        run.decoder.decode_whole(entry, layout);
        for (const CellSlot& slot : layout.cells)
            entry.last_column = static_cast<std::uint16_t>(std::max<std::uint32_t>(entry.last_column, slot.column));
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
    // Row numbers rise by at least one per entry, so the row can be no further in than its
    // distance from the first row; most sheets number their rows without gaps, and it is there.
    if (rows.empty() || row <= rows.front().number) return 0;
    const auto most = static_cast<std::size_t>(row - rows.front().number);
    if (most < rows.size() && rows[most].number == row) return most;
    const auto bound = rows.begin() + static_cast<std::ptrdiff_t>(std::min(most, rows.size()));
    const auto found = std::lower_bound(rows.begin(), bound, row,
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
