#include "workbook/shared_strings.h"

#include <algorithm>
#include <charconv>

#include "error.h"
#include "workbook/xml_scan.h"
#include "workbook/xml_text.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::string_view transitional_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view strict_namespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// The item count the table announces, as a hint for reserving; never trusted beyond the XML's size.
std::size_t announced_count(std::string_view attributes, std::size_t xml_size) {
    std::string_view raw;
    if (!xml::find_attribute(attributes, "uniqueCount", raw) && !xml::find_attribute(attributes, "count", raw))
        return 0;
    std::size_t count = 0;
    std::from_chars(raw.data(), raw.data() + raw.size(), count);
    return std::min(count, xml_size / 8);
}

}  // namespace

SharedStrings::SharedStrings(std::string_view xml, const std::string& part_name) {
    try {
        xml::Scanner scanner(xml, xml::skip_byte_order_mark(xml));
        const xml::Token root = xml::read_root(scanner);
        const xml::NamespacePrefixes main(root, {transitional_namespace, strict_namespace});
        if (!main.matches(root.name, "sst"))
            throw xml::SyntaxError("the root element is <" + std::string(root.name) + ">, not <sst>", root.begin);
        offsets_.reserve(announced_count(root.attributes, xml.size()) + 1);
        offsets_.push_back(0);
        if (!root.self_closing) {
            for (;;) {
                const xml::Token token = scanner.next();
                if (token.kind == xml::TokenKind::start_tag) {
                    if (main.matches(token.name, "si")) {
                        xml::append_rich_text(scanner, token, main, arena_);
                        offsets_.push_back(arena_.size());
                    } else {
                        xml::skip_element(scanner, token);
                    }
                } else if (token.kind == xml::TokenKind::end_tag) {
                    if (token.name != root.name)
                        throw xml::SyntaxError("end tag </" + std::string(token.name) + "> does not match <" +
                                                   std::string(root.name) + ">",
                                               token.begin);
                    break;
                } else if (token.kind == xml::TokenKind::end_of_input) {
                    throw xml::SyntaxError("element <" + std::string(root.name) + "> is not closed", token.begin);
                }
            }
        }
        xml::read_document_end(scanner);
    } catch (const xml::SyntaxError& error) {
        throw Error("shared string table (" + part_name + ") is malformed: " + error.what() + " at " +
                    xml::describe_position(xml, error.offset()));
    }
}

}  // namespace sheetmerge::workbook
