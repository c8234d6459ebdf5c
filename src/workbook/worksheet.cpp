// A worksheet part held as its inflated XML. Opening skims <sheetData> once (xml_scan.h) and keeps
// an index of rows by number and byte range, 24 bytes a row; a row's cells are located when the row
// is first read, and only the cells actually read are decoded (and checked) in full. Stores and fills
// are kept per cell (cell_changes.h), and saving copies the original bytes with only the changed rows
// rebuilt, so everything else stays byte-identical.
#include "workbook/worksheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "workbook/cell_changes.h"
#include "workbook/formula.h"
#include "workbook/serial_date.h"
#include "workbook/shared_strings.h"
#include "workbook/styles.h"
#include "workbook/xml_scan.h"
#include "workbook/xml_text.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::string_view transitional_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view strict_namespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::size_t npos = std::string_view::npos;

using xml::SyntaxError;
using xml::Token;
using xml::TokenKind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A row number as <row r> holds it: decimal digits, 1 to the last row.
bool parse_row_number(std::string_view text, std::int64_t& row) {
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
        if (value > Worksheet::max_rows) return false;
    }
    if (value < 1) return false;
    row = value;
    return true;
}

// A cell reference as <c r> holds it: column letters A to XFD, then a row number ("B12").
bool parse_cell_position(std::string_view text, std::int64_t& row, std::int64_t& column) {
    std::size_t i = 0;
    std::int64_t letters = 0;
    while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') {
        letters = letters * 26 + (text[i] - 'A' + 1);
        if (++i > 3) return false;
    }
    if (i == 0 || letters > Worksheet::max_columns) return false;
    if (!parse_row_number(text.substr(i), row)) return false;
    column = letters;
    return true;
}

bool parse_index(std::string_view text, std::uint32_t& value) {
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string_view trimmed(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string cell_name(std::int64_t row, std::int64_t column) { return column_letters(column) + std::to_string(row); }

// A rectangle of cells, corners included.
struct Range {
    std::int64_t first_row = 0;
    std::int64_t first_column = 0;
    std::int64_t last_row = 0;
    std::int64_t last_column = 0;

    bool contains(std::int64_t row, std::int64_t column) const {
        return row >= first_row && row <= last_row && column >= first_column && column <= last_column;
    }
    bool is_single_cell() const { return first_row == last_row && first_column == last_column; }
    void include(std::int64_t row, std::int64_t column) {
        first_row = std::min(first_row, row);
        last_row = std::max(last_row, row);
        first_column = std::min(first_column, column);
        last_column = std::max(last_column, column);
    }
    std::string text() const {
        std::string out = cell_name(first_row, first_column);
        if (!is_single_cell()) {
            out += ':';
            out += cell_name(last_row, last_column);
        }
        return out;
    }
    friend bool operator==(const Range&, const Range&) = default;
};

// "A1:C3" or "A1" (a range written corner to corner in either order).
bool parse_range(std::string_view text, Range& range) {
    const std::size_t colon = text.find(':');
    std::int64_t row1 = 0, column1 = 0, row2 = 0, column2 = 0;
    if (!parse_cell_position(text.substr(0, colon), row1, column1)) return false;
    if (colon == npos) {
        row2 = row1;
        column2 = column1;
    } else if (!parse_cell_position(text.substr(colon + 1), row2, column2)) {
        return false;
    }
    range = {std::min(row1, row2), std::min(column1, column2), std::max(row1, row2), std::max(column1, column2)};
    return true;
}

// One row of <sheetData>: where its element lies in the XML, its number, and its last cell's column.
struct RowEntry {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t number;
    std::uint32_t last_column;
};
static_assert(sizeof(RowEntry) == 24);
// RowEntry::last_column when the last cell has no r: the row must be decoded to know.
constexpr std::uint32_t unknown_column = 0xFFFFFFFF;

// One <c> element of a decoded row.
struct CellSlot {
    std::uint32_t column;
    bool has_reference;
    std::uint64_t begin;
    std::uint64_t end;
};

// A row's start tag and where its cells lie, decoded from the left as far as needed.
struct RowLayout {
    std::string_view name;
    std::string_view attributes;
    bool self_closing = false;
    std::size_t start_tag_end = 0;
    std::size_t content_end = 0;  // set once complete
    std::vector<CellSlot> cells;
    std::int64_t number = 0;
    bool complete = false;
    std::size_t scan_position = 0;  // where decoding goes on
};

// One <c> element, taken apart. Offsets are into `source`.
struct ParsedCell {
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
    std::size_t value_at = npos;  // offsets of the children's start tags
    std::size_t value_content_begin = 0;
    std::size_t value_content_end = 0;
    std::size_t inline_at = npos;
    std::size_t formula_at = npos;
    std::size_t formula_end = 0;
    std::string_view formula_name;
    std::string_view formula_attributes;
    bool formula_has_text = false;
    std::vector<std::pair<std::size_t, std::size_t>> other_children;  // e.g. <extLst>

    std::string_view formula_attribute(std::string_view attribute) const {
        std::string_view value;
        return xml::find_attribute(formula_attributes, attribute, value) ? value : std::string_view();
    }
};

// The master of a shared formula group: the cell whose <f t="shared"> has ref and the text.
struct SharedFormula {
    std::int64_t row;
    std::int64_t column;
    Range ref;
    std::size_t formula_at;  // its <f> start tag in the XML
};

// A multi-cell array formula or a data table: none of its cells can be changed alone.
struct ArrayFormula {
    Range ref;
    bool data_table;
};

struct ColumnStyle {
    std::int64_t min;
    std::int64_t max;
    std::uint32_t style;
};

void append_attribute(std::string& out, std::string_view name, std::string_view raw_value) {
    const char quote = raw_value.find('"') == npos ? '"' : '\'';
    out += ' ';
    out += name;
    out += '=';
    out += quote;
    out += raw_value;
    out += quote;
}

void append_number_attribute(std::string& out, std::string_view name, std::int64_t value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += std::to_string(value);
    out += '"';
}

// Shortest digits that read back as the same double, always with a fraction or an exponent so
// that the cell reads back as a real, not as an integer.
std::string real_digits(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string digits(buffer, result.ptr);
    if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
    return digits;
}

std::string iso_date_time(const DateTime& value) {
    const DateTime::Parts p = value.parts();
    char buffer[64];
    int length = 0;
    if (p.microsecond != 0) {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", p.year, p.month, p.day,
                               p.hour, p.minute, p.second, p.microsecond);
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                               p.minute, p.second);
    }
    return std::string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

bool read_digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    at += count;
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Time of day "HH:MM[:SS[.fraction]]" from text[at], as microseconds.
bool parse_time_of_day(std::string_view text, std::size_t& at, std::int64_t& micros) {
    int hour = 0, minute = 0, second = 0;
    if (!read_digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' || !read_digits(text, at, 2, minute))
        return false;
    if (at < text.size() && text[at] == ':') {
        ++at;
        if (!read_digits(text, at, 2, second)) return false;
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    micros = ((hour * 60LL + minute) * 60 + second) * 1'000'000;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::int64_t scale = 100'000;
        double rest = 0;
        double rest_scale = 0.1;
        const std::size_t first = at;
        while (at < text.size() && is_digit(text[at])) {
            if (scale >= 1) {
                micros += (text[at] - '0') * scale;
                scale /= 10;
            } else {
                rest += (text[at] - '0') * rest_scale;
                rest_scale /= 10;
            }
            ++at;
        }
        if (at == first) return false;
        if (rest >= 0.5) ++micros;
    }
    return true;
}

// ISO 8601 as t="d" cells hold it: a date, a date and time (T or blank between), or a time of day
// alone; an optional Z or offset after the time is ignored (values carry no time zone).
std::optional<DateTime> parse_iso_date_time(std::string_view text) {
    text = trimmed(text);
    std::size_t at = 0;
    std::int64_t micros_of_day = 0;
    if (text.size() >= 3 && text[2] == ':') {
        if (!parse_time_of_day(text, at, micros_of_day) || at != text.size()) return std::nullopt;
        return time_of_day(micros_of_day);
    }
    int year = 0, month = 0, day = 0;
    if (!read_digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !read_digits(text, at, 2, month) ||
        at >= text.size() || text[at++] != '-' || !read_digits(text, at, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        ++at;
        if (!parse_time_of_day(text, at, micros_of_day)) return std::nullopt;
        if (at < text.size() && text[at] == 'Z') {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            int offset_hours = 0, offset_minutes = 0;
            ++at;
            if (!read_digits(text, at, 2, offset_hours) || at >= text.size() || text[at++] != ':' ||
                !read_digits(text, at, 2, offset_minutes))
                return std::nullopt;
        }
    }
    if (at != text.size()) return std::nullopt;
    return DateTime::from_micros(DateTime::from_parts(year, month, day).micros() + micros_of_day);
}

// A number as <v> holds it: whole-number text that fits 64 bits is an integer, anything else a real.
std::optional<CellValue> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const std::size_t digits_from = text.front() == '-' ? 1 : 0;
    if (text.size() > digits_from &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(), is_digit)) {
        std::int64_t integer = 0;
        const auto result = std::from_chars(first, last, integer);
        if (result.ec == std::errc() && result.ptr == last) return CellValue::integer(integer);
    }
    double real = 0;
    const auto result = std::from_chars(first, last, real);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(real)) return std::nullopt;
    return CellValue::real(real);
}

// The raw value of attribute `name` of a skimmed start tag: read directly when it is the first
// attribute (as spreadsheet programs write r), else looked up.
bool skimmed_attribute(std::string_view attributes, std::string_view name, std::string_view& value) {
    std::size_t at = 0;
    while (at < attributes.size() && attributes[at] == ' ') ++at;
    if (attributes.size() > at + name.size() + 1 && attributes.compare(at, name.size(), name) == 0 &&
        attributes[at + name.size()] == '=') {
        const std::size_t quote_at = at + name.size() + 1;
        const char quote = attributes[quote_at];
        const std::size_t close = attributes.find(quote, quote_at + 1);
        if ((quote == '"' || quote == '\'') && close != std::string_view::npos) {
            value = attributes.substr(quote_at + 1, close - quote_at - 1);
            return true;
        }
    }
    return xml::find_attribute(attributes, name, value);
}

// Whether every column in `columns` lies within one of the ranges of a row's spans ("1:5 7:9").
bool spans_cover(std::string_view spans, const std::vector<std::uint32_t>& columns) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::size_t at = 0;
    while (at < spans.size()) {
        while (at < spans.size() && spans[at] == ' ') ++at;
        if (at >= spans.size()) break;
        const std::size_t end = std::min(spans.find(' ', at), spans.size());
        const std::string_view item = spans.substr(at, end - at);
        const std::size_t colon = item.find(':');
        std::uint32_t low = 0, high = 0;
        if (colon == npos || !parse_index(item.substr(0, colon), low) || !parse_index(item.substr(colon + 1), high))
            return false;
        ranges.emplace_back(low, high);
        at = end;
    }
    return std::all_of(columns.begin(), columns.end(), [&](std::uint32_t column) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [&](const auto& range) { return column >= range.first && column <= range.second; });
    });
}

}  // namespace

struct Worksheet::Impl {
    Impl(std::string sheet_name, std::string part, std::string text, const SharedStrings& shared_strings,
         Styles& sheet_styles, bool uses_1904)
        : name(std::move(sheet_name)),
          part_name(std::move(part)),
          xml(std::move(text)),
          strings(shared_strings),
          styles(sheet_styles),
          date1904(uses_1904) {}

    std::string name;
    std::string part_name;
    std::string xml;
    const SharedStrings& strings;
    Styles& styles;
    bool date1904;

    xml::NamespacePrefixes main;
    // Qualified names of the elements the skimming passes look for (when one prefix is bound).
    std::string row_tag, cell_tag, formula_tag;
    std::string cell_tag_for_new;  // <c> with the prefix of <sheetData>
    std::string cell_buffer;       // where a stored cell's XML is built
    std::string prefix;            // "x:" when <sheetData> is written <x:sheetData>
    std::string sheet_data_name;   // its qualified name
    bool has_sheet_data = false;
    bool sheet_data_self_closing = false;
    std::size_t sheet_data_begin = 0;
    std::size_t sheet_data_start_end = 0;  // one past its start tag
    std::size_t rows_end = 0;              // where rows after the last one go

    bool has_dimension = false;
    std::size_t dimension_value_begin = 0;
    std::size_t dimension_value_end = 0;
    Range dimension;
    Range used;

    std::vector<ColumnStyle> column_styles;
    std::vector<RowEntry> rows;
    std::map<std::uint32_t, SharedFormula> shared_formulas;  // by si
    std::vector<ArrayFormula> array_formulas;

    CellChanges changes;
    std::set<std::uint32_t> moved_groups;  // shared formula groups whose master was overwritten
    bool changed = false;
    bool removed_formula = false;

    mutable std::size_t row_hint = 0;
    mutable std::int64_t cached_row = 0;
    mutable RowLayout cached_layout;
    mutable std::string decoded_value;  // a <v> text that needed decoding
    // The file's cell decoded last, with its value once known: absorbing reads a cell, then stores
    // into it, and would otherwise decode it twice. The XML never changes, so this never goes stale.
    struct LastCell {
        std::int64_t row = 0;
        std::int64_t column = 0;
        std::optional<ParsedCell> cell;
        std::optional<CellValue> value;
    };
    mutable LastCell last_cell;

    // Opening.
    void index();
    void index_sheet_data(xml::Scanner& scanner, const Token& start);
    std::size_t index_row(std::size_t begin, std::int64_t& previous);
    std::int64_t column_of_reference(std::string_view raw, std::int64_t row, std::size_t at) const;
    std::int64_t column_of_cell(const RowEntry& entry, std::size_t cell_begin) const;
    // Whether a skimmed tag is the element `local` of the main namespace.
    bool is_main_tag(const xml::TagMark& mark, const std::string& qualified, std::string_view local) const {
        if (main.is_single()) return xml::tag_has_name(xml, mark, qualified);
        return main.matches(xml::tag_name(xml, mark), local);
    }
    void index_formula(xml::Scanner& scanner, const Token& start, std::int64_t row, std::int64_t column);
    void read_dimension(const Token& start);
    void read_column_style(const Token& start);

    // Decoding.
    const RowEntry* find_row(std::int64_t row) const;
    void start_row(const RowEntry& entry, RowLayout& layout) const;
    // Decodes cells until one at `column` or beyond, or the row's end.
    void extend_row(RowLayout& layout, std::int64_t column) const;
    void decode_row(const RowEntry& entry, RowLayout& layout) const;
    const RowLayout& layout_of(const RowEntry& entry, std::int64_t column) const;
    ParsedCell parse_cell(std::string_view source, std::size_t begin) const;
    // The row's place in the row index, or CellChanges::new_row.
    std::size_t row_index_of(std::int64_t row) const {
        const RowEntry* entry = find_row(row);
        return entry ? static_cast<std::size_t>(entry - rows.data()) : CellChanges::new_row;
    }
    const CellChange* find_change(std::int64_t row, std::int64_t column) const {
        return changes.empty() ? nullptr : changes.find(row_index_of(row), row, column);
    }
    // The cell as a change left it: `original_at` is where its XML starts in the file (npos if none).
    ParsedCell changed_cell(const CellChange& change, std::size_t original_at) const;
    // `original_begin`, `original_end`: the cell's extent in the file (npos when it has none there).
    void append_changed_cell(std::string& out, const CellChange& change, std::size_t original_begin,
                             std::size_t original_end, std::int64_t row, std::int64_t column) const;
    std::optional<ParsedCell> original_cell(std::int64_t row, std::int64_t column) const;
    // The value of the cell as the file has it.
    CellValue original_value(std::int64_t row, std::int64_t column) const;
    std::optional<ParsedCell> current_cell(std::int64_t row, std::int64_t column) const;
    // The value the cell reads as now, stores included.
    CellValue current_value(std::int64_t row, std::int64_t column) const;
    // The format of the cell as it is now, without decoding its content; none when there is no cell.
    std::optional<std::uint32_t> current_style(std::int64_t row, std::int64_t column) const;
    std::string_view value_text(const ParsedCell& cell) const;
    std::string decoded_text(std::string_view source, std::size_t element_at) const;
    CellValue value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    CellValue number_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    CellValue formula_or_empty(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    std::string formula_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;

    // Changing.
    void check_limits(std::int64_t row, std::int64_t column, const char* action) const;
    void refuse_array_part(std::int64_t row, std::int64_t column) const;
    std::uint32_t inherited_style(std::int64_t row, std::int64_t column) const;
    void note_formula_removed(const ParsedCell& cell);
    void append_stored_cell(std::string& out, const ParsedCell* cell, std::int64_t row, std::int64_t column,
                            const CellValue& value) const;
    void append_restyled_tag(std::string& out, const xml::SkimmedTag& start, std::int64_t row, std::int64_t column,
                             std::uint32_t style) const;
    std::size_t cell_end(std::string_view source, const xml::SkimmedTag& start) const;
    void store(std::int64_t row, std::int64_t column, const CellValue& value);
    void fill(std::int64_t row, std::int64_t column);

    // Saving.
    using Patches = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;
    Patches formula_handoffs() const;
    // Buffers that rebuilding one row after another reuses.
    struct RowScratch {
        RowLayout layout;
        std::vector<const CellChange*> changes;
        std::vector<std::uint32_t> columns;
    };
    void append_existing_row(std::string& out, const RowEntry& entry, std::size_t row_index, const Patches& patches,
                             RowScratch& scratch) const;
    void append_new_row(std::string& out, std::int64_t row, const std::vector<const CellChange*>& row_changes) const;
    std::string serialize() const;

    Error malformed(const SyntaxError& error) const {
        return Error("worksheet \"" + name + "\" (" + part_name + ") is malformed: " + error.what() + " at " +
                     xml::describe_position(xml, error.offset()));
    }
    Error cell_error(std::int64_t row, std::int64_t column, const std::string& what) const {
        return Error("worksheet \"" + name + "\" (" + part_name + "): cell " + cell_name(row, column) + " " + what);
    }
};

// ---------------------------------------------------------------------------------------------
// Opening

void Worksheet::Impl::index() {
    xml::Scanner scanner(xml, xml::skip_byte_order_mark(xml));
    const Token root = xml::read_root(scanner);
    main = xml::NamespacePrefixes(root, {transitional_namespace, strict_namespace});
    row_tag = main.qualified("row");
    cell_tag = main.qualified("c");
    formula_tag = main.qualified("f");
    if (!main.matches(root.name, "worksheet"))
        throw SyntaxError("the root element is <" + std::string(root.name) + ">, not <worksheet>", root.begin);
    if (!root.self_closing) {
        std::vector<std::string_view> open{root.name};
        for (bool done = false; !done;) {
            const Token token = scanner.next();
            switch (token.kind) {
                case TokenKind::start_tag:
                    if (open.size() == 1 && main.matches(token.name, "sheetData")) {
                        if (has_sheet_data) throw SyntaxError("a second <sheetData>", token.begin);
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
                    if (token.name != open.back())
                        throw SyntaxError("end tag </" + std::string(token.name) + "> does not match start tag <" +
                                              std::string(open.back()) + ">",
                                          token.begin);
                    open.pop_back();
                    done = open.empty();
                    break;
                case TokenKind::end_of_input:
                    throw SyntaxError("element <" + std::string(open.back()) + "> is not closed", token.begin);
                default:
                    break;
            }
        }
    }
    xml::read_document_end(scanner);
    if (!has_sheet_data) throw SyntaxError("the worksheet has no <sheetData>", root.begin);
    changes = CellChanges(rows.size());
}

void Worksheet::Impl::index_sheet_data(xml::Scanner& scanner, const Token& start) {
    has_sheet_data = true;
    sheet_data_name = std::string(start.name);
    const std::string_view sheet_prefix = xml::prefix_of(start.name);
    prefix = sheet_prefix.empty() ? std::string() : std::string(sheet_prefix) + ":";
    cell_tag_for_new = prefix + "c";
    sheet_data_begin = start.begin;
    sheet_data_start_end = start.end;
    sheet_data_self_closing = start.self_closing;
    rows_end = start.end;
    if (start.self_closing) return;
    rows.reserve(xml.size() / 256);
    std::int64_t previous = 0;
    std::size_t position = start.end;
    xml::TagMark mark;
    while (xml::skim_to_tag(xml, position, mark)) {
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml, mark, start.name))
                throw SyntaxError("end tag </" + std::string(xml::tag_name(xml, mark)) +
                                      "> does not match start tag <" + std::string(start.name) + ">",
                                  mark.begin);
            scanner = xml::Scanner(xml, xml::end_of_end_tag(xml, mark));
            rows.shrink_to_fit();
            return;
        }
        if (is_main_tag(mark, row_tag, "row")) {
            position = index_row(mark.begin, previous);
            rows_end = position;
        } else {
            xml::Scanner element(xml, mark.begin);
            position = xml::skip_element(element, element.next()).end;
        }
    }
    throw SyntaxError("element <" + std::string(start.name) + "> is not closed", xml.size());
}

// Indexes the row whose start tag is at `begin` and returns the offset past its end. The row's
// content is only skimmed; its cells are checked when the row is decoded.
std::size_t Worksheet::Impl::index_row(std::size_t begin, std::int64_t& previous) {
    xml::Scanner scanner(xml, begin);
    const Token start = scanner.next();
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
    previous = number;
    RowEntry entry{start.begin, start.end, static_cast<std::uint32_t>(number), 0};
    if (start.self_closing) {
        rows.push_back(entry);
        return start.end;
    }
    std::size_t position = start.end;
    std::size_t last_cell_begin = npos;
    xml::TagMark mark;
    for (;;) {
        if (!xml::skim_to_tag(xml, position, mark))
            throw SyntaxError("element <" + std::string(start.name) + "> is not closed", start.begin);
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml, mark, start.name)) continue;  // the end of an element inside the row
            entry.end = xml::end_of_end_tag(xml, mark);
            break;
        }
        if (is_main_tag(mark, cell_tag, "c")) {
            last_cell_begin = mark.begin;
        } else if (last_cell_begin != npos && is_main_tag(mark, formula_tag, "f")) {
            xml::Scanner formula(xml, mark.begin);
            const Token formula_start = formula.next();
            index_formula(formula, formula_start, number, column_of_cell(entry, last_cell_begin));
            position = formula.position();
        } else if (is_main_tag(mark, row_tag, "row")) {
            throw SyntaxError("a row inside row " + std::to_string(number), mark.begin);
        }
    }
    if (last_cell_begin != npos) {
        xml::Scanner cell(xml, last_cell_begin);
        const Token cell_start = cell.next();
        entry.last_column = cell_start.attribute("r", raw)
                                ? static_cast<std::uint32_t>(column_of_reference(raw, number, cell_start.begin))
                                : unknown_column;
    }
    rows.push_back(entry);
    return entry.end;
}

// The column a cell's r names, checked to be a cell reference in `row`.
std::int64_t Worksheet::Impl::column_of_reference(std::string_view raw, std::int64_t row, std::size_t at) const {
    std::int64_t cell_row = 0, column = 0;
    if (!parse_cell_position(raw, cell_row, column))
        throw SyntaxError("cell reference \"" + std::string(raw) + "\" is not a cell of a worksheet", at);
    if (cell_row != row) throw SyntaxError("cell " + std::string(raw) + " is inside row " + std::to_string(row), at);
    return column;
}

// The column of the cell whose start tag is at `cell_begin` in the row of `entry` (which may still
// be being indexed): its r, or for a cell without one, its place after the cells before it.
std::int64_t Worksheet::Impl::column_of_cell(const RowEntry& entry, std::size_t cell_begin) const {
    xml::Scanner scanner(xml, cell_begin);
    const Token start = scanner.next();
    std::string_view raw;
    if (start.attribute("r", raw)) return column_of_reference(raw, entry.number, start.begin);
    RowLayout layout;
    start_row(entry, layout);
    while (!layout.complete && (layout.cells.empty() || layout.cells.back().begin < cell_begin))
        extend_row(layout, (layout.cells.empty() ? 0 : layout.cells.back().column) + 1);
    return layout.cells.empty() ? 1 : layout.cells.back().column;
}
void Worksheet::Impl::index_formula(xml::Scanner& scanner, const Token& start, std::int64_t row, std::int64_t column) {
    std::string_view type, ref, si;
    xml::for_each_attribute(start, [&](std::string_view attribute, std::string_view value) {
        if (attribute == "t")
            type = value;
        else if (attribute == "ref")
            ref = value;
        else if (attribute == "si")
            si = value;
    });
    xml::skip_element(scanner, start);
    if (type != "shared" && type != "array" && type != "dataTable") return;
    Range range{row, column, row, column};
    if (!ref.empty() && !parse_range(ref, range))
        throw SyntaxError("formula range \"" + std::string(ref) + "\" is not a range of cells", start.begin);
    if (type == "shared") {
        std::uint32_t group = 0;
        if (!parse_index(si, group))
            throw SyntaxError("shared formula index \"" + std::string(si) + "\" is not a number", start.begin);
        if (!ref.empty()) shared_formulas.try_emplace(group, SharedFormula{row, column, range, start.begin});
    } else if (type == "dataTable" || !range.is_single_cell()) {
        array_formulas.push_back({range, type == "dataTable"});
    }
}

void Worksheet::Impl::read_dimension(const Token& start) {
    std::string_view raw;
    if (!start.attribute("ref", raw) || !parse_range(raw, dimension)) return;
    has_dimension = true;
    dimension_value_begin = static_cast<std::size_t>(raw.data() - xml.data());
    dimension_value_end = dimension_value_begin + raw.size();
    used = dimension;
}

void Worksheet::Impl::read_column_style(const Token& start) {
    std::string_view min_text, max_text, style_text;
    std::uint32_t min = 0, max = 0, style = 0;
    if (!start.attribute("min", min_text) || !parse_index(min_text, min)) return;
    if (!start.attribute("max", max_text) || !parse_index(max_text, max)) max = min;
    if (!start.attribute("style", style_text) || !parse_index(style_text, style)) return;
    column_styles.push_back({min, max, style});
}

// ---------------------------------------------------------------------------------------------
// Decoding

const RowEntry* Worksheet::Impl::find_row(std::int64_t row) const {
    if (row_hint < rows.size()) {
        if (rows[row_hint].number == row) return &rows[row_hint];
        if (row_hint + 1 < rows.size() && rows[row_hint + 1].number == row) return &rows[++row_hint];
    }
    const auto found = std::lower_bound(rows.begin(), rows.end(), row, [](const RowEntry& entry, std::int64_t number) {
        return entry.number < number;
    });
    if (found == rows.end() || found->number != row) return nullptr;
    row_hint = static_cast<std::size_t>(found - rows.begin());
    return &*found;
}

void Worksheet::Impl::start_row(const RowEntry& entry, RowLayout& layout) const {
    // The row's start tag was checked when the sheet was indexed.
    const xml::SkimmedTag start = xml::skim_start_tag(xml, xml::TagMark{entry.begin, false});
    layout.name = start.name;
    layout.attributes = start.attributes;
    layout.self_closing = start.self_closing;
    layout.start_tag_end = start.end;
    layout.content_end = start.end;
    layout.cells.clear();
    layout.complete = start.self_closing;
    layout.scan_position = start.end;
    layout.number = entry.number;
}

void Worksheet::Impl::extend_row(RowLayout& layout, std::int64_t column) const {
    if (layout.complete || (!layout.cells.empty() && layout.cells.back().column >= column)) return;
    std::int64_t previous = layout.cells.empty() ? 0 : layout.cells.back().column;
    std::size_t position = layout.scan_position;
    xml::TagMark mark;
    while (xml::skim_to_tag(xml, position, mark)) {
        if (mark.is_end_tag) {
            if (!xml::tag_has_name(xml, mark, layout.name)) continue;  // the end of an element skimmed over
            layout.content_end = mark.begin;
            layout.complete = true;
            layout.scan_position = position;
            return;
        }
        if (!is_main_tag(mark, cell_tag, "c")) continue;
        // Cells are only skimmed here; parse_cell checks the one that is read.
        const xml::SkimmedTag start = xml::skim_start_tag(xml, mark);
        std::string_view raw;
        const bool has_reference = skimmed_attribute(start.attributes, "r", raw);
        const std::int64_t here = has_reference ? column_of_reference(raw, layout.number, mark.begin) : previous + 1;
        if (here > max_columns)
            throw SyntaxError("row " + std::to_string(layout.number) + " has more cells than a worksheet can hold",
                              mark.begin);
        if (here == previous)
            throw SyntaxError("cell " + cell_name(layout.number, here) + " appears twice", mark.begin);
        if (here < previous)
            throw SyntaxError(
                "cell " + cell_name(layout.number, here) + " comes after cell " + cell_name(layout.number, previous),
                mark.begin);
        const std::size_t end = start.self_closing ? start.end : cell_end(xml, start);
        layout.cells.push_back({static_cast<std::uint32_t>(here), has_reference, mark.begin, end});
        previous = here;
        position = end;
        if (here >= column) break;
    }
    if (!layout.complete && (layout.cells.empty() || layout.cells.back().column < column))
        throw SyntaxError("element <" + std::string(layout.name) + "> is not closed", position);
    layout.scan_position = position;
}
void Worksheet::Impl::decode_row(const RowEntry& entry, RowLayout& layout) const {
    start_row(entry, layout);
    extend_row(layout, max_columns + 1);
}

const RowLayout& Worksheet::Impl::layout_of(const RowEntry& entry, std::int64_t column) const {
    if (cached_row != entry.number) {
        cached_row = 0;
        start_row(entry, cached_layout);
        cached_row = entry.number;
    }
    extend_row(cached_layout, column);
    return cached_layout;
}

ParsedCell Worksheet::Impl::parse_cell(std::string_view source, std::size_t begin) const {
    xml::Scanner scanner(source, begin);
    const Token start = scanner.next();
    ParsedCell cell;
    cell.source = source;
    cell.begin = begin;
    cell.name = start.name;
    cell.attributes = start.attributes;
    cell.self_closing = start.self_closing;
    cell.start_tag_end = start.end;
    xml::for_each_attribute(start, [&](std::string_view attribute, std::string_view value) {
        if (attribute == "r") {
            cell.has_reference = true;
        } else if (attribute == "s") {
            if (!parse_index(value, cell.style))
                throw SyntaxError("cell format index \"" + std::string(value) + "\" is not a number", start.begin);
            cell.has_style = true;
        } else if (attribute == "t") {
            cell.type = value;
        }
    });
    if (start.self_closing) {
        cell.end = start.end;
        return cell;
    }
    for (std::size_t end_at = 0;;) {
        if (scanner.skip_end_tag(start.name, end_at)) {
            cell.end = scanner.position();
            return cell;
        }
        const Token token = scanner.next();
        if (token.kind == TokenKind::start_tag) {
            const xml::ElementExtent extent = xml::skip_element(scanner, token);
            if (main.matches(token.name, "v")) {
                cell.value_at = token.begin;
                cell.value_content_begin = token.end;
                cell.value_content_end = extent.content_end;
            } else if (main.matches(token.name, "f")) {
                cell.formula_at = token.begin;
                cell.formula_end = extent.end;
                cell.formula_name = token.name;
                cell.formula_attributes = token.attributes;
                cell.formula_has_text = extent.content_end > token.end;
            } else if (main.matches(token.name, "is")) {
                cell.inline_at = token.begin;
            } else {
                cell.other_children.emplace_back(token.begin, extent.end);
            }
        } else if (token.kind == TokenKind::end_tag) {
            if (token.name != start.name)
                throw SyntaxError("end tag </" + std::string(token.name) + "> does not match start tag <" +
                                      std::string(start.name) + ">",
                                  token.begin);
            cell.end = token.end;
            return cell;
        } else if (token.kind == TokenKind::end_of_input) {
            throw SyntaxError("element <" + std::string(start.name) + "> is not closed", token.begin);
        }
    }
}

std::optional<ParsedCell> Worksheet::Impl::original_cell(std::int64_t row, std::int64_t column) const {
    if (last_cell.row == row && last_cell.column == column) return last_cell.cell;
    std::optional<ParsedCell> cell;
    const RowEntry* entry = find_row(row);
    if (entry && column <= entry->last_column) {
        const RowLayout& layout = layout_of(*entry, column);
        const auto found = std::lower_bound(layout.cells.begin(), layout.cells.end(), column,
                                            [](const CellSlot& slot, std::int64_t c) { return slot.column < c; });
        if (found != layout.cells.end() && found->column == column) cell = parse_cell(xml, found->begin);
    }
    last_cell = LastCell{row, column, cell, std::nullopt};
    return cell;
}

CellValue Worksheet::Impl::original_value(std::int64_t row, std::int64_t column) const {
    const std::optional<ParsedCell> cell = original_cell(row, column);
    if (!cell) return CellValue();
    if (!last_cell.value) last_cell.value = value_of(*cell, row, column);
    return *last_cell.value;
}

CellValue Worksheet::Impl::current_value(std::int64_t row, std::int64_t column) const {
    if (!find_change(row, column)) return original_value(row, column);
    const std::optional<ParsedCell> cell = current_cell(row, column);
    return cell ? value_of(*cell, row, column) : CellValue();
}

std::optional<ParsedCell> Worksheet::Impl::current_cell(std::int64_t row, std::int64_t column) const {
    const CellChange* change = find_change(row, column);
    if (!change) return original_cell(row, column);
    if (change->dropped) return std::nullopt;
    if (change->xml_size > 0) return changed_cell(*change, npos);
    std::optional<ParsedCell> cell = original_cell(row, column);
    if (cell && change->restyled) {
        cell->style = change->style;
        cell->has_style = true;
    }
    return cell;
}

std::optional<std::uint32_t> Worksheet::Impl::current_style(std::int64_t row, std::int64_t column) const {
    std::string_view source = xml;
    std::size_t begin = npos;
    if (const CellChange* change = find_change(row, column)) {
        if (change->dropped) return std::nullopt;
        if (change->restyled) return change->style;
        if (change->xml_size > 0) {
            source = changes.xml(*change);
            begin = 0;
        }
    }
    if (begin == npos) {
        const RowEntry* entry = find_row(row);
        if (!entry || column > entry->last_column) return std::nullopt;
        const RowLayout& layout = layout_of(*entry, column);
        const auto found = std::lower_bound(layout.cells.begin(), layout.cells.end(), column,
                                            [](const CellSlot& slot, std::int64_t c) { return slot.column < c; });
        if (found == layout.cells.end() || found->column != column) return std::nullopt;
        begin = found->begin;
    }
    const xml::SkimmedTag start = xml::skim_start_tag(source, xml::TagMark{begin, false});
    std::string_view raw;
    std::uint32_t style = 0;
    if (xml::find_attribute(start.attributes, "s", raw) && !parse_index(raw, style))
        throw SyntaxError("cell format index \"" + std::string(raw) + "\" is not a number", begin);
    return style;
}

ParsedCell Worksheet::Impl::changed_cell(const CellChange& change, std::size_t original_at) const {
    ParsedCell cell = change.xml_size > 0 ? parse_cell(changes.xml(change), 0) : parse_cell(xml, original_at);
    if (change.restyled) {
        cell.style = change.style;
        cell.has_style = true;
    }
    return cell;
}

// Appends the XML a change gives the cell (nothing for a dropped one).
void Worksheet::Impl::append_changed_cell(std::string& out, const CellChange& change, std::size_t original_begin,
                                          std::size_t original_end, std::int64_t row, std::int64_t column) const {
    if (change.dropped) return;
    if (!change.restyled) {
        out += changes.xml(change);
        return;
    }
    if (change.xml_size == 0 && original_begin == npos) return;
    // Only the start tag changes: it was checked when the cell was read for the fill.
    const bool in_arena = change.xml_size > 0;
    const std::string_view source = in_arena ? changes.xml(change) : std::string_view(xml);
    const xml::SkimmedTag start = xml::skim_start_tag(source, xml::TagMark{in_arena ? 0 : original_begin, false});
    append_restyled_tag(out, start, row, column, change.style);
    const std::size_t end = in_arena ? source.size() : original_end;
    out += source.substr(start.end, end - start.end);
}

std::string Worksheet::Impl::decoded_text(std::string_view source, std::size_t element_at) const {
    xml::Scanner scanner(source, element_at);
    const Token start = scanner.next();
    std::string text;
    xml::append_element_text(scanner, start, text);
    return text;
}

// The text of <v>: straight from the XML when it holds no markup, references or escapes.
std::string_view Worksheet::Impl::value_text(const ParsedCell& cell) const {
    const std::string_view raw =
        cell.source.substr(cell.value_content_begin, cell.value_content_end - cell.value_content_begin);
    bool plain = true;
    for (char c : raw) {
        if (c == '<' || c == '&' || c == '\r' || c == '_') {
            plain = false;
            break;
        }
    }
    if (plain) return raw;
    decoded_value = decoded_text(cell.source, cell.value_at);
    return decoded_value;
}

CellValue Worksheet::Impl::number_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view text = trimmed(value_text(cell));
    if (text.empty()) return formula_or_empty(cell, row, column);
    std::optional<CellValue> number = parse_number(text);
    if (!number) throw cell_error(row, column, "holds \"" + std::string(text) + "\" where a number belongs");
    if (styles.is_date(cell.style)) {
        const double serial =
            number->kind() == CellValue::Kind::integer ? static_cast<double>(number->as_integer()) : number->as_real();
        const bool time_format = styles.is_time_of_day_format(cell.style);
        if (const std::optional<DateTime> date = from_serial(serial, date1904, time_format))
            return CellValue::date_time(*date);
    }
    return *number;
}

CellValue Worksheet::Impl::value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view type = cell.type;
    const bool has_value = cell.value_at != npos;
    if (type.empty() || type == "n") {
        if (!has_value) return formula_or_empty(cell, row, column);
        return number_value(cell, row, column);
    }
    if (type == "s") {
        if (!has_value) return formula_or_empty(cell, row, column);
        const std::string_view text = trimmed(value_text(cell));
        std::uint32_t index = 0;
        if (!parse_index(text, index))
            throw cell_error(row, column, "holds \"" + std::string(text) + "\" where a shared string index belongs");
        if (index >= strings.size())
            throw cell_error(row, column,
                             "refers to shared string " + std::to_string(index) + ", but the shared string table has " +
                                 std::to_string(strings.size()) + (strings.size() == 1 ? " string" : " strings"));
        return CellValue::text(std::string(strings.at(index)));
    }
    if (type == "inlineStr") {
        if (cell.inline_at != npos) {
            xml::Scanner scanner(cell.source, cell.inline_at);
            const Token start = scanner.next();
            std::string text;
            xml::append_rich_text(scanner, start, main, text);
            return CellValue::text(std::move(text));
        }
        if (has_value) return CellValue::text(std::string(value_text(cell)));
        return formula_or_empty(cell, row, column);
    }
    if (type == "str" || type == "e") {
        if (!has_value) return formula_or_empty(cell, row, column);
        return CellValue::text(std::string(value_text(cell)));
    }
    if (type == "b") {
        if (!has_value) return formula_or_empty(cell, row, column);
        const std::string_view text = trimmed(value_text(cell));
        if (text == "1" || text == "true") return CellValue::boolean(true);
        if (text == "0" || text == "false") return CellValue::boolean(false);
        throw cell_error(row, column, "holds \"" + std::string(text) + "\" where a truth value (0 or 1) belongs");
    }
    if (type == "d") {
        if (!has_value) return formula_or_empty(cell, row, column);
        const std::string_view text = value_text(cell);
        if (const std::optional<DateTime> date = parse_iso_date_time(text))
            return CellValue::date_time(*date);
        throw cell_error(row, column, "holds \"" + std::string(text) + "\" where an ISO 8601 date-time belongs");
    }
    throw cell_error(row, column, "has the unknown cell type \"" + std::string(type) + "\"");
}

// A formula cell without a cached value reads as its formula, so it never looks empty.
CellValue Worksheet::Impl::formula_or_empty(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    if (cell.formula_at == npos) return CellValue();
    std::string text = formula_text(cell, row, column);
    if (text.empty()) return CellValue();
    return CellValue::text("=" + text);
}

std::string Worksheet::Impl::formula_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    if (cell.formula_has_text) return decoded_text(cell.source, cell.formula_at);
    if (cell.formula_attribute("t") != "shared") return {};
    std::uint32_t group = 0;
    const std::string_view si = cell.formula_attribute("si");
    const auto master = parse_index(si, group) ? shared_formulas.find(group) : shared_formulas.end();
    if (master == shared_formulas.end())
        throw cell_error(row, column, "uses shared formula " + std::string(si) + ", which no cell defines");
    return translate_formula(decoded_text(xml, master->second.formula_at), row - master->second.row,
                             column - master->second.column);
}

// ---------------------------------------------------------------------------------------------
// Changing

void Worksheet::Impl::check_limits(std::int64_t row, std::int64_t column, const char* action) const {
    if (row < 1 || row > max_rows || column < 1 || column > max_columns)
        throw Error("cannot " + std::string(action) + " row " + std::to_string(row) + ", column " +
                    std::to_string(column) + " of worksheet \"" + name + "\": a worksheet has rows 1 to " +
                    std::to_string(max_rows) + " and columns 1 to " + std::to_string(max_columns));
}

void Worksheet::Impl::refuse_array_part(std::int64_t row, std::int64_t column) const {
    for (const ArrayFormula& array : array_formulas) {
        if (!array.ref.contains(row, column)) continue;
        throw Error("cannot change cell " + cell_name(row, column) + " of worksheet \"" + name + "\": it is part of " +
                    (array.data_table ? "the data table " : "the array formula ") + array.ref.text());
    }
}

// The format an absent cell shows: its row's when the row has customFormat, else its column's.
std::uint32_t Worksheet::Impl::inherited_style(std::int64_t row, std::int64_t column) const {
    if (const RowEntry* entry = find_row(row)) {
        xml::Scanner scanner(xml, entry->begin);
        const Token start = scanner.next();
        std::string_view custom, style_text;
        std::uint32_t style = 0;
        if (start.attribute("customFormat", custom) && (custom == "1" || custom == "true") &&
            start.attribute("s", style_text) && parse_index(style_text, style))
            return style;
    }
    for (const ColumnStyle& columns : column_styles)
        if (column >= columns.min && column <= columns.max) return columns.style;
    return 0;
}

void Worksheet::Impl::note_formula_removed(const ParsedCell& cell) {
    removed_formula = true;
    std::uint32_t group = 0;
    if (cell.formula_attribute("t") == "shared" && !cell.formula_attribute("ref").empty() &&
        parse_index(cell.formula_attribute("si"), group))
        moved_groups.insert(group);
}

// Appends the XML of a cell holding `value`: r, the cell's other attributes and s kept (s adjusted
// so that the value reads back as the same kind); t, cm, vm, ph and the formula dropped.
void Worksheet::Impl::append_stored_cell(std::string& out, const ParsedCell* cell, std::int64_t row,
                                         std::int64_t column, const CellValue& value) const {
    const std::string_view element = cell ? cell->name : std::string_view(cell_tag_for_new);
    const std::string_view cell_prefix = xml::prefix_of(element);
    const auto open_child = [&](std::string_view local) {
        out += '<';
        if (!cell_prefix.empty()) (out += cell_prefix) += ':';
        out += local;
    };
    const auto close_child = [&](std::string_view local) {
        out += "</";
        if (!cell_prefix.empty()) (out += cell_prefix) += ':';
        out += local;
        out += '>';
    };
    bool has_style = cell ? cell->has_style : false;
    std::uint32_t style = cell ? cell->style : inherited_style(row, column);
    has_style = has_style || style != 0;

    // The type and value text first: they decide the format.
    std::string_view type;
    std::string text;
    switch (value.kind()) {
        case CellValue::Kind::empty:
        case CellValue::Kind::text:
            break;
        case CellValue::Kind::integer:
        case CellValue::Kind::real:
            if (styles.is_date(style)) {
                style = styles.for_number(style);
                has_style = true;
            }
            text = value.kind() == CellValue::Kind::integer ? std::to_string(value.as_integer())
                                                            : real_digits(value.as_real());
            break;
        case CellValue::Kind::boolean:
            type = "b";
            text = value.as_boolean() ? "1" : "0";
            break;
        case CellValue::Kind::date_time: {
            const DateTime date = value.as_date_time();
            style = styles.for_date_time(style, date);
            has_style = true;
            const double serial = to_serial(date, date1904);
            const std::optional<DateTime> back = from_serial(serial, date1904, styles.is_time_of_day_format(style));
            if (back && *back == date) {
                char buffer[64];
                text.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, serial).ptr);
            } else {
                // Before the serial calendar (or on its 1900 leap-year gap): an ISO date-time keeps it exact.
                type = "d";
                text = iso_date_time(date);
            }
            break;
        }
    }
    if (value.kind() == CellValue::Kind::text) type = "inlineStr";

    out += '<';
    out += element;
    out += " r=\"";
    out += column_letters(column);
    out += std::to_string(row);
    out += '"';
    const bool keep_others = cell && !value.is_empty();
    if (keep_others) {
        xml::AttributeCursor cursor(cell->attributes);
        std::string_view attribute, raw;
        while (cursor.next(attribute, raw)) {
            if (attribute == "r" || attribute == "s" || attribute == "t" || attribute == "cm" || attribute == "vm" ||
                attribute == "ph")
                continue;
            append_attribute(out, attribute, raw);
        }
    }
    if (has_style) append_number_attribute(out, "s", style);
    if (!type.empty()) {
        out += " t=\"";
        out += type;
        out += '"';
    }
    const bool has_others = keep_others && !cell->other_children.empty();
    if (value.is_empty() && !has_others) {
        out += "/>";
        return;
    }
    out += '>';
    if (value.kind() == CellValue::Kind::text) {
        open_child("is");
        out += '>';
        open_child("t");
        if (xml::needs_space_preserve(value.as_text())) out += " xml:space=\"preserve\"";
        out += '>';
        xml::append_escaped_text(value.as_text(), out);
        close_child("t");
        close_child("is");
    } else if (!value.is_empty()) {
        open_child("v");
        out += '>';
        out += text;
        close_child("v");
    }
    if (has_others)
        for (const auto& [begin, end] : cell->other_children) out += cell->source.substr(begin, end - begin);
    out += "</";
    out += element;
    out += '>';
}

// Appends a cell's start tag with its format set to `style` and r written if it had none.
void Worksheet::Impl::append_restyled_tag(std::string& out, const xml::SkimmedTag& start, std::int64_t row,
                                          std::int64_t column, std::uint32_t style) const {
    out += '<';
    out += start.name;
    bool has_reference = false;
    bool style_written = false;
    xml::AttributeCursor cursor(start.attributes);
    std::string_view attribute, raw;
    while (cursor.next(attribute, raw)) {
        if (attribute == "s") {
            append_number_attribute(out, "s", style);
            style_written = true;
            continue;
        }
        has_reference = has_reference || attribute == "r";
        append_attribute(out, attribute, raw);
    }
    if (!has_reference) {
        // A cell without r follows the previous one, which may since have been dropped.
        out += " r=\"";
        out += cell_name(row, column);
        out += '"';
    }
    if (!style_written) append_number_attribute(out, "s", style);
    out += start.self_closing ? "/>" : ">";
}

// One past the end tag of the cell whose start tag is `start` (cells do not nest: the first </c>
// outside comments and CDATA closes it).
std::size_t Worksheet::Impl::cell_end(std::string_view source, const xml::SkimmedTag& start) const {
    std::size_t position = start.end;
    xml::TagMark mark;
    while (xml::skim_to_tag(source, position, mark)) {
        if (mark.is_end_tag) {
            if (xml::tag_has_name(source, mark, start.name)) return xml::end_of_end_tag(source, mark);
            if (xml::tag_has_name(source, mark, row_tag))
                throw SyntaxError(
                    "end tag </" + row_tag + "> does not match start tag <" + std::string(start.name) + ">",
                    mark.begin);
        } else if (xml::tag_has_name(source, mark, start.name)) {
            throw SyntaxError("a cell starts inside another cell", mark.begin);
        }
    }
    throw SyntaxError("element <" + std::string(start.name) + "> is not closed", start.end);
}

// ---------------------------------------------------------------------------------------------
// Storing and filling

void Worksheet::Impl::store(std::int64_t row, std::int64_t column, const CellValue& value) {
    check_limits(row, column, "store a value into");
    // The cell already reads as this value: it keeps its content exactly (formula, array, cm/vm).
    if (current_value(row, column) == value) return;
    refuse_array_part(row, column);
    if (value.kind() == CellValue::Kind::real && !std::isfinite(value.as_real()))
        throw Error("cannot store " + value.render() + " into cell " + cell_name(row, column) + " of worksheet \"" +
                    name + "\": a worksheet holds only finite numbers");
    const std::optional<ParsedCell> cell = current_cell(row, column);
    if (cell && cell->formula_at != npos) note_formula_removed(*cell);
    const std::size_t row_index = row_index_of(row);
    if (value.is_empty() && !cell->has_style) {
        CellChange& change = changes.obtain(row_index, row, column);
        change = CellChange{0, 0, change.column, 0, change.next, true, false};
        changed = true;
        return;
    }
    cell_buffer.clear();
    append_stored_cell(cell_buffer, cell ? &*cell : nullptr, row, column, value);
    CellChange& change = changes.obtain(row_index, row, column);
    changes.set_xml(change, cell_buffer);
    change.dropped = false;
    change.restyled = false;
    changed = true;
    if (has_dimension && !value.is_empty()) used.include(row, column);
}

void Worksheet::Impl::fill(std::int64_t row, std::int64_t column) {
    check_limits(row, column, "fill");
    const std::optional<std::uint32_t> present = current_style(row, column);
    const std::size_t row_index = row_index_of(row);
    if (present) {
        const std::uint32_t style = styles.highlighted(*present);
        CellChange& change = changes.obtain(row_index, row, column);
        change.restyled = true;
        change.style = style;
    } else {
        const std::uint32_t style = styles.highlighted(inherited_style(row, column));
        cell_buffer.clear();
        cell_buffer += '<';
        cell_buffer += cell_tag_for_new;
        cell_buffer += " r=\"";
        cell_buffer += cell_name(row, column);
        cell_buffer += '"';
        append_number_attribute(cell_buffer, "s", style);
        cell_buffer += "/>";
        CellChange& change = changes.obtain(row_index, row, column);
        changes.set_xml(change, cell_buffer);
        change.dropped = false;
        change.restyled = false;
    }
    changed = true;
    if (has_dimension) used.include(row, column);
}

// ---------------------------------------------------------------------------------------------
// Saving

// The shared formula groups whose master was overwritten: the next remaining cell of the group in
// row-major order becomes the master, with the text moved to it and ref the bounding range of the
// cells still in the group. Returns the new XML of those cells.
Worksheet::Impl::Patches Worksheet::Impl::formula_handoffs() const {
    Patches patches;
    RowLayout layout;
    for (const std::uint32_t group : moved_groups) {
        const auto found = shared_formulas.find(group);
        if (found == shared_formulas.end()) continue;
        const SharedFormula& master = found->second;
        std::vector<std::pair<std::int64_t, std::int64_t>> members;
        std::string first_xml;  // the first member's XML as it is now
        const auto begin =
            std::lower_bound(rows.begin(), rows.end(), master.ref.first_row,
                             [](const RowEntry& entry, std::int64_t number) { return entry.number < number; });
        for (auto entry = begin; entry != rows.end() && entry->number <= master.ref.last_row; ++entry) {
            decode_row(*entry, layout);
            const std::size_t row_index = static_cast<std::size_t>(entry - rows.begin());
            for (const CellSlot& slot : layout.cells) {
                if (slot.column < master.ref.first_column || slot.column > master.ref.last_column) continue;
                std::string current(std::string_view(xml).substr(slot.begin, slot.end - slot.begin));
                if (const CellChange* change = changes.find(row_index, entry->number, slot.column)) {
                    current.clear();
                    append_changed_cell(current, *change, slot.begin, slot.end, entry->number, slot.column);
                }
                if (current.empty()) continue;
                const ParsedCell cell = parse_cell(current, 0);
                if (cell.formula_at == npos || cell.formula_attribute("t") != "shared") continue;
                std::uint32_t si = 0;
                if (!parse_index(cell.formula_attribute("si"), si) || si != group) continue;
                members.emplace_back(entry->number, slot.column);
                if (members.size() == 1) first_xml = std::move(current);
            }
        }
        if (members.empty()) continue;
        const std::optional<ParsedCell> first = parse_cell(first_xml, 0);
        const auto [row, column] = members.front();
        Range ref{row, column, row, column};
        for (const auto& [member_row, member_column] : members) ref.include(member_row, member_column);
        const std::string text =
            translate_formula(decoded_text(xml, master.formula_at), row - master.row, column - master.column);
        std::string out(first->source.substr(first->begin, first->formula_at - first->begin));
        out += "<" + std::string(first->formula_name);
        xml::AttributeCursor cursor(first->formula_attributes);
        std::string_view attribute, raw;
        while (cursor.next(attribute, raw))
            if (attribute != "ref") append_attribute(out, attribute, raw);
        out += " ref=\"" + ref.text() + "\">";
        xml::append_escaped_text(text, out);
        out += "</" + std::string(first->formula_name) + ">";
        out += first->source.substr(first->formula_end, first->end - first->formula_end);
        if (!first->has_reference) {
            // The cell may follow a dropped one: name its position.
            const std::size_t name_end = 1 + first->name.size();
            out.insert(name_end, " r=\"" + cell_name(row, column) + "\"");
        }
        patches.emplace(std::make_pair(row, column), std::move(out));
    }
    return patches;
}

void Worksheet::Impl::append_existing_row(std::string& out, const RowEntry& entry, std::size_t row_index,
                                          const Patches& patches, RowScratch& scratch) const {
    std::vector<const CellChange*>& row_changes = scratch.changes;
    changes.row(row_index, entry.number, row_changes);
    const std::string_view source = xml;
    const std::int64_t number = entry.number;

    // Cells are located up to the first one after the last change (which may lack r and follow a
    // dropped cell); the rest of the row is copied as it is.
    std::int64_t last_changed = row_changes.empty() ? 0 : row_changes.back()->column;
    const auto patched_end = patches.lower_bound({number + 1, 0});
    if (patched_end != patches.begin() && std::prev(patched_end)->first.first == number)
        last_changed = std::max(last_changed, std::prev(patched_end)->first.second);
    RowLayout& layout = scratch.layout;
    start_row(entry, layout);
    extend_row(layout, last_changed + 1);

    // The columns of the cells written anew, for the start tag's spans (the others keep theirs).
    std::vector<std::uint32_t>& columns = scratch.columns;
    columns.clear();
    for (const CellChange* change : row_changes)
        if (!change->dropped) columns.push_back(change->column);

    // The start tag: as it was, unless spans no longer covers the cells or a self-closing row gains content.
    std::string_view spans;
    const bool drop_spans = xml::find_attribute(layout.attributes, "spans", spans) && !spans_cover(spans, columns);
    const bool opens = !layout.self_closing || !columns.empty();
    if (drop_spans || (layout.self_closing && opens)) {
        out += "<";
        out += layout.name;
        xml::AttributeCursor cursor(layout.attributes);
        std::string_view attribute, raw;
        while (cursor.next(attribute, raw))
            if (attribute != "spans" || !drop_spans) append_attribute(out, attribute, raw);
        out += opens ? ">" : "/>";
    } else {
        out += source.substr(entry.begin, layout.start_tag_end - entry.begin);
    }

    std::int64_t previous = 0;
    std::size_t position = layout.start_tag_end;
    std::size_t next_change = 0;
    const auto emit = [&](const CellChange& change, std::size_t original_begin, std::size_t original_end) {
        if (change.dropped) return;
        append_changed_cell(out, change, original_begin, original_end, number, change.column);
        previous = change.column;
    };
    for (const CellSlot& slot : layout.cells) {
        while (next_change < row_changes.size() && row_changes[next_change]->column < slot.column)
            emit(*row_changes[next_change++], npos, npos);
        out += source.substr(position, slot.begin - position);
        position = slot.end;
        const CellChange* change = next_change < row_changes.size() && row_changes[next_change]->column == slot.column
                                       ? row_changes[next_change++]
                                       : nullptr;
        if (const auto patch = patches.find({number, slot.column}); patch != patches.end()) {
            out += patch->second;
            previous = slot.column;
        } else if (change) {
            emit(*change, slot.begin, slot.end);
        } else {
            const std::string_view cell = source.substr(slot.begin, slot.end - slot.begin);
            if (!slot.has_reference && previous != slot.column - 1) {
                // A cell without r follows the previous one; after a dropped cell it must say where it is.
                const xml::SkimmedTag start = xml::skim_start_tag(xml, xml::TagMark{slot.begin, false});
                const std::size_t name_end = 1 + start.name.size();
                out += cell.substr(0, name_end);
                out += " r=\"" + cell_name(number, slot.column) + "\"";
                out += cell.substr(name_end);
            } else {
                out += cell;
            }
            previous = slot.column;
        }
    }
    while (next_change < row_changes.size()) emit(*row_changes[next_change++], npos, npos);
    if (!layout.self_closing) {
        out += source.substr(position, entry.end - position);
    } else if (opens) {
        out += "</";
        out += layout.name;
        out += ">";
    }
}

void Worksheet::Impl::append_new_row(std::string& out, std::int64_t row,
                                     const std::vector<const CellChange*>& row_changes) const {
    const bool any =
        std::any_of(row_changes.begin(), row_changes.end(), [](const CellChange* c) { return !c->dropped; });
    if (!any) return;
    out += "<" + prefix + "row r=\"" + std::to_string(row) + "\">";
    for (const CellChange* change : row_changes) append_changed_cell(out, *change, npos, npos, row, change->column);
    out += "</" + prefix + "row>";
}

std::string Worksheet::Impl::serialize() const {
    const Patches patches = formula_handoffs();
    // The rows to rebuild, in order: (number, place in the row index or CellChanges::new_row).
    std::vector<std::pair<std::int64_t, std::size_t>> rebuilt;
    if (!changes.empty()) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (changes.row_changed(i)) rebuilt.emplace_back(rows[i].number, i);
        for (const std::int64_t row : changes.new_rows()) rebuilt.emplace_back(row, CellChanges::new_row);
    }
    for (const auto& [position, cell] : patches) rebuilt.emplace_back(position.first, row_index_of(position.first));
    std::sort(rebuilt.begin(), rebuilt.end());
    rebuilt.erase(std::unique(rebuilt.begin(), rebuilt.end()), rebuilt.end());

    std::string out;
    out.reserve(xml.size() + xml.size() / 16 + 64);
    std::size_t cursor = 0;
    const auto copy_to = [&](std::size_t position) {
        out.append(xml, cursor, position - cursor);
        cursor = position;
    };
    if (has_dimension && used != dimension && dimension_value_end <= sheet_data_begin) {
        copy_to(dimension_value_begin);
        out += used.text();
        cursor = dimension_value_end;
    }
    if (sheet_data_self_closing) {
        if (!rebuilt.empty()) {
            copy_to(sheet_data_begin);
            std::string_view tag =
                std::string_view(xml).substr(sheet_data_begin, sheet_data_start_end - sheet_data_begin);
            tag.remove_suffix(2);  // "/>"
            out += tag;
            out += ">";
            RowScratch scratch;
            for (const auto& [row, index] : rebuilt) {
                changes.row(index, row, scratch.changes);
                append_new_row(out, row, scratch.changes);
            }
            out += "</" + sheet_data_name + ">";
            cursor = sheet_data_start_end;
        }
    } else {
        std::size_t next_file_row = 0;
        RowScratch scratch;
        for (const auto& [row, index] : rebuilt) {
            if (index != CellChanges::new_row) {
                copy_to(rows[index].begin);
                append_existing_row(out, rows[index], index, patches, scratch);
                cursor = rows[index].end;
                next_file_row = index + 1;
            } else {
                while (next_file_row < rows.size() && rows[next_file_row].number < row) ++next_file_row;
                copy_to(next_file_row < rows.size() ? rows[next_file_row].begin : rows_end);
                changes.row(index, row, scratch.changes);
                append_new_row(out, row, scratch.changes);
            }
        }
    }
    copy_to(xml.size());
    return out;
}

// ---------------------------------------------------------------------------------------------

Worksheet::Worksheet(std::string name, std::string part_name, std::string xml, const SharedStrings& strings,
                     Styles& styles, bool date1904)
    : impl_(std::make_unique<Impl>(std::move(name), std::move(part_name), std::move(xml), strings, styles, date1904)) {
    try {
        impl_->index();
    } catch (const SyntaxError& error) {
        throw impl_->malformed(error);
    }
}

Worksheet::~Worksheet() = default;

const std::string& Worksheet::name() const { return impl_->name; }
const std::string& Worksheet::part_name() const { return impl_->part_name; }

CellValue Worksheet::read(std::int64_t row, std::int64_t column) const {
    if (row < 1 || row > max_rows || column < 1 || column > max_columns) return CellValue();
    try {
        return impl_->current_value(row, column);
    } catch (const SyntaxError& error) {
        throw impl_->malformed(error);
    }
}

void Worksheet::store(std::int64_t row, std::int64_t column, const CellValue& value) {
    try {
        impl_->store(row, column, value);
    } catch (const SyntaxError& error) {
        throw impl_->malformed(error);
    }
}

void Worksheet::fill(std::int64_t row, std::int64_t column) {
    try {
        impl_->fill(row, column);
    } catch (const SyntaxError& error) {
        throw impl_->malformed(error);
    }
}

std::int64_t Worksheet::last_row() const {
    std::int64_t last = impl_->rows.empty() ? 0 : impl_->rows.back().number;
    last = std::max(last, impl_->changes.last_new_row());
    return last;
}

std::int64_t Worksheet::last_column(std::int64_t row) const {
    std::int64_t last = 0;
    if (const RowEntry* entry = impl_->find_row(row)) {
        last = entry->last_column;
        if (entry->last_column == unknown_column) {
            try {
                const RowLayout& layout = impl_->layout_of(*entry, max_columns + 1);
                last = layout.cells.empty() ? 0 : layout.cells.back().column;
            } catch (const SyntaxError& error) {
                throw impl_->malformed(error);
            }
        }
    }
    if (!impl_->changes.empty()) last = std::max(last, impl_->changes.last_column(impl_->row_index_of(row), row));
    return last;
}

bool Worksheet::changed() const { return impl_->changed; }
bool Worksheet::removed_formula() const { return impl_->removed_formula; }

std::string Worksheet::serialize() const {
    try {
        return impl_->serialize();
    } catch (const SyntaxError& error) {
        throw impl_->malformed(error);
    }
}

void Worksheet::release() {
    std::string().swap(impl_->xml);
    std::vector<RowEntry>().swap(impl_->rows);
    impl_->changes = CellChanges();
    impl_->shared_formulas.clear();
    impl_->array_formulas.clear();
    impl_->moved_groups.clear();
    impl_->cached_row = 0;
    impl_->cached_layout = RowLayout();
    impl_->last_cell = Impl::LastCell();
    impl_->row_hint = 0;
}

}  // namespace sheetmerge::workbook
