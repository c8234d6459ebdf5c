/*
 * Supplies the non-template side of the content check. The entry points run the shared loop in
 * detail with a visitor that does nothing, and that loop comes back here for long character data
 * and for an end tag met with no inner element open. Faults are thrown as SyntaxError.
 */
#include "xml_well_formed.h"

#include <string>

namespace sheetmerge::workbook::xml {
namespace {

// For the checks that want nothing but the check.
struct NoVisit {
    void operator()(const Token&, std::size_t) const {}
};

}  // namespace

namespace detail {

std::size_t end_of_long_character_data(std::string_view xml, std::size_t from) {
    const void* lt = std::memchr(xml.data() + from, '<', xml.size() - from);
    const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - xml.data()) : xml.size();
    check_character_data(xml.substr(from, end - from), from);
    return end;
}

ElementExtent end_tag_at_top(std::string_view xml, std::size_t at, std::string_view parent) {
    const EndTag tag = scan_end_tag(xml, at);
    if (parent.empty())
        throw SyntaxError("end tag </" + std::string(tag.name.substr(0, 40)) + "> has no start tag", at);
    if (tag.name != parent) throw_mismatched_end_tag(tag.name, parent, at);
    return {at, tag.end};
}

}  // namespace detail

void check_content(std::string_view xml, std::size_t begin, std::size_t end) {
    NoVisit visit;
    // Cutting only the tail keeps offsets relative to `xml`; the empty parent name makes the loop
    // run to `end`.
    detail::check_content_to_end(xml.substr(0, end), begin, {}, visit);
}

ElementExtent check_element_content(std::string_view xml, std::size_t begin, std::string_view name) {
    NoVisit visit;
    return detail::check_content_to_end(xml, begin, name, visit);
}

std::size_t end_of_character_data(std::string_view xml, std::size_t from) {
    const std::size_t short_end = std::min(xml.size(), from + 16);
    const std::size_t q = detail::find_first_of<'<', '&', '>'>(xml.data(), from, short_end);
    // A '<' found first means the run holds no '&' or '>' and needs no check. Otherwise the run is
    // read again from `from`.
    return q < xml.size() && xml[q] == '<' ? q : detail::end_of_long_character_data(xml, from);
}

}  // namespace sheetmerge::workbook::xml
