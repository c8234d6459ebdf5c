// Reading one cell. The fast path takes a <v> text straight from the XML when it holds no markup,
// references or escapes; only other texts are decoded into a buffer.
#include "cell_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "cell_reference.h"
#include "decimal.h"
#include "error.h"
#include "formula.h"
#include "formula_groups.h"
#include "serial_date.h"
#include "shared_strings.h"
#include "styles.h"
#include "xml_element_text.h"

namespace sheetmerge::workbook {

using xml::SyntaxError;
using xml::Token;
using xml::TokenKind;

namespace {

// A number as <v> holds it: whole-number text that fits 64 bits is an integer, anything else a real.
std::optional<CellValue> parse_number(std::string_view text) {
    // std::from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const std::size_t digits_from = text.front() == '-' ? 1 : 0;
    // "12" becomes an integer, while "12.0" and "1e3" go on to the real reading. So does a whole
    // number too large for 64 bits, such as 9223372036854775808, which then loses exactness but is
    // still read. A lone "-" has no digits and fails below.
    if (text.size() > digits_from &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(), is_digit)) {
        std::int64_t integer = 0;
        const auto result = std::from_chars(first, last, integer);
        if (result.ec == std::errc() && result.ptr == last) return CellValue::integer(integer);
    }
    double real = 0;
    const auto result = std::from_chars(first, last, real);
    // The whole text must be used up, so "12abc" is refused. from_chars also reads "inf" and
    // "nan", which are no cell numbers, hence the check for a finite value.
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(real)) return std::nullopt;
    return CellValue::real(real);
}

// Text that reads as its bytes: no markup, references, line ends to normalise or _xHHHH_ escapes.
// Four scans with memchr beat one loop over the bytes many times on a long text.
bool plain_text(std::string_view raw) {
    // A false answer only costs time: "a_b" holds no escape but still goes through decoding, which
    // gives the same text.
    for (const char c : {'&', '_', '\r', '<'})
        if (std::memchr(raw.data(), c, raw.size())) return false;
    return true;
}

// Only the presence of r is noted here; its value is not read or checked. Attributes that are
// absent leave the cell's fields as they were.
void read_cell_attributes(const Token& start, ParsedCell& cell) {
    xml::for_each_attribute(start, [&](std::string_view attribute, std::string_view value) {
        if (attribute == "r") {
            cell.has_reference = true;
        } else if (attribute == "s") {
            // A bad index stops the read, because the format decides whether a number reads as a
            // date.
            if (!parse_index(value, cell.style))
                throw SyntaxError("cell format index \"" + std::string(value) + "\" is not a number", start.begin);
            cell.has_style = true;
        } else if (attribute == "t") {
            cell.type = value;
        }
    });
}

// `extent` comes from skipping the child, so the scanner is already past it. Only positions are
// recorded and nothing is decoded; if a child is repeated, the last one wins.
void note_child(const Token& child, const xml::ElementExtent& extent, const xml::NamespacePrefixes& main,
                ParsedCell& cell) {
    if (main.matches(child.name, "v")) {
        cell.value_at = child.begin;
        // These bounds leave out the tags, so value_text can cut the raw text straight from the
        // source.
        cell.value_content_begin = child.end;
        cell.value_content_end = extent.content_end;
    } else if (main.matches(child.name, "f")) {
        cell.formula_at = child.begin;
        cell.formula_end = extent.end;
        cell.formula_name = child.name;
        cell.formula_attributes = child.attributes;
        // `<f></f>` counts as having no text. That is how a cell that only uses a shared formula
        // is told from one that carries the formula itself, and formula_text depends on it.
        cell.formula_has_text = extent.content_end > child.end;
    } else if (main.matches(child.name, "is")) {
        cell.inline_at = child.begin;
    } else {
        cell.other_children.emplace_back(child.begin, extent.end);
    }
}

}  // namespace

bool has_shared_formula(const ParsedCell& cell) {
    return cell.has_formula() && cell.formula_attribute("t") == "shared";
}

// Gives nothing both for a cell without a shared formula and for one whose si is missing or not a
// number; formula_text tells these apart by asking has_shared_formula first.
std::optional<std::uint32_t> shared_group(const ParsedCell& cell) {
    std::uint32_t group = 0;
    if (!has_shared_formula(cell) || !parse_index(cell.formula_attribute("si"), group)) return std::nullopt;
    return group;
}

// `begin` must be the position of the cell's start tag. The result holds positions and views into
// `source` instead of copies, so `source` must outlive it.
ParsedCell parse_cell(std::string_view source, std::size_t begin, const xml::NamespacePrefixes& main) {
    xml::Scanner scanner(source, begin);
    const Token start = scanner.next();
    ParsedCell cell;
    cell.source = source;
    cell.begin = begin;
    cell.name = start.name;
    cell.attributes = start.attributes;
    cell.self_closing = start.self_closing;
    cell.start_tag_end = start.end;
    read_cell_attributes(start, cell);
    // A self-closed cell has no children, so its value, formula and inline positions keep their
    // initial state.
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
            // skip_element takes in the whole child, nested elements included, so an end tag met
            // by this loop can only be meant for the cell itself. Text and other tokens between
            // children are passed over.
            note_child(token, xml::skip_element(scanner, token), main, cell);
        } else if (token.kind == TokenKind::end_tag) {
            if (token.name != start.name) xml::throw_mismatched_end_tag(token.name, start.name, token.begin);
            cell.end = token.end;
            return cell;
        } else if (token.kind == TokenKind::end_of_input) {
            xml::throw_not_closed(start.name, token.begin);
        }
    }
}

// Reads the start tag alone, without going through the cell's children. It checks that s is a
// number, but not that the workbook has such a format: that is left to the caller.
std::uint32_t checked_cell_style(std::string_view source, std::size_t begin) {
    const Token start = xml::Scanner(source, begin).next();
    ParsedCell cell;
    read_cell_attributes(start, cell);
    return cell.style;
}

// `element_at` must be the position of the element's start tag, such as value_at or formula_at,
// and not of its content.
std::string decoded_text(std::string_view source, std::size_t element_at) {
    xml::Scanner scanner(source, element_at);
    const Token start = scanner.next();
    std::string text;
    xml::append_element_text(scanner, start, text);
    return text;
}

// Worded to follow a cell's name in fail, as in "has style 12, but the workbook has 3 cell
// formats". The count is of the formats read from the file, without those added during the run.
std::string style_past_formats(std::uint32_t style, const Styles& styles) {
    return "has style " + std::to_string(style) + ", but the workbook has " + cell_format_count(styles.file_formats());
}

// Never returns, and callers count on that: number_value uses its number right after the check.
// `what` must start with a verb, because the cell's name comes just before it.
void CellReader::fail(std::int64_t row, std::int64_t column, const std::string& what) const {
    throw Error("worksheet \"" + sheet_.name + "\" (" + sheet_.part_name + "): cell " + cell_name(row, column) + " " +
                what);
}

// The view points either into the source or into decoded_value_, which the next call that has to
// decode overwrites. Use or copy it before asking for another cell's text. The cell must have a
// <v>.
std::string_view CellReader::value_text(const ParsedCell& cell) const {
    const std::string_view raw =
        cell.source.substr(cell.value_content_begin, cell.value_content_end - cell.value_content_begin);
    if (plain_text(raw)) return raw;
    decoded_value_ = decoded_text(cell.source, cell.value_at);
    return decoded_value_;
}

CellValue CellReader::number_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view text = xml::trimmed(value_text(cell));
    // A <v> that is empty or holds only white space is treated as if it were missing.
    if (text.empty()) return formula_or_empty(cell, row, column);
    std::optional<CellValue> number = parse_number(text);
    if (!number) fail(row, column, "holds \"" + std::string(text) + "\" where a number belongs");
    // The format alone makes a number a date: the same 45000 reads as a number under a plain
    // format and as a date-time under a date format.
    if (sheet_.styles.is_date(cell.style)) {
        const double serial =
            number->kind() == CellValue::Kind::integer ? static_cast<double>(number->as_integer()) : number->as_real();
        const bool time_format = sheet_.styles.is_time_of_day_format(cell.style);
        // A serial that from_serial cannot turn into a date is no error; the cell then reads as
        // the plain number it holds.
        if (const std::optional<DateTime> date = from_serial(serial, sheet_.date1904, time_format))
            return CellValue::date_time(*date);
    }
    return *number;
}

CellValue CellReader::shared_string(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    return CellValue::text(std::string(shared_string_text(cell, row, column)));
}

// The view points into the shared string table and not into decoded_value_, so view_of can hand it
// on without copying.
std::string_view CellReader::shared_string_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view text = xml::trimmed(value_text(cell));
    std::uint32_t index = 0;
    if (!parse_index(text, index))
        fail(row, column, "holds \"" + std::string(text) + "\" where a shared string index belongs");
    const std::size_t count = sheet_.strings.size();
    // Indices start at 0, so a table of 5 strings accepts 0 to 4.
    if (index >= count)
        fail(row, column,
             "refers to shared string " + std::to_string(index) + ", but the shared string table has " +
                 std::to_string(count) + (count == 1 ? " string" : " strings"));
    return sheet_.strings.at(index);
}

// With 3 formats in the file, styles 0 to 2 pass and 3 is refused, even if the run has since added
// a format numbered 3.
std::uint32_t CellReader::checked_style(std::uint32_t style, std::int64_t row, std::int64_t column) const {
    if (!sheet_.styles.names_file_format(style)) refuse_style(style, row, column);
    return style;
}

void CellReader::refuse_style(std::uint32_t style, std::int64_t row, std::int64_t column) const {
    // Must come before fail, which throws: the note is what stops a later added format from giving
    // this style a meaning.
    sheet_.styles.note_refused(
        style, "cell " + cell_name(row, column) + " of worksheet \"" + sheet_.name + "\" (" + sheet_.part_name + ")");
    fail(row, column, style_past_formats(style, sheet_.styles));
}

CellValue CellReader::value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    // Checked before the value is read, because number_value asks what the format shows.
    checked_style(cell.style, row, column);
    return written_value_of(cell, row, column);
}

// Does not check the style, so callers must have done so, as value_of and view_of do.
CellValue CellReader::written_value_of(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view type = cell.type;
    // <is> comes first, then a <v>, then a formula. The <v> here is taken as text, so "12" stays
    // the text "12".
    if (type == "inlineStr") {
        if (cell.inline_at != ParsedCell::none) {
            xml::Scanner scanner(cell.source, cell.inline_at);
            const Token start = scanner.next();
            std::string text;
            xml::append_rich_text(scanner, start, sheet_.main, text);
            return CellValue::text(std::move(text));
        }
        if (cell.value_at != ParsedCell::none) return CellValue::text(std::string(value_text(cell)));
        return formula_or_empty(cell, row, column);
    }
    // An unknown type is refused even when the cell has no value, so this check comes before the
    // one for a missing <v>.
    const bool known =
        type.empty() || type == "n" || type == "s" || type == "str" || type == "e" || type == "b" || type == "d";
    if (!known) fail(row, column, "has the unknown cell type \"" + std::string(type) + "\"");
    if (cell.value_at == ParsedCell::none) return formula_or_empty(cell, row, column);
    return typed_value(cell, row, column);
}

CellView CellReader::view_of(const ParsedCell& cell, std::int64_t row, std::int64_t column, TextArena& kept) const {
    // Refused as value_of refuses it, but not noted: bulk views may read past where a scan ends.
    if (!sheet_.styles.names_file_format(cell.style)) fail(row, column, style_past_formats(cell.style, sheet_.styles));
    const std::string_view type = cell.type;
    // Shared strings and text found in place need no copy. Everything else takes the full reading,
    // which also raises the errors.
    if (cell.value_at != ParsedCell::none && type == "s") return CellView::text(shared_string_text(cell, row, column));
    if (const std::optional<std::string_view> text = text_in_place(cell)) return CellView::text(*text);
    const CellValue value = written_value_of(cell, row, column);
    // The text belongs to the local `value`, which is gone on return, so it is moved to storage
    // that the caller keeps.
    if (value.kind() == CellValue::Kind::text) return CellView::text(kept.keep(value.as_text()));
    return CellView::of(value);
}

// Nothing returned means that the text cannot be viewed as it stands, not that the cell has none.
// The caller then reads the cell in full, so giving up here is the right answer to any doubt,
// malformed XML included.
std::optional<std::string_view> CellReader::text_in_place(const ParsedCell& cell) const {
    const std::string_view type = cell.type;
    const bool inline_string = type == "inlineStr";
    // An inlineStr cell without <is> uses its <v>, in the same order as written_value_of.
    if (cell.value_at != ParsedCell::none &&
        (type == "str" || type == "e" || (inline_string && cell.inline_at == ParsedCell::none))) {
        const std::string_view raw =
            cell.source.substr(cell.value_content_begin, cell.value_content_end - cell.value_content_begin);
        if (plain_text(raw)) return raw;
        return std::nullopt;
    }
    if (!inline_string || cell.inline_at == ParsedCell::none) return std::nullopt;
    // <is> holding one <t> (anything between them but elements is passed over, as the rich-text
    // reading passes it over), whose content is one run of plain character data.
    xml::Scanner scanner(cell.source, cell.inline_at);
    const Token start = scanner.next();
    if (start.self_closing) return std::nullopt;
    std::optional<std::string_view> text;
    for (;;) {
        const Token token = scanner.next();
        // `text` is still unset when <is> held no <t>, so that case goes to the full reading too.
        if (token.kind == TokenKind::end_tag) return token.name == start.name ? text : std::nullopt;
        if (token.kind == TokenKind::end_of_input) return std::nullopt;
        if (token.kind != TokenKind::start_tag) continue;
        // A second <t>, or another element such as a formatted run, means that pieces may have to
        // be joined, which a single view cannot do.
        if (text || !sheet_.main.matches(token.name, "t")) return std::nullopt;
        if (token.self_closing) {
            // `<t/>` is an empty text and not a missing one: the view has no length but is set.
            // The loop goes on, since a further element would still rule it out.
            text = cell.source.substr(token.end, 0);
            continue;
        }
        const Token content = scanner.next();
        if (content.kind == TokenKind::end_tag) {
            if (content.name != token.name) return std::nullopt;
            text = cell.source.substr(token.end, 0);
            continue;
        }
        // An entity, an escape or a carriage return makes the text differ from its bytes.
        if (content.kind != TokenKind::text || !plain_text(content.content)) return std::nullopt;
        // The end tag must follow at once; a comment or CDATA section after the run could be
        // followed by more text.
        const Token end = scanner.next();
        if (end.kind != TokenKind::end_tag || end.name != token.name) return std::nullopt;
        text = content.content;
    }
}

// The value of a cell with a <v> and a type other than inlineStr.
CellValue CellReader::typed_value(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    const std::string_view type = cell.type;
    if (type.empty() || type == "n") return number_value(cell, row, column);
    if (type == "s") return shared_string(cell, row, column);
    // Not trimmed, unlike numbers, truth values and dates, because spaces belong to a text.
    if (type == "str" || type == "e") return CellValue::text(std::string(value_text(cell)));
    if (type == "b") {
        const std::string_view text = xml::trimmed(value_text(cell));
        if (text == "1" || text == "true") return CellValue::boolean(true);
        if (text == "0" || text == "false") return CellValue::boolean(false);
        fail(row, column, "holds \"" + std::string(text) + "\" where a truth value (0 or 1) belongs");
    }
    // Only "d" is left here, because written_value_of has refused unknown types. A type added to
    // its list needs its own branch above, or it would be read as a date.
    const std::string_view text = value_text(cell);
    if (const std::optional<DateTime> date = parse_iso_date_time(xml::trimmed(text)))
        return CellValue::date_time(*date);
    fail(row, column, "holds \"" + std::string(text) + "\" where an ISO 8601 date-time belongs");
}

// A formula cell without a cached value reads as its formula, so it never looks empty.
CellValue CellReader::formula_or_empty(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    if (!cell.has_formula()) return CellValue();
    std::string text = formula_text(cell, row, column);
    // A formula element with no text that is not shared gives nothing to show, so the cell reads
    // as empty.
    if (text.empty()) return CellValue();
    return CellValue::text("=" + text);
}

std::string CellReader::formula_text(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    // The cell that defines a shared formula has text of its own and is answered here, without a
    // lookup.
    if (cell.formula_has_text) return decoded_text(cell.source, cell.formula_at);
    if (!has_shared_formula(cell)) return {};
    const std::optional<std::uint32_t> group = shared_group(cell);
    // An unreadable si and a group without a defining cell both end in the error below.
    const SharedFormula* master = group ? sheet_.formulas.master(*group) : nullptr;
    if (!master)
        fail(row, column,
             "uses shared formula " + std::string(cell.formula_attribute("si")) + ", which no cell defines");
    // The defining formula is read from the whole sheet's XML, since formula_at is a position
    // there, while the cell's source may be another text. If C2 defines A2*2 and this cell is C5,
    // the shift is 3 rows and 0 columns, giving A5*2.
    return translate_formula(decoded_text(sheet_.xml, master->formula_at), row - master->row, column - master->column);
}

}  // namespace sheetmerge::workbook
