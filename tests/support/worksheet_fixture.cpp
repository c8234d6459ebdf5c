#include "support/worksheet_fixture.h"

namespace sheetmerge::testing {

std::string styles_xml() {
    return "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"[h]:mm\"/></numFmts>"
           "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"7\">"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"9\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "</cellXfs></styleSheet>";
}

std::string shared_strings_xml() {
    return std::string("<sst xmlns=\"") + std::string(main_namespace) +
           "\"><si><t>alpha</t></si><si><r><t>be</t></r><r><t>ta</t></r></si><si><t xml:space=\"preserve\"> </t>"
           "</si></sst>";
}

std::string sheet(std::string_view rows, std::string_view before) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
           std::string(main_namespace) +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships\">" +
           std::string(before) + "<sheetData>" + std::string(rows) +
           "</sheetData><pageMargins left=\"0.7\" "
           "right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
           "header=\"0.3\" footer=\"0.3\"/></worksheet>";
}

::testing::AssertionResult same(const CellValue& actual, const CellValue& expected) {
    if (actual.kind() == expected.kind() && actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.render() << " (kind " << static_cast<int>(actual.kind())
                                         << "), expected " << expected.render() << " (kind "
                                         << static_cast<int>(expected.kind()) << ")";
}

std::string cell_xml(const std::string& xml, const std::string& ref) {
    const std::size_t begin = xml.find("<c r=\"" + ref + "\"");
    if (begin == std::string::npos) return {};
    const std::size_t tag_end = xml.find('>', begin);
    if (xml[tag_end - 1] == '/') return xml.substr(begin, tag_end + 1 - begin);
    const std::size_t end = xml.find("</c>", tag_end);
    return xml.substr(begin, end + 4 - begin);
}

CellValue date(int y, int m, int d, int hh, int mm, int ss, int us) {
    return CellValue::date_time(DateTime::from_parts(y, m, d, hh, mm, ss, us));
}

}  // namespace sheetmerge::testing
