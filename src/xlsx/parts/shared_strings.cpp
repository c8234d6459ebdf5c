#include "shared_strings.h"

#include <algorithm>
#include <charconv>

#include "error.h"
#include "large_memory.h"
#include "namespaces.h"
#include "xml_chars.h"
#include "xml_element_text.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {
namespace {

// The item count the table announces, as a hint for reserving; never trusted beyond the XML's size.
std::size_t announced_count(std::string_view attributes, std::size_t xml_size) {
    std::string_view raw;
    if (!xml::find_attribute(attributes, "uniqueCount", raw) && !xml::find_attribute(attributes, "count", raw))
        return 0;
    std::size_t count = 0;
    std::from_chars(raw.data(), raw.data() + raw.size(), count);
    return std::min(count, xml_size / 8);
}

// Whether text can be taken as it stands: no reference, no CR (which XML turns into LF), no
// _xHHHH_ escape, and no '>' (which could close a "]]>" that the tokenizer refuses).
bool is_plain_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&' || c == '\r' || c == '>' || (c == '_' && i + 1 < text.size() && text[i + 1] == 'x')) return false;
    }
    return true;
}

// Nearly every item is <si><t>text</t></si> with plain text: this reads such an item straight from
// the bytes after its <si> start tag (the unprefixed <t> being the table's own, `t_unprefixed`) and
// moves `position` past its end tag. Anything else is left to the tokenizer: returns false and
// moves nothing.
bool append_plain_item(std::string_view xml, std::size_t& position, std::string_view si_name, bool t_unprefixed,
                       std::string& out) {
    constexpr std::string_view open = "<t>";
    constexpr std::string_view open_preserving = "<t xml:space=\"preserve\">";
    constexpr std::string_view close_t = "</t></";
    if (!t_unprefixed) return false;
    std::string_view rest = xml.substr(position);
    if (rest.starts_with(open))
        rest.remove_prefix(open.size());
    else if (rest.starts_with(open_preserving))
        rest.remove_prefix(open_preserving.size());
    else
        return false;
    const std::size_t text_end = rest.find('<');
    if (text_end == std::string_view::npos) return false;
    const std::string_view text = rest.substr(0, text_end);
    rest.remove_prefix(text_end);
    if (!rest.starts_with(close_t) || rest.substr(close_t.size(), si_name.size()) != si_name ||
        rest.substr(close_t.size() + si_name.size(), 1) != ">" || !is_plain_text(text))
        return false;
    out.append(text);
    position = xml.size() - rest.size() + close_t.size() + si_name.size() + 1;
    return true;
}

}  // namespace

SharedStrings::SharedStrings(std::string_view xml, const std::string& part_name) {
    try {
        const std::size_t text_begin = xml::skip_byte_order_mark(xml);
        xml::check_characters(xml);
        xml::Scanner scanner(xml, text_begin);
        const xml::Token root = xml::read_root(scanner);
        const xml::NamespacePrefixes main(root, {transitional_main_namespace, strict_main_namespace});
        if (!main.matches(root.name, "sst"))
            throw xml::SyntaxError("the root element is <" + std::string(root.name) + ">, not <sst>", root.begin);
        const bool t_unprefixed = main.matches("t", "t");
        // Each item's text is never longer than its XML: the arena never outgrows the room for the
        // whole part, whose pages are touched only as items are added.
        reserve_hinted(arena_, xml.size());
        reserve_hinted(offsets_, announced_count(root.attributes, xml.size()) + 1);
        offsets_.push_back(0);
        if (!root.self_closing) {
            for (;;) {
                const xml::Token token = scanner.next();
                if (token.kind == xml::TokenKind::start_tag) {
                    if (main.matches(token.name, "si")) {
                        std::size_t position = scanner.position();
                        if (!token.self_closing && append_plain_item(xml, position, token.name, t_unprefixed, arena_))
                            scanner = xml::Scanner(xml, position);
                        else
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
        throw Error(xml::malformed_part("shared string table", part_name, error.what(), xml, error.offset()));
    }
}

}  // namespace sheetmerge::workbook
