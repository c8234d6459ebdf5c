#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml_syntax_error.h"

namespace sheetmerge::workbook::xml {

// Character data as an XML processor hands it on: entity and character references replaced,
// line ends (CR LF, lone CR) normalised to LF. Throws SyntaxError (offset into `raw`) on a
// malformed reference.
void append_character_data(std::string_view raw, std::string& out);
// Line ends normalised only: for CDATA sections, where references are not recognised.
void append_cdata(std::string_view raw, std::string& out);
// The offset of the first malformed reference in `raw`, with the reason; npos when all are valid.
std::size_t find_bad_reference(std::string_view raw, std::string& reason);
// The same for character data, which must not hold "]]>" either: the first fault of the two kinds.
std::size_t find_bad_character_data(std::string_view raw, std::string& reason);

// Spreadsheet text escapes: _xHHHH_ stands for the character U+HHHH, so _x000D_ is CR and
// _x005F_ a literal underscore. Decodes them in out[from, end), in place.
void unescape_in_place(std::string& out, std::size_t from);

// Appends `text` as element content: &, < and > as references, characters XML 1.0 cannot hold
// (and CR, which readers would turn into LF) as _xHHHH_, a literal _xHHHH_ protected as _x005F_xHHHH_.
void append_escaped_text(std::string_view text, std::string& out);
// Appends `text` as an attribute value in double quotes (without the quotes).
/// Used by tests.
void append_escaped_attribute(std::string_view text, std::string& out);
// Whether text written as element content needs xml:space="preserve" to keep its white space.
bool needs_space_preserve(std::string_view text);

// UTF-8 of one code point.
void append_utf8(std::uint32_t code_point, std::string& out);

// The value of a hexadecimal digit in either case, or -1 for any other character: for character
// references, _xHHHH_ escapes and the %-escapes of part names.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace sheetmerge::workbook::xml
