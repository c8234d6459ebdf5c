// Writing changed cells. Attribute values are copied as written (their references stay encoded);
// stored text is escaped for XML and for the format's own _xHHHH_ escapes (xml_text.h).
#include "cell_writer.h"

#include <charconv>
#include <optional>

#include "cell_changes.h"
#include "cell_read.h"
#include "cell_reference.h"
#include "serial_date.h"
#include "styles.h"
#include "xml_text.h"

namespace sheetmerge::workbook {

void append_attribute(std::string& out, std::string_view name, std::string_view raw_value) {
    const char quote = raw_value.find('"') == std::string_view::npos ? '"' : '\'';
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

void append_reference_attribute(std::string& out, std::int64_t row, std::int64_t column) {
    out += " r=\"";
    out += cell_name(row, column);
    out += '"';
}

// Shortest digits that read back as the same double, always with a fraction or an exponent so
// that the cell reads back as a real, not as an integer.
namespace {

std::string real_digits(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string digits(buffer, result.ptr);
    if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
    return digits;
}

// Opens or closes a child of a cell, named with the cell's prefix (and its colon).
void append_child_tag(std::string& out, std::string_view cell_prefix, std::string_view local, bool closing) {
    out += closing ? "</" : "<";
    out += cell_prefix;
    out += local;
    if (closing) out += '>';
}

void append_inline_string(std::string& out, std::string_view cell_prefix, const std::string& text) {
    append_child_tag(out, cell_prefix, "is", false);
    out += '>';
    append_child_tag(out, cell_prefix, "t", false);
    if (xml::needs_space_preserve(text)) out += " xml:space=\"preserve\"";
    out += '>';
    xml::append_escaped_text(text, out);
    append_child_tag(out, cell_prefix, "t", true);
    append_child_tag(out, cell_prefix, "is", true);
}

// The attributes of the replaced cell that still describe the stored value (all but those the
// writer sets or that described the old value).
void append_kept_attributes(std::string& out, std::string_view attributes) {
    xml::AttributeCursor cursor(attributes);
    std::string_view attribute, raw;
    while (cursor.next(attribute, raw)) {
        if (attribute == "r" || attribute == "s" || attribute == "t" || attribute == "cm" || attribute == "vm" ||
            attribute == "ph")
            continue;
        append_attribute(out, attribute, raw);
    }
}

}  // namespace

void CellWriter::value_text(const CellValue& value, std::uint32_t& style, bool& has_style, std::string_view& type,
                            std::string& text) const {
    switch (value.kind()) {
        case CellValue::Kind::empty:
            break;
        case CellValue::Kind::text:
            type = "inlineStr";
            break;
        case CellValue::Kind::integer:
        case CellValue::Kind::real:
            if (styles_.is_date(style)) {
                style = styles_.for_number(style);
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
            style = styles_.for_date_time(style, date);
            has_style = true;
            const double serial = to_serial(date, date1904_);
            const std::optional<DateTime> back = from_serial(serial, date1904_, styles_.is_time_of_day_format(style));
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
}

void CellWriter::append_stored_cell(std::string& out, const ParsedCell* cell, std::string_view new_cell_tag,
                                    std::uint32_t inherited_style, std::int64_t row, std::int64_t column,
                                    const CellValue& value) const {
    const std::string_view element = cell ? cell->name : new_cell_tag;
    const std::string_view cell_prefix = xml::prefix_with_colon(element);
    std::uint32_t style = cell ? cell->style : inherited_style;
    bool has_style = (cell && cell->has_style) || style != 0;
    // The type and value text first: they decide the format.
    std::string_view type;
    std::string text;
    value_text(value, style, has_style, type, text);

    out += '<';
    out += element;
    append_reference_attribute(out, row, column);
    const bool keep_others = cell && !value.is_empty();
    if (keep_others) append_kept_attributes(out, cell->attributes);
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
        append_inline_string(out, cell_prefix, value.as_text());
    } else if (!value.is_empty()) {
        append_child_tag(out, cell_prefix, "v", false);
        out += '>';
        out += text;
        append_child_tag(out, cell_prefix, "v", true);
    }
    if (has_others)
        for (const auto& [begin, end] : cell->other_children) out += cell->source.substr(begin, end - begin);
    out += "</";
    out += element;
    out += '>';
}

void append_restyled_tag(std::string& out, const xml::SkimmedTag& start, std::int64_t row, std::int64_t column,
                         std::uint32_t style) {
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
        append_reference_attribute(out, row, column);
    }
    if (!style_written) append_number_attribute(out, "s", style);
    out += start.self_closing ? "/>" : ">";
}

void append_changed_cell(std::string& out, const CellChanges& changes, const CellChange& change, std::string_view xml,
                         std::size_t original_begin, std::size_t original_end, std::int64_t row, std::int64_t column) {
    if (change.dropped) return;
    if (!change.restyled) {
        out += changes.xml(change);
        return;
    }
    if (change.xml_size == 0 && original_begin == std::string_view::npos) return;
    // Only the start tag changes: it was checked when the cell was read for the fill.
    const bool in_arena = change.xml_size > 0;
    const std::string_view source = in_arena ? changes.xml(change) : xml;
    const xml::SkimmedTag start = xml::skim_start_tag(source, xml::TagMark{in_arena ? 0 : original_begin, false});
    append_restyled_tag(out, start, row, column, change.style);
    const std::size_t end = in_arena ? source.size() : original_end;
    out += source.substr(start.end, end - start.end);
}

}  // namespace sheetmerge::workbook
