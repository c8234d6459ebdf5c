/*
 * Builds a worksheet's XML from cells collected in a nested map, and a stylesheet to go with it.
 * Cells are stored by set() in any order and turned into markup only when str() walks the map,
 * which picks the markup for each cell by the kind of its value. Date cells refer to a format by
 * its position in the stylesheet, so the two must be changed together.
 */
#include "support/sheet_xml.h"

#include <fmt/format.h>

#include "cell_reference.h"
#include "serial_date.h"
#include "support/xlsx_builder.h"

namespace sheetmerge::testing {

namespace {

std::string cell_xml(std::int64_t row, std::int64_t column, const CellValue& value) {
    const std::string ref = workbook::column_letters(column) + std::to_string(row);
    switch (value.kind()) {
        // An empty value still gives a cell element, unlike a position that was never set, which
        // leaves no trace in the XML.
        case CellValue::Kind::empty:
            return fmt::format("<c r=\"{}\"/>", ref);
        case CellValue::Kind::text:
            // Without xml:space, a reader may drop leading and trailing spaces of the text;
            // escaping keeps characters such as & and < from breaking the markup.
            return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>", ref,
                               xml_escape(value.as_text()));
        case CellValue::Kind::integer:
            return fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, value.as_integer());
        case CellValue::Kind::real:
            return fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, render_real(value.as_real()));
        case CellValue::Kind::boolean:
            return fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", ref, value.as_boolean() ? 1 : 0);
        case CellValue::Kind::date_time:
            return fmt::format("<c r=\"{}\" s=\"1\"><v>{}</v></c>", ref,
                               workbook::to_serial(value.as_date_time(), false));
    }
    return {};
}

}  // namespace

SheetXml& SheetXml::set(std::int64_t row, std::int64_t column, const CellValue& value) {
    // Creates the row on first use; setting the same cell again replaces its earlier value.
    rows_[row][column] = value;
    return *this;
}

std::string SheetXml::str() const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    // The maps iterate in ascending key order, so rows and the cells within them come out sorted
    // however they were set.
    for (const auto& [row, cells] : rows_) {
        xml += fmt::format("<row r=\"{}\">", row);
        for (const auto& [column, value] : cells) xml += cell_xml(row, column, value);
        xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    return xml;
}

// Formats in cellXfs are counted from 0, so s="1" on a cell picks the second xf, whose numFmtId 22
// is a built-in date and time format. Putting another xf before it would make date cells read as
// something else.
std::string date_styles_xml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
           "</styleSheet>";
}

}  // namespace sheetmerge::testing
