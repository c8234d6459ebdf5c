// Decoding and encoding of XML character data and of the _xHHHH_ escapes spreadsheet text uses.
// Hand-written to go with the scanner (xml_scan.cpp), which hands on raw text ranges.
#include "xml_text.h"

#include <cstring>

#include "xml_chars.h"
#include "xml_scan.h"

namespace sheetmerge::workbook::xml {
namespace {

// Parses the reference starting at raw[at] == '&'. On success sets `length` (through ';') and
// either `code_point` or `replacement` (for the five predefined entities).
bool parse_reference(std::string_view raw, std::size_t at, std::size_t& length, std::uint32_t& code_point,
                     std::string& reason) {
    // The ';' may be at most 12 bytes after the '&', so a stray '&' in running text is not paired
    // with a distant ';'. The longest plain form, &#x10FFFF;, has its ';' at distance 9, which
    // leaves room for a few leading zeros.
    const std::size_t semicolon = raw.find(';', at + 1);
    if (semicolon == std::string_view::npos || semicolon - at > 12) {
        reason = "'&' that starts no entity or character reference (write it as &amp;)";
        return false;
    }
    const std::string_view body = raw.substr(at + 1, semicolon - at - 1);
    length = semicolon - at + 1;
    if (body.starts_with('#')) {
        // Only a lower-case 'x' selects hexadecimal: &#X41; is read as decimal and refused at the
        // 'X'. Both &#; and &#x; leave `digits` empty.
        const bool hex = body.size() > 1 && body[1] == 'x';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) {
            reason = "character reference without digits";
            return false;
        }
        std::uint64_t value = 0;
        for (char c : digits) {
            const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (digit < 0) {
                reason = "malformed character reference &" + std::string(body) + ";";
                return false;
            }
            value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
            // Stopping at the first value past the Unicode range keeps `value` small whatever
            // digits follow. Those digits are then not looked at, so the reference is refused as a
            // disallowed character even if a later one is malformed.
            if (value > 0x10FFFF) break;
        }
        if (value > 0x10FFFF || !is_xml_char(static_cast<std::uint32_t>(value))) {
            reason = "character reference &" + std::string(body) + "; names a character XML does not allow";
            return false;
        }
        code_point = static_cast<std::uint32_t>(value);
        return true;
    }
    // Names are compared exactly, so &LT; is unknown. No entity declarations are consulted, which
    // makes these five the whole set.
    if (body == "lt")
        code_point = '<';
    else if (body == "gt")
        code_point = '>';
    else if (body == "amp")
        code_point = '&';
    else if (body == "quot")
        code_point = '"';
    else if (body == "apos")
        code_point = '\'';
    else {
        reason = "unknown entity &" + std::string(body) + ";";
        return false;
    }
    return true;
}

// Appends raw[from, to) with CR LF and lone CR turned into LF.
void append_normalising_line_ends(std::string_view raw, std::string& out) {
    // Copies the runs between CRs whole: "a\r\nb\rc" becomes "a\nb\nc".
    std::size_t from = 0;
    for (;;) {
        const std::size_t cr = raw.find('\r', from);
        if (cr == std::string_view::npos) {
            out.append(raw.substr(from));
            return;
        }
        out.append(raw.substr(from, cr - from));
        out.push_back('\n');
        from = cr + 1;
        // The LF of a CR LF pair is skipped because the CR has already produced one. A CR that
        // ends the range has no partner to look for.
        if (from < raw.size() && raw[from] == '\n') ++from;
    }
}

// Whether text[at..] is an escape _xHHHH_ and which character it stands for.
bool parse_escape(std::string_view text, std::size_t at, std::uint32_t& code_point) {
    // The length test comes first, since the later ones read up to text[at + 6]. An escape is
    // exactly seven bytes with a lower-case 'x', so _x41_ is plain text.
    if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return false;
    std::uint32_t value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // Four digits give at most 0xFFFF, and surrogate halves are returned like any other value;
    // unescape_in_place pairs or rejects them.
    code_point = value;
    return true;
}

// Whether append_escaped_text writes the character at text[at] as an _xHHHH_ escape.
bool written_as_escape(std::string_view text, std::size_t at) {
    // Must agree with the choices append_escaped_text makes: CR is escaped, tab and LF are not,
    // and EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF. If the two drift apart,
    // starts_escape_when_written misjudges underscores.
    const auto u = static_cast<unsigned char>(text[at]);
    if (u < 0x20) return u != '\t' && u != '\n';
    return u == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
           (static_cast<unsigned char>(text[at + 2]) == 0xBE || static_cast<unsigned char>(text[at + 2]) == 0xBF);
}

// Whether the literal '_' at text[at] would, as written, start what a reader takes for an escape:
// _xHHHH_ in the text itself, or _xHHHH before a character written as an escape, whose own '_'
// would close it.
bool starts_escape_when_written(std::string_view text, std::size_t at) {
    std::uint32_t ignored = 0;
    if (parse_escape(text, at, ignored)) return true;
    // Covers text such as "_x0041" followed by CR. The CR is written as _x000D_, giving
    // "_x0041_x000D_", which would read back as 'A' and then "x000D_" unless the first underscore
    // is protected. The length test also guarantees that text[at + 6] exists.
    if (at + 7 > text.size() || text[at + 1] != 'x') return false;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (hex_value(text[i]) < 0) return false;
    return written_as_escape(text, at + 6);
}

// Writes the low 16 bits as four upper-case digits, highest first, so 0x0D gives _x000D_; a code
// point above 0xFFFF would lose its upper bits.
void append_hex_escape(std::uint32_t code_point, std::string& out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(code_point >> shift) & 0xF]);
    out.push_back('_');
}

}  // namespace

// Picks the shortest form by range: U+20AC falls in the third and becomes E2 82 AC. Nothing is
// checked here, so callers must keep out surrogates and values above 0x10FFFF.
void append_utf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t find_bad_reference(std::string_view raw, std::string& reason) {
    std::size_t at = raw.find('&');
    while (at != std::string_view::npos) {
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        if (!parse_reference(raw, at, length, code_point, reason)) return at;
        // Resumes after the ';', so in "&amp;lt;" the "lt;" is ordinary text and not a second
        // reference.
        at = raw.find('&', at + length);
    }
    return std::string_view::npos;
}

std::size_t find_bad_character_data(std::string_view raw, std::string& reason) {
    const std::size_t reference = find_bad_reference(raw, reason);
    // Searches only up to the bad reference, so whichever fault comes first is reported. With no
    // bad reference `reference` is npos and substr takes the whole range.
    const std::size_t close = raw.substr(0, reference).find("]]>");
    if (close == std::string_view::npos) return reference;
    // Replaces the reason that find_bad_reference may have left for a later fault.
    reason = "\"]]>\" in character data (write it as ]]&gt;)";
    return close;
}

void append_character_data(std::string_view raw, std::string& out) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = raw.find('&', from);
        if (at == std::string_view::npos) {
            append_normalising_line_ends(raw.substr(from), out);
            return;
        }
        // Only the literal runs between references are normalised. A CR written as &#13; goes
        // straight through append_utf8 and stays a CR.
        append_normalising_line_ends(raw.substr(from, at - from), out);
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        std::string reason;
        // Text before the fault has already been appended to `out` when this throws.
        if (!parse_reference(raw, at, length, code_point, reason)) throw SyntaxError(reason, at);
        append_utf8(code_point, out);
        from = at + length;
    }
}

void append_cdata(std::string_view raw, std::string& out) { append_normalising_line_ends(raw, out); }

void unescape_in_place(std::string& out, std::size_t from) {
    std::size_t read = out.find("_x", from);
    if (read == std::string::npos) return;
    // From here `write` never passes `read`: decoded bytes go to the front of the same string
    // while the rest is still being read.
    std::size_t write = read;
    std::string decoded;
    while (read < out.size()) {
        std::uint32_t code_point = 0;
        if (out[read] == '_' && parse_escape(out, read, code_point)) {
            std::size_t length = 7;
            std::uint32_t low = 0;
            // Characters above U+FFFF are written as two adjacent escapes, a high and a low
            // surrogate: _xD83D__xDE00_ gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // parse_escape checks the length itself, so reading at read + 7 near the end is
            // allowed.
            if (code_point >= 0xD800 && code_point <= 0xDBFF && parse_escape(out, read + 7, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                length = 14;
            }
            // A surrogate without its partner has no UTF-8 form, so its escape stays as literal
            // text, copied byte by byte below.
            if (code_point < 0xD800 || code_point > 0xDFFF) {
                decoded.clear();
                append_utf8(code_point, decoded);
                // The UTF-8 form is never longer than the escape, so writing never overtakes reading.
                for (char c : decoded) out[write++] = c;
                // Skipping the whole escape means decoded output is not scanned again:
                // _x005F_x0041_ yields '_' and then the literal "x0041_", which restores the text
                // "_x0041_".
                read += length;
                continue;
            }
        }
        out[write++] = out[read++];
    }
    out.resize(write);
}

void append_escaped_text(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '\t':
            case '\n':
                out.push_back(c);
                continue;
            case '_':
                // Only the underscore that would open an escape is protected, so "_x0041_" becomes
                // "_x005F_x0041_" while "a_b" is unchanged. The '_' pushed next closes the added
                // escape.
                if (starts_escape_when_written(text, i)) out += "_x005F";
                out.push_back('_');
                continue;
            default:
                break;
        }
        // Tab and LF were handled in the switch, so this takes the remaining control characters,
        // CR and NUL included.
        if (u < 0x20) {
            append_hex_escape(u, out);
        } else if (u == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                    static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
            // U+FFFE and U+FFFF are not XML characters.
            append_hex_escape(static_cast<unsigned char>(text[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF, out);
            // Skips the other two bytes of the three-byte sequence; the loop steps over the first.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

void append_escaped_attribute(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // An XML reader turns literal tabs and line breaks in an attribute value into spaces,
            // so they are written as character references, which survive.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out.push_back(c);
        }
    }
}

bool needs_space_preserve(std::string_view text) {
    // front() and back() need at least one character.
    if (text.empty()) return false;
    if (detail::is_space(text.front()) || detail::is_space(text.back())) return true;
    // Inner white space counts too: a tab, a line break or two spaces in a row need the attribute,
    // but "a b" does not.
    return text.find_first_of("\t\n\r") != std::string_view::npos || text.find("  ") != std::string_view::npos;
}

}  // namespace sheetmerge::workbook::xml
