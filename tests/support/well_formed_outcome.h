#pragma once

// What the well-formedness checks give for some XML, written out as text ("well-formed", an element's
// extent, or "error at OFFSET: MESSAGE"), from the fast checks (xml_well_formed.h) and from Scanner's
// tokens with a stack of open elements, which are the reference: the two must always agree.
// Header-only, for the tests and the fuzz targets alike.

#include <string>
#include <string_view>
#include <vector>

#include "xml_scan.h"
#include "xml_well_formed.h"

namespace sheetmerge::testing {

inline std::string error_outcome(const workbook::xml::SyntaxError& error) {
    return "error at " + std::to_string(error.offset()) + ": " + error.what();
}

// check_content(xml, begin, end).
inline std::string checked_content(std::string_view xml, std::size_t begin, std::size_t end) {
    try {
        workbook::xml::check_content(xml, begin, end);
        return "well-formed";
    } catch (const workbook::xml::SyntaxError& error) {
        return error_outcome(error);
    }
}

// The same read with Scanner from `begin` over xml[0, end).
inline std::string scanned_content(std::string_view xml, std::size_t begin, std::size_t end) {
    namespace x = workbook::xml;
    x::Scanner scanner(xml.substr(0, end), begin);
    std::vector<std::string_view> open;
    try {
        for (;;) {
            const x::Token token = scanner.next();
            switch (token.kind) {
                case x::TokenKind::start_tag:
                    if (token.self_closing) break;
                    if (open.size() >= x::max_nesting) throw x::SyntaxError("elements nested too deeply", token.begin);
                    open.push_back(token.name);
                    break;
                case x::TokenKind::end_tag:
                    if (open.empty())
                        throw x::SyntaxError(
                            "end tag </" + std::string(token.name.substr(0, 40)) + "> has no start tag", token.begin);
                    if (token.name != open.back()) x::throw_mismatched_end_tag(token.name, open.back(), token.begin);
                    open.pop_back();
                    break;
                case x::TokenKind::end_of_input:
                    if (!open.empty()) x::throw_not_closed(open.back(), token.begin);
                    return "well-formed";
                default:
                    break;
            }
        }
    } catch (const x::SyntaxError& error) {
        return error_outcome(error);
    }
}

// check_element_content for the element whose start tag is the first token at xml[at].
inline std::string checked_element(std::string_view xml, std::size_t at) {
    namespace x = workbook::xml;
    try {
        const x::Token start = x::Scanner(xml, at).next();
        if (start.kind != x::TokenKind::start_tag) return "no element";
        if (start.self_closing) return "self-closing";
        const x::ElementExtent extent = x::check_element_content(xml, start.end, start.name);
        return "element to " + std::to_string(extent.content_end) + "-" + std::to_string(extent.end);
    } catch (const x::SyntaxError& error) {
        return error_outcome(error);
    }
}

// Whether every start tag that the inline reading takes (detail::read_plain_start_tag, which Scanner
// and the check try first) is one that Scanner's full reading of start tags takes the same way.
inline bool plain_start_tags_agree(std::string_view xml) {
    namespace x = workbook::xml;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos && at + 1 < xml.size();
         at = xml.find('<', at + 1)) {
        x::detail::StartTag plain{};
        if (!x::detail::read_plain_start_tag(xml, at, plain)) continue;
        try {
            const x::detail::StartTag full = x::detail::scan_start_tag(xml, at);
            if (full.attributes_begin != plain.attributes_begin || full.attributes_end != plain.attributes_end ||
                full.end != plain.end || full.self_closing != plain.self_closing)
                return false;
        } catch (const x::SyntaxError&) {
            return false;
        }
    }
    return true;
}

// The same with skip_element.
inline std::string skipped_element(std::string_view xml, std::size_t at) {
    namespace x = workbook::xml;
    try {
        x::Scanner scanner(xml, at);
        const x::Token start = scanner.next();
        if (start.kind != x::TokenKind::start_tag) return "no element";
        if (start.self_closing) return "self-closing";
        const x::ElementExtent extent = x::skip_element(scanner, start);
        return "element to " + std::to_string(extent.content_end) + "-" + std::to_string(extent.end);
    } catch (const x::SyntaxError& error) {
        return error_outcome(error);
    }
}

}  // namespace sheetmerge::testing
