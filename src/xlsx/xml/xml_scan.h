#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "xml_syntax_error.h"

namespace sheetmerge::workbook::xml {

enum class TokenKind { start_tag, end_tag, text, cdata, comment, processing_instruction, end_of_input };

// One piece of markup or character data. Offsets are into the scanned buffer.
struct Token {
    TokenKind kind = TokenKind::end_of_input;
    std::size_t begin = 0;        // first byte of the token
    std::size_t end = 0;          // one past its last byte
    std::string_view name;        // start and end tags: the qualified name; PI: the target
    std::string_view attributes;  // start tags: everything between the name and '>' or '/>'
    std::string_view content;     // text, CDATA, comment: the characters inside
    bool self_closing = false;    // start tags ending in '/>'

    // The raw value of the attribute `name` (unprefixed), or false when the tag lacks it.
    bool attribute(std::string_view attribute_name, std::string_view& raw_value) const;
};

// Where an element that started with `start` ends: its end tag's first byte and one past its last.
// For a self-closing element both are start.end.
struct ElementExtent {
    std::size_t content_end;
    std::size_t end;
};

// A pull tokenizer over an XML document held in memory. It checks what a well-formed document
// needs within each token (names, quoted attribute values given once, comments without "--",
// terminated CDATA sections, processing instructions with a target, valid entity and character
// references, character data without "]]>") and throws SyntaxError otherwise; matching start and
// end tags is up to the caller (see skip_element).
// Document type declarations are refused: OOXML parts have none, and entity definitions are a risk.
class Scanner {
public:
    explicit Scanner(std::string_view buffer, std::size_t position = 0) : buffer_(buffer), position_(position) {}

    Token next();
    // When only character data (without markup) and the end tag </name> follow, consumes them and
    // tells where they end; otherwise consumes nothing. A fast path for elements such as <v>.
    bool skip_text_to_end_tag(std::string_view name, ElementExtent& extent);
    // When the end tag </name> comes next, consumes it and tells where it began.
    bool skip_end_tag(std::string_view name, std::size_t& tag_begin);
    std::size_t position() const { return position_; }

private:
    Token markup();
    Token special_markup();

    std::string_view buffer_;
    std::size_t position_;
};

// Deepest nesting accepted below one element; deeper input is refused rather than followed.
constexpr std::size_t max_nesting = 256;

// Consumes the rest of the element opened by `start` (already read from `scanner`), checking that
// every nested start tag has its matching end tag.
ElementExtent skip_element(Scanner& scanner, const Token& start);

// The structural faults, each worded once: an end tag that closes another element than the open
// one, and an element that the input ends inside. Kept out of line, off the hot paths.
[[noreturn]] void throw_mismatched_end_tag(std::string_view end_name, std::string_view open_name, std::size_t at);
[[noreturn]] void throw_not_closed(std::string_view open_name, std::size_t at);

// Walks the children of the element opened by `start` (already read from `scanner`): calls
// on_child(token) for each child's start tag, which must consume the child (skip_element or a
// reader of its own); character data, comments and processing instructions between them are passed
// over. Returns the element's end tag.
template <class OnChild>
Token for_each_child(Scanner& scanner, const Token& start, OnChild&& on_child) {
    if (start.self_closing) return start;
    for (;;) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::start_tag:
                on_child(token);
                break;
            case TokenKind::end_tag:
                if (token.name != start.name) throw_mismatched_end_tag(token.name, start.name, token.begin);
                return token;
            case TokenKind::end_of_input:
                throw_not_closed(start.name, token.begin);
            default:
                break;
        }
    }
}

// A tag found by skim_to_tag: where it starts and whether it is an end tag; nothing more is read.
struct TagMark {
    std::size_t begin = 0;  // its '<'
    bool is_end_tag = false;
};

namespace detail {

// Byte classes for the hot loops: a table lookup instead of a chain of comparisons.
struct ByteClasses {
    bool space[256] = {};
    bool name_start[256] = {};     // bytes a name starts with: letters, _ and :, and bytes of UTF-8 sequences
    bool name_end[256] = {};       // bytes that end a name: all but those, digits, - and .
    bool value_special[256] = {};  // bytes an attribute value scan stops at: both quotes, '<', '&'
    bool text_special[256] = {};   // bytes a character data scan stops at: '<', '&' (references), '>' (of "]]>")
    constexpr ByteClasses() {
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            name_start[c] = letter || c == '_' || c == ':' || c >= 0x80;
            name_end[c] = !name_start[c] && !(c >= '0' && c <= '9') && c != '-' && c != '.';
        }
        for (const unsigned char c : {' ', '\t', '\n', '\r'}) space[c] = true;
        for (const unsigned char c : {'"', '\'', '<', '&'}) value_special[c] = true;
        for (const unsigned char c : {'<', '&', '>'}) text_special[c] = true;
    }
};
inline constexpr ByteClasses byte_classes;

// XML white space: blank, tab, line feed, carriage return.
inline bool is_space(char c) { return byte_classes.space[static_cast<unsigned char>(c)]; }
inline bool ends_name(char c) { return byte_classes.name_end[static_cast<unsigned char>(c)]; }
inline bool starts_name(char c) { return byte_classes.name_start[static_cast<unsigned char>(c)]; }

// One past the name whose first character is data[from], which the caller has seen to be one (a
// byte that starts a name, or for name_chars_end any that does not end one), in data[0, size).
// Inlined always: the inline start tag reader runs it for every tag and attribute of a sheet.
[[gnu::always_inline]] inline std::size_t name_end(const char* data, std::size_t from, std::size_t size) {
    do ++from;
    while (from < size && !ends_name(data[from]));
    return from;
}
// One past the run of name characters from data[from] on, from itself when there is none: for
// readers of text that only looks like markup, which take it apart as it is written.
inline std::size_t name_chars_end(const char* data, std::size_t from, std::size_t size) {
    return from < size && !ends_name(data[from]) ? name_end(data, from, size) : from;
}

// Whether `name` is written at `at` (the caller checked the length); short names compared inline.
inline bool same_bytes(const char* at, std::string_view name) {
    if (name.size() > 8) return std::memcmp(at, name.data(), name.size()) == 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (at[i] != name[i]) return false;
    return true;
}

// Throws SyntaxError at the first malformed reference or "]]>" of the character data `text`, which
// starts at `offset` in its buffer.
void check_character_data(std::string_view text, std::size_t offset);

// Steps over a comment, CDATA section or processing instruction at buffer[at]; returns the offset past it.
std::size_t skip_special_markup(std::string_view buffer, std::size_t at);
[[noreturn]] void throw_markup_at_end(std::size_t at);

// The checks of single pieces of markup, shared by Scanner and check_content (xml_well_formed.h) so that
// both refuse the same input with the same message at the same offset. Each reads the buffer from
// the '<' at `at` (of a start tag, an end tag, or a comment, CDATA section or processing
// instruction) and throws SyntaxError at the piece's first fault.

// A start tag: a name, then attributes, each after white space, a name, '=' and a value in either
// quotes without '<' and with valid references, none named twice; then '>' or '/>'.
struct StartTag {
    std::size_t attributes_begin;  // one past the name, which begins at at + 1
    std::size_t attributes_end;    // at the closing '>' or '/>'
    std::size_t end;               // one past the '>'
    bool self_closing;
};
StartTag scan_start_tag(std::string_view buffer, std::size_t at);
// An end tag: "</", a name, optional white space, '>'.
struct EndTag {
    std::string_view name;
    std::size_t end;  // one past the '>'
};
EndTag scan_end_tag(std::string_view buffer, std::size_t at);
// A comment (no "--" inside, nor a '-' just before its "-->"), a CDATA section or a processing
// instruction (a target that is a name, then white space or "?>"; the target "xml" in any case only as
// the XML declaration, at the buffer's start or after a byte order mark); a document type
// declaration and any other "<!" are refused. Returns one past its end.
std::size_t check_special_markup(std::string_view buffer, std::size_t at);

}  // namespace detail

// Steps from `position` to the next start or end tag, passing over character data, comments, CDATA
// sections and processing instructions (checking only that they are terminated); false at the end of
// the buffer. Much cheaper than Scanner, for stepping over content that is not needed now: skimming
// goes on right after the '<' (an attribute value holds no '<'), and a start tag that matters is
// read with Scanner from mark.begin.
inline bool skim_to_tag(std::string_view buffer, std::size_t& position, TagMark& mark) {
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    for (;;) {
        if (position >= size) return false;
        const void* lt = std::memchr(data + position, '<', size - position);
        if (!lt) {
            position = size;
            return false;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
        if (at + 1 >= size) detail::throw_markup_at_end(at);
        const char second = data[at + 1];
        if (second == '!' || second == '?') {
            position = detail::skip_special_markup(buffer, at);
            continue;
        }
        mark = {at, second == '/'};
        position = at + 1;
        return true;
    }
}

// Whether the skimmed tag has the qualified name `name` (a few byte comparisons).
inline bool tag_has_name(std::string_view buffer, const TagMark& mark, std::string_view name) {
    const std::size_t name_begin = mark.begin + (mark.is_end_tag ? 2 : 1);
    const std::size_t name_end = name_begin + name.size();
    return name_end < buffer.size() && detail::same_bytes(buffer.data() + name_begin, name) &&
           detail::ends_name(buffer[name_end]);
}
// The skimmed tag's qualified name; throws SyntaxError when there is none.
std::string_view tag_name(std::string_view buffer, const TagMark& mark);
// A start tag found by skim_to_tag, taken apart without checking it (for tags checked before).
struct SkimmedTag {
    std::string_view name;
    std::string_view attributes;  // between the name and '>' or '/>'
    std::size_t end = 0;          // one past its '>'
    bool self_closing = false;
};
// Throws SyntaxError when the tag has no name or no end.
SkimmedTag skim_start_tag(std::string_view buffer, const TagMark& mark);
// One past the '>' of the end tag found by skim_to_tag; throws SyntaxError when it is malformed.
std::size_t end_of_end_tag(std::string_view buffer, const TagMark& mark);

// Reads the attributes of a start tag that Scanner has already checked.
class AttributeCursor {
public:
    explicit AttributeCursor(std::string_view attributes) : rest_(attributes) {}
    // The next attribute's qualified name and its value as written (references not decoded).
    bool next(std::string_view& name, std::string_view& raw_value);

private:
    std::string_view rest_;
};

// Calls visit(name, raw_value) for each attribute of a start tag, in order.
template <class Visit>
void for_each_attribute(const Token& tag, Visit&& visit) {
    AttributeCursor cursor(tag.attributes);
    std::string_view name, raw_value;
    while (cursor.next(name, raw_value)) visit(name, raw_value);
}

// The raw value of the attribute `name` (unprefixed), or false when the tag lacks it.
bool find_attribute(std::string_view attributes, std::string_view name, std::string_view& raw_value);

std::string_view local_name(std::string_view qualified_name);
// "x" for "x:c", "" for "c".
std::string_view prefix_of(std::string_view qualified_name);
// "x:" for "x:c", "" for "c": how the name of an element named like it begins.
std::string_view prefix_with_colon(std::string_view qualified_name);

// The prefixes under which one namespace appears in a document, as its root element declares them.
class NamespacePrefixes {
public:
    NamespacePrefixes() = default;
    // Reads the xmlns declarations of the root's attributes; `uris` are accepted alternatives of one
    // namespace. When the root declares none of them, the root's own prefix is taken as theirs.
    NamespacePrefixes(const Token& root, std::initializer_list<std::string_view> uris);

    // Whether `qualified_name` names element `local` of the namespace.
    bool matches(std::string_view qualified_name, std::string_view local) const;
    // Whether `prefix` ("" for none) is bound to the namespace.
    bool binds(std::string_view prefix) const;
    // Whether exactly one prefix is bound (then every name of the namespace is `qualified(local)`).
    bool is_single() const { return prefixes_.size() == 1; }
    std::string qualified(std::string_view local) const {
        return prefixes_.front().empty() ? std::string(local) : prefixes_.front() + ":" + std::string(local);
    }

private:
    std::vector<std::string> prefixes_;  // "" stands for the default namespace
};

// The offset past a UTF-8 byte order mark at the buffer's start (0 when there is none). Throws
// SyntaxError for UTF-16 and UTF-32 byte order marks, which these parts do not use.
std::size_t skip_byte_order_mark(std::string_view buffer);
// Reads up to and including the root element's start tag: the XML declaration, comments,
// processing instructions and white space may come before it, nothing else.
Token read_root(Scanner& scanner);
// Checks that after the root element only comments, processing instructions and white space follow.
void read_document_end(Scanner& scanner);

bool is_white_space(std::string_view text);
// The text without the XML white space (blank, tab, line feed, carriage return) around it.
inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && detail::is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && detail::is_space(text.back())) text.remove_suffix(1);
    return text;
}

// "line 3, column 17" for a byte offset, for messages.
std::string describe_position(std::string_view buffer, std::size_t offset);
// The one form of every message about a malformed part: "{subject} ({part}) is malformed: {what}
// at line L, column C", the position being `offset` in `buffer`, the part's XML. (The file is
// named by whoever opened it.)
std::string malformed_part(std::string_view subject, std::string_view part, std::string_view what,
                           std::string_view buffer, std::size_t offset);
// The same message for a position already described ("line 3, column 17").
std::string malformed_part_at(std::string_view subject, std::string_view part, std::string_view what,
                              std::string_view position);

}  // namespace sheetmerge::workbook::xml
