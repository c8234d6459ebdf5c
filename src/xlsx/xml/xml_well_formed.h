#pragma once

// Whether XML content is well-formed, checked by one tight loop over its bytes: what the opening
// pass needs for every row of a sheet (hundreds of megabytes), and what a writer can use to check a
// row it made. The pieces of markup get the checks Scanner makes of them (xml_scan.h: the same
// input is refused with the same message at the same offset), and the elements must nest: reading an
// element with check_element_content gives what skip_element gives. The common shapes of a sheet's
// markup (<c r="A1" s="2" t="s">, <v>12</v>, </c>) are read inline; whatever the inline reading does
// not take as it stands (white space around '=', a reference or the other quote in a value, many
// attributes, any fault) is read again from its '<' by the checks Scanner makes.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "xml_scan.h"
#include "xml_syntax_error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sheetmerge::workbook::xml {

// Checks that xml[begin, end), taken alone, is well-formed content: character data, elements,
// comments, CDATA sections and processing instructions, each element closed inside the range by its
// own end tag, at most max_nesting deep. Nothing past `end` is read. Throws SyntaxError (offset into
// `xml`) at the first fault in document order: markup cut by `end` as at the end of a document, an
// element still open at `end` as not closed there, an end tag without its start tag in the range as
// such. The result depends on the bytes alone; nothing is allocated unless elements nest more than 16
// deep. For a row written anew: check_content(out, row_begin, row_end).
/// Used by tests.
void check_content(std::string_view xml, std::size_t begin, std::size_t end);

// Checks the rest of the element `name` whose start tag ends at xml[begin]: its content as
// check_content does, then its own end tag; returns where that begins and ends. Throws SyntaxError as
// skip_element would for the same element (an element open at another end tag as not matching it).
/// Used by tests.
ElementExtent check_element_content(std::string_view xml, std::size_t begin, std::string_view name);
// The same, calling on_start_tag(const Token& tag, std::size_t depth) for every start tag inside, in
// document order, once the tag is checked and before what follows it is read (a throw from it is the
// fault there); depth is the number of elements open around the tag inside this one.
template <class OnStartTag>
ElementExtent check_element_content(std::string_view xml, std::size_t begin, std::string_view name,
                                    OnStartTag&& on_start_tag);

// Where the character data starting at xml[from] ends: at the next '<', or at the buffer's end.
// Throws SyntaxError at its first malformed reference or "]]>".
std::size_t end_of_character_data(std::string_view xml, std::size_t from);

namespace detail {

// The place of the first byte equal to one of `targets` in data[p, size), or size; sixteen or eight
// bytes at a time. Values and cell texts are a few bytes long, so a loop over bytes would end at a
// place the branch predictor cannot know; a block is looked at in one step instead.
constexpr std::uint64_t every_byte(unsigned char c) { return 0x0101010101010101ULL * c; }
inline std::uint64_t zero_bytes(std::uint64_t word) {
    // The high bit of each zero byte; bytes above the first zero may be marked too, never below it.
    return (word - every_byte(1)) & ~word & every_byte(0x80);
}
#if defined(__SSE2__)
template <unsigned char... targets>
inline __m128i equal_to_any(__m128i block) {
    __m128i found = _mm_setzero_si128();
    ((found = _mm_or_si128(found, _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(targets))))), ...);
    return found;
}
#endif
template <unsigned char... targets>
inline std::size_t find_first_of(const char* data, std::size_t p, std::size_t size) {
#if defined(__SSE2__)
    for (; p + 16 <= size; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(equal_to_any<targets...>(block)));
        if (found) return p + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; p + 8 <= size; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + p, 8);
            const std::uint64_t found = (zero_bytes(word ^ every_byte(targets)) | ...);
            if (found) return p + static_cast<std::size_t>(std::countr_zero(found)) / 8;
        }
    }
    for (; p < size; ++p)
        if (((data[p] == static_cast<char>(targets)) || ...)) return p;
    return size;
}

// The names of the open elements, on the stack while shallow (left uninitialised beyond the depth:
// a stack is made for every row).
class OpenElements {
public:
    explicit OpenElements(std::size_t limit) : limit_(limit) {}
    bool empty() const { return depth_ == 0; }
    std::size_t depth() const { return depth_; }
    std::string_view top() const {
        return depth_ <= shallow ? std::string_view(names_[depth_ - 1], sizes_[depth_ - 1]) : deep_.back();
    }
    void push(const char* name, std::size_t size, std::size_t at) {
        if (depth_ < shallow && depth_ < limit_) {
            names_[depth_] = name;
            sizes_[depth_] = size;
            ++depth_;
            return;
        }
        if (depth_ >= limit_) throw SyntaxError("elements nested too deeply", at);
        deep_.emplace_back(name, size);
        ++depth_;
    }
    void pop() {
        if (depth_ > shallow) deep_.pop_back();
        --depth_;
    }

private:
    static constexpr std::size_t shallow = 16;
    const char* names_[shallow];
    std::size_t sizes_[shallow];
    std::vector<std::string_view> deep_;
    std::size_t depth_ = 0;
    std::size_t limit_;
};

// The start tag at xml[at] read inline, as far as its shape is a common one: true with `tag` set,
// or false when it must be read by scan_start_tag (which then refuses it or takes it).
[[gnu::always_inline]] inline bool read_plain_start_tag(std::string_view xml, std::size_t at, StartTag& tag) {
    const char* data = xml.data();
    const std::size_t size = xml.size();
    std::size_t p = at + 1;
    if (!starts_name(data[p])) return false;  // the caller saw a byte after the '<'
    p = name_end(data, p, size);
    const std::size_t attributes_begin = p;
    // Names seen: one-byte names (nearly all in a sheet) as bits, by their low six bits (two that
    // share them send the tag the long way), longer ones listed.
    std::uint64_t short_names = 0;
    const char* names[8];
    std::size_t sizes[8];
    std::size_t count = 0;
    for (;;) {
        if (p >= size) return false;
        char c = data[p];
        if (c == '>') {
            tag = {attributes_begin, p, p + 1, false};
            return true;
        }
        if (c == '/') {
            if (p + 1 >= size || data[p + 1] != '>') return false;
            tag = {attributes_begin, p, p + 2, true};
            return true;
        }
        if (!is_space(c)) return false;
        if (++p < size && is_space(data[p])) {  // more than the one space that spreadsheet programs write
            do ++p;
            while (p < size && is_space(data[p]));
        }
        if (p >= size) return false;
        c = data[p];
        if (c == '>' || c == '/') continue;
        if (!starts_name(c)) return false;
        const std::size_t name_begin = p;
        p = name_end(data, p, size);
        const std::size_t name_size = p - name_begin;
        if (p + 1 >= size || data[p] != '=') return false;
        const char quote = data[p + 1];
        if (quote != '"' && quote != '\'') return false;
        p = find_first_of<'"', '\'', '<', '&'>(data, p + 2, size);
        if (p >= size || data[p] != quote) return false;  // a reference, the other quote, '<' or the end
        ++p;
        if (name_size == 1) {
            const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned char>(data[name_begin]) & 63);
            if (short_names & bit) return false;
            short_names |= bit;
            continue;
        }
        if (count == std::size(names)) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (sizes[i] == name_size && same_bytes(names[i], {data + name_begin, name_size})) return false;
        names[count] = data + name_begin;
        sizes[count] = name_size;
        ++count;
    }
}

// Character data from `from` that holds a '&' or a '>', or runs long: checked whole, as Scanner
// checks a text token; returns where it ends.
std::size_t end_of_long_character_data(std::string_view xml, std::size_t from);

// An end tag at the level of the content checked: the parent's (returned) or a fault.
ElementExtent end_tag_at_top(std::string_view xml, std::size_t at, std::string_view parent);

// The loop of check_content and check_element_content: from xml[p] to the end tag of `parent`, or to
// the buffer's end when parent is empty.
template <class OnStartTag>
ElementExtent check_content_to_end(std::string_view xml, std::size_t p, std::string_view parent,
                                   OnStartTag& on_start_tag) {
    const char* data = xml.data();
    const std::size_t size = xml.size();
    // skip_element counts the parent among the elements nested.
    OpenElements open(parent.empty() ? max_nesting : max_nesting - 1);
    for (;;) {
        if (p >= size) {
            if (!open.empty()) throw_not_closed(open.top(), size);
            if (!parent.empty()) throw_not_closed(parent, size);
            return {size, size};
        }
        if (data[p] != '<') {
            // Short character data inline; a '&' or '>' in it, or longer text, the long way.
            const std::size_t q = find_first_of<'<', '&', '>'>(data, p, std::min(size, p + 16));
            p = q < size && data[q] == '<' ? q : end_of_long_character_data(xml, p);
            continue;
        }
        if (p + 1 >= size) throw_markup_at_end(p);
        const char second = data[p + 1];
        if (second == '/') {
            if (open.empty()) return end_tag_at_top(xml, p, parent);
            const std::string_view name = open.top();
            std::size_t close = p + 2 + name.size();
            if (close < size && same_bytes(data + p + 2, name) && ends_name(data[close])) {
                while (close < size && is_space(data[close])) ++close;
                if (close < size && data[close] == '>') {
                    open.pop();
                    p = close + 1;
                    continue;
                }
            }
            // Another name, or a malformed tag: the checks and the words of the end tag's reading.
            const EndTag tag = scan_end_tag(xml, p);
            if (tag.name != name) throw_mismatched_end_tag(tag.name, name, p);
            p = tag.end;
            open.pop();
        } else if (second == '!' || second == '?') {
            p = check_special_markup(xml, p);
        } else {
            StartTag tag;
            if (!read_plain_start_tag(xml, p, tag)) tag = scan_start_tag(xml, p);
            const std::size_t name_size = tag.attributes_begin - p - 1;
            const Token token{TokenKind::start_tag,
                              p,
                              tag.end,
                              {data + p + 1, name_size},
                              {data + tag.attributes_begin, tag.attributes_end - tag.attributes_begin},
                              {},
                              tag.self_closing};
            on_start_tag(token, open.depth());
            p = tag.end;
            if (tag.self_closing) continue;
            // An element of short text alone (a cell's value) read at once, its end tag written plainly.
            if (p < size && data[p] != '<') {
                const std::size_t text_end = find_first_of<'<', '&', '>'>(data, p, std::min(size, p + 16));
                const std::size_t close = text_end + 2 + name_size;
                if (close < size && data[text_end] == '<' && data[text_end + 1] == '/' && data[close] == '>' &&
                    same_bytes(data + text_end + 2, token.name)) {
                    p = close + 1;
                    continue;
                }
            }
            open.push(token.name.data(), name_size, token.begin);
        }
    }
}

}  // namespace detail

template <class OnStartTag>
ElementExtent check_element_content(std::string_view xml, std::size_t begin, std::string_view name,
                                    OnStartTag&& on_start_tag) {
    return detail::check_content_to_end(xml, begin, name, on_start_tag);
}

}  // namespace sheetmerge::workbook::xml
