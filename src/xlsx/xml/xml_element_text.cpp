// The text of an element read through the scanner: character data and CDATA decoded by
// xml_text.h, nested markup skipped, and the runs of a rich-text string item joined.
#include "xml_element_text.h"

#include "xml_text.h"

namespace sheetmerge::workbook::xml {

void append_element_text(Scanner& scanner, const Token& start, std::string& out) {
    if (start.self_closing) return;
    const std::size_t from = out.size();
    for (;;) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::text:
                try {
                    append_character_data(token.content, out);
                } catch (const SyntaxError& error) {
                    throw SyntaxError(error.what(), token.begin + error.offset());
                }
                break;
            case TokenKind::cdata:
                append_cdata(token.content, out);
                break;
            case TokenKind::start_tag:
                skip_element(scanner, token);
                break;
            case TokenKind::end_tag:
                if (token.name != start.name) throw_mismatched_end_tag(token.name, start.name, token.begin);
                unescape_in_place(out, from);
                return;
            case TokenKind::end_of_input:
                throw_not_closed(start.name, token.begin);
            default:
                break;
        }
    }
}

namespace {

// The <t> children of one run, in order; everything else in it is formatting.
void append_run_text(Scanner& scanner, const Token& run, const NamespacePrefixes& main, std::string& out) {
    for_each_child(scanner, run, [&](const Token& child) {
        if (main.matches(child.name, "t"))
            append_element_text(scanner, child, out);
        else
            skip_element(scanner, child);
    });
}

}  // namespace

void append_rich_text(Scanner& scanner, const Token& start, const NamespacePrefixes& main, std::string& out) {
    for_each_child(scanner, start, [&](const Token& child) {
        if (main.matches(child.name, "t"))
            append_element_text(scanner, child, out);
        else if (main.matches(child.name, "r"))
            append_run_text(scanner, child, main, out);
        else
            skip_element(scanner, child);
    });
}

}  // namespace sheetmerge::workbook::xml
