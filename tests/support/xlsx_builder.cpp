#include "support/xlsx_builder.h"

#include "support/test_files.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace sheetmerge::testing {
namespace {

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* type_prefix = "application/vnd.openxmlformats-officedocument.spreadsheetml.";

std::string worksheet_xml(const std::string& rows) {
    return std::string(declaration) + "<worksheet xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns +
           "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

std::string chartsheet_xml() {
    return std::string(declaration) + "<chartsheet xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns +
           "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews></chartsheet>";
}

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    std::string message = what + ": " + zip_error_strerror(error);
    throw std::runtime_error(message);
}

}  // namespace

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string XlsxBuilder::default_styles() {
    return std::string(declaration) + "<styleSheet xmlns=\"" + main_ns +
           "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
           "</styleSheet>";
}

XlsxBuilder& XlsxBuilder::sheet(const std::string& name, const std::string& rows) {
    return sheet_xml(name, worksheet_xml(rows));
}

XlsxBuilder& XlsxBuilder::sheet_xml(const std::string& name, const std::string& xml) {
    sheets_.push_back({name, xml, false});
    return *this;
}

XlsxBuilder& XlsxBuilder::chartsheet(const std::string& name) {
    sheets_.push_back({name, chartsheet_xml(), true});
    return *this;
}

XlsxBuilder& XlsxBuilder::shared_strings(const std::vector<std::string>& items) {
    std::string xml = std::string(declaration) + "<sst xmlns=\"" + main_ns + "\" count=\"" +
                      std::to_string(items.size()) + "\" uniqueCount=\"" + std::to_string(items.size()) + "\">";
    for (const std::string& item : items) xml += "<si><t xml:space=\"preserve\">" + xml_escape(item) + "</t></si>";
    return shared_strings_xml(xml + "</sst>");
}

XlsxBuilder& XlsxBuilder::shared_strings_xml(const std::string& xml) {
    shared_strings_ = xml;
    return *this;
}

XlsxBuilder& XlsxBuilder::styles(const std::string& xml) {
    styles_ = xml;
    return *this;
}

XlsxBuilder& XlsxBuilder::no_styles() {
    styles_.clear();
    return *this;
}

XlsxBuilder& XlsxBuilder::date1904() {
    date1904_ = true;
    return *this;
}

XlsxBuilder& XlsxBuilder::workbook_extra(const std::string& xml) {
    workbook_extra_ = xml;
    return *this;
}

XlsxBuilder& XlsxBuilder::calc_chain() {
    calc_chain_ = true;
    return *this;
}

XlsxBuilder& XlsxBuilder::part(const std::string& name, const std::string& content) {
    extra_parts_.emplace_back(name, content);
    return *this;
}

std::vector<std::pair<std::string, std::string>> XlsxBuilder::parts() const {
    std::string types = std::string(declaration) +
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
                        type_prefix + "sheet.main+xml\"/>";
    std::string workbook = std::string(declaration) + "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\">" +
                           (date1904_ ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>") + "<sheets>";
    std::string rels = std::string(declaration) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::vector<std::pair<std::string, std::string>> sheet_parts;
    int id = 0;
    for (const Sheet& s : sheets_) {
        ++id;
        std::string n = std::to_string(id);
        std::string folder = s.chart ? "chartsheets" : "worksheets";
        std::string part = "xl/" + folder + "/sheet" + n + ".xml";
        types += "<Override PartName=\"/" + part + "\" ContentType=\"" + type_prefix +
                 (s.chart ? "chartsheet+xml\"/>" : "worksheet+xml\"/>");
        workbook += "<sheet name=\"" + xml_escape(s.name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_type + (s.chart ? "chartsheet" : "worksheet") +
                "\" Target=\"" + folder + "/sheet" + n + ".xml\"/>";
        sheet_parts.emplace_back(part, s.xml);
    }
    workbook += "</sheets>" + workbook_extra_ + "</workbook>";
    auto relate = [&](const std::string& kind, const std::string& target) {
        rels += "<Relationship Id=\"rId" + std::to_string(++id) + "\" Type=\"" + rel_type + kind + "\" Target=\"" +
                target + "\"/>";
    };
    if (!styles_.empty()) {
        types += "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + std::string(type_prefix) + "styles+xml\"/>";
        relate("styles", "styles.xml");
    }
    if (!shared_strings_.empty()) {
        types += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + std::string(type_prefix) +
                 "sharedStrings+xml\"/>";
        relate("sharedStrings", "sharedStrings.xml");
    }
    if (calc_chain_) {
        types += "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"" + std::string(type_prefix) + "calcChain+xml\"/>";
        relate("calcChain", "calcChain.xml");
    }
    types += "</Types>";
    rels += "</Relationships>";

    std::vector<std::pair<std::string, std::string>> parts;
    parts.emplace_back("[Content_Types].xml", types);
    parts.emplace_back("_rels/.rels",
                       std::string(declaration) +
                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                           "<Relationship Id=\"rId1\" Type=\"" + rel_type + "officeDocument\" Target=\"xl/workbook.xml\"/>"
                           "</Relationships>");
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
    for (auto& p : sheet_parts) parts.push_back(std::move(p));
    if (!styles_.empty()) parts.emplace_back("xl/styles.xml", styles_);
    if (!shared_strings_.empty()) parts.emplace_back("xl/sharedStrings.xml", shared_strings_);
    if (calc_chain_)
        parts.emplace_back("xl/calcChain.xml", std::string(declaration) + "<calcChain xmlns=\"" + main_ns +
                                                   "\"><c r=\"A1\" i=\"1\"/></calcChain>");
    for (const auto& [name, content] : extra_parts_) {
        bool replaced = false;
        for (auto& p : parts)
            if (p.first == name) {
                p.second = content;
                replaced = true;
            }
        if (!replaced) parts.emplace_back(name, content);
    }
    return parts;
}

std::string XlsxBuilder::bytes() const {
    const auto contents = parts();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) fail("zip_source_buffer_create", &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_source_free(buffer);
        fail("zip_open_from_source", &error);
    }
    for (const auto& [name, content] : contents) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            std::string message = "zip_file_add " + name + ": " + zip_strerror(archive);
            zip_discard(archive);
            zip_source_free(buffer);
            throw std::runtime_error(message);
        }
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1700000000, 0);
    }
    if (zip_close(archive) != 0) {
        std::string message = std::string("zip_close: ") + zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error(message);
    }
    zip_stat_t st;
    std::string out;
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(st.size);
        zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
        zip_source_close(buffer);
        if (got != static_cast<zip_int64_t>(st.size)) out.clear();
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    if (out.empty()) throw std::runtime_error("reading the built zip failed");
    return out;
}

void XlsxBuilder::write(const std::string& path) const { write_bytes(path, bytes()); }

}  // namespace sheetmerge::testing
