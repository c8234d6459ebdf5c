#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sheetmerge::testing {

// Builds small .xlsx files for tests from the texts of their parts. It generates
// [Content_Types].xml, _rels/.rels, xl/workbook.xml, xl/_rels/workbook.xml.rels, a minimal
// xl/styles.xml and the parts asked for; part() adds or replaces any entry. The zip is written
// with libzip, independently of the archive code under test.
//
//   XlsxBuilder b;
//   b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>");
//   b.shared_strings({"Key"});
//   b.write(path);
class XlsxBuilder {
public:
    // A worksheet whose <sheetData> holds `rows` (the <row> elements as XML text).
    XlsxBuilder& sheet(const std::string& name, const std::string& rows);
    // A worksheet given as the whole text of its part.
    XlsxBuilder& sheet_xml(const std::string& name, const std::string& xml);
    // A chartsheet of that name (a sheet that is not a worksheet).
    XlsxBuilder& chartsheet(const std::string& name);
    // xl/sharedStrings.xml holding these plain texts (escaped here), or given as XML.
    XlsxBuilder& shared_strings(const std::vector<std::string>& items);
    XlsxBuilder& shared_strings_xml(const std::string& xml);
    // xl/styles.xml instead of the minimal one, or no styles part at all.
    XlsxBuilder& styles(const std::string& xml);
    XlsxBuilder& no_styles();
    // <workbookPr date1904="1"/> in the workbook part.
    XlsxBuilder& date1904();
    // XML placed in <workbook> after </sheets> (definedNames, calcPr, extLst ...).
    XlsxBuilder& workbook_extra(const std::string& xml);
    // xl/calcChain.xml with its content-type Override and workbook relationship.
    XlsxBuilder& calc_chain();
    // Any entry by its zip name; replaces a generated part of that name, else comes last.
    XlsxBuilder& part(const std::string& name, const std::string& content);

    // The generated parts, in zip order.
    std::vector<std::pair<std::string, std::string>> parts() const;
    std::string bytes() const;
    void write(const std::string& path) const;

private:
    struct Sheet {
        std::string name;
        std::string xml;
        bool chart = false;
    };
    std::vector<Sheet> sheets_;
    std::string shared_strings_;
    std::string styles_ = default_styles();
    bool date1904_ = false;
    bool calc_chain_ = false;
    std::string workbook_extra_;
    std::vector<std::pair<std::string, std::string>> extra_parts_;

    static std::string default_styles();
};

// Escapes &, <, > and " for XML text and attributes.
std::string xml_escape(const std::string& text);

}  // namespace sheetmerge::testing
