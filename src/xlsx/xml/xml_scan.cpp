// A purpose-built XML tokenizer over an in-memory buffer. Hand-written because worksheet parts
// reach hundreds of megabytes: a DOM of a million-row sheet takes seconds and gigabytes, a callback
// parser is slower still, while a memchr-driven pull scan indexes the same sheet in well under a
// second and lets the writer splice changed rows into the original bytes.
#include "xml_scan.h"

#include <algorithm>
#include <cstring>

#include "xml_text.h"
#include "xml_well_formed.h"

namespace sheetmerge::workbook::xml {
namespace {

using detail::byte_classes;
using detail::check_character_data;
using detail::is_space;
using detail::same_bytes;
using detail::starts_name;

// At most 40 bytes of a name go into a message, so malformed input with a name of megabytes cannot
// swell the error text; a shorter name is quoted whole.
std::string quoted(std::string_view text) { return "<" + std::string(text.substr(0, 40)) + ">"; }

}  // namespace

// Each call checks one token whole and moves position_ past it last, so a call that throws leaves
// the scanner at the start of the faulty token. At the end of the buffer it returns end_of_input
// again on each further call. The views in a token point into the buffer, so they live no longer
// than it does. Nesting is not checked here: whoever reads the tokens compares each end tag with
// its start tag.
Token Scanner::next() {
    const std::size_t size = buffer_.size();
    if (position_ >= size) return Token{TokenKind::end_of_input, size, size, {}, {}, {}, false};
    if (buffer_[position_] == '<') return markup();

    const char* data = buffer_.data();
    const void* lt = std::memchr(data + position_, '<', size - position_);
    // Without a further '<' the rest of the buffer is one text token, and the next call reports
    // the end. A text token has at least one byte, because a '<' at position_ went to markup().
    const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : size;
    Token token{TokenKind::text, position_, end, {}, {}, buffer_.substr(position_, end - position_), false};
    check_character_data(token.content, position_);
    position_ = end;
    return token;
}

// Expects buffer_[position_] to be '<'. The byte after it picks the kind of markup, so a '<' that
// is the buffer's last byte has to be refused before that byte is read.
Token Scanner::markup() {
    const std::size_t size = buffer_.size();
    if (position_ + 1 >= size) detail::throw_markup_at_end(position_);
    const char second = buffer_[position_ + 1];
    if (second == '/') {
        const detail::EndTag tag = detail::scan_end_tag(buffer_, position_);
        const Token token{TokenKind::end_tag, position_, tag.end, tag.name, {}, {}, false};
        position_ = tag.end;
        return token;
    }
    if (second == '?' || second == '!') return special_markup();
    detail::StartTag tag;
    // The plain reader is tried first; when it declines, the full scan reads the tag again from
    // its '<' and either fills `tag` or throws at the exact fault.
    if (!detail::read_plain_start_tag(buffer_, position_, tag)) tag = detail::scan_start_tag(buffer_, position_);
    // The name is what lies between the '<' and the first byte of the attributes. For `<c
    // r="A1"/>` at offset 0, attributes_begin is 2, attributes_end is 9 (the '/') and the tag's
    // end is 11, which gives the name `c` and the attributes ` r="A1"` with their leading space.
    const std::size_t name_begin = position_ + 1;
    const Token token{TokenKind::start_tag,
                      position_,
                      tag.end,
                      buffer_.substr(name_begin, tag.attributes_begin - name_begin),
                      buffer_.substr(tag.attributes_begin, tag.attributes_end - tag.attributes_begin),
                      {},
                      tag.self_closing};
    position_ = tag.end;
    return token;
}

// A comment, CDATA section or processing instruction, checked, as its token.
Token Scanner::special_markup() {
    // The check comes before any slicing: it proves that the opening and the close do not overlap,
    // so the lengths below cannot wrap around. `<!---->` ends at 7, for instance, and its content
    // has 7 - 3 - 4 = 0 bytes.
    const std::size_t end = detail::check_special_markup(buffer_, position_);
    Token token{TokenKind::comment, position_, end, {}, {}, {}, false};
    if (buffer_[position_ + 1] == '?') {
        token.kind = TokenKind::processing_instruction;
        // The target, checked: a name, then white space or "?>".
        const std::size_t target_end = detail::name_end(buffer_.data(), position_ + 2, buffer_.size());
        token.name = buffer_.substr(position_ + 2, target_end - position_ - 2);
        // The content of a processing instruction includes its target: `<?a b?>` has the name `a`
        // and the content `a b`.
        token.content = buffer_.substr(position_ + 2, end - 2 - position_ - 2);
    } else if (buffer_[position_ + 2] == '[') {
        token.kind = TokenKind::cdata;
        token.content = buffer_.substr(position_ + 9, end - 3 - position_ - 9);
    } else {
        token.content = buffer_.substr(position_ + 4, end - 3 - position_ - 4);
    }
    position_ = end;
    return token;
}

namespace {

// The first attributes' names of a start tag, to refuse one given twice; past the first eight,
// the attributes before are searched in the tag's bytes.
class SeenAttributes {
public:
    // `before` may run far past the tag, to the end of the buffer; repeats() cuts it to the part
    // before the attribute in question.
    explicit SeenAttributes(std::string_view before) : before_(before) {}

    // Whether `attribute`, which starts `offset` bytes into the attributes, came before; notes it.
    bool repeats(std::string_view attribute, std::size_t offset) {
        // Only the noted entries may be compared, since the rest of the arrays is uninitialised.
        // The ninth attribute is still settled by the eight noted names; from the tenth on (count_
        // 9, noted 8) there are names that were not noted, and the bytes of the tag are searched
        // too.
        const std::size_t noted = std::min(count_, std::size(seen_));
        bool repeated = false;
        for (std::size_t i = 0; i < noted && !repeated; ++i)
            repeated = sizes_[i] == attribute.size() && std::memcmp(seen_[i], attribute.data(), attribute.size()) == 0;
        if (!repeated && count_ > noted) {
            std::string_view ignored;
            // The lenient attribute walk is enough here, because scan_start_tag has checked every
            // attribute before `offset` by the time it asks about this one.
            repeated = find_attribute(before_.substr(0, offset), attribute, ignored);
        }
        if (count_ < std::size(seen_)) {
            seen_[count_] = attribute.data();
            sizes_[count_] = attribute.size();
        }
        // Counts past the size of the arrays on purpose: that excess is what tells the next call
        // that some names were not noted.
        ++count_;
        return repeated;
    }

private:
    std::string_view before_;  // the attributes' bytes from the first one on
    // The names noted, left uninitialised beyond count_: a start tag is read for every cell.
    const char* seen_[8];
    std::size_t sizes_[8];
    std::size_t count_ = 0;
};

// Checks `= "value"` after the name of `attribute` of start tag `name`, from `p`; returns one
// past the closing quote.
std::size_t attribute_value_end(std::string_view buffer, std::string_view name, std::string_view attribute,
                                std::size_t p) {
    const std::size_t size = buffer.size();
    const char* data = buffer.data();
    while (p < size && is_space(data[p])) ++p;
    if (p >= size || data[p] != '=')
        throw SyntaxError("attribute " + std::string(attribute) + " of " + quoted(name) + " has no value", p);
    ++p;
    while (p < size && is_space(data[p])) ++p;
    if (p >= size || (data[p] != '"' && data[p] != '\''))
        throw SyntaxError("value of attribute " + std::string(attribute) + " is not quoted", p);
    const char quote = data[p];
    const std::size_t value_begin = p + 1;
    std::size_t value_end = value_begin;
    bool has_reference = false;
    for (;; ++value_end) {
        // Reported at the opening quote, as the place where the value stopped making sense is
        // unknown once the scan has run to the end of the buffer.
        if (value_end >= size) throw SyntaxError("unterminated value of attribute " + std::string(attribute), p);
        const char v = data[value_end];
        // Most value bytes leave the loop body here after one table lookup. A marked byte that
        // none of the tests below stops at, as the other kind of quote would be, is part of the
        // value.
        if (!byte_classes.value_special[static_cast<unsigned char>(v)]) continue;
        if (v == quote) break;
        if (v == '<') throw SyntaxError("'<' inside the value of attribute " + std::string(attribute), value_end);
        if (v == '&') has_reference = true;
    }
    // References are checked after the closing quote is found, so that a '&' near the end cannot
    // be read on past the value. The offset of a bad one counts from the value's start and is
    // shifted to the buffer's.
    if (has_reference) {
        std::string reason;
        const std::size_t bad = find_bad_reference(buffer.substr(value_begin, value_end - value_begin), reason);
        if (bad != std::string_view::npos) throw SyntaxError(reason, value_begin + bad);
    }
    return value_end + 1;
}

}  // namespace

namespace detail {

// Text without a '&' or a '>' holds neither fault, which is seen first (for a cell's value, in a loop
// without branches).
void check_character_data(std::string_view text, std::size_t offset) {
    if (text.size() <= 16) {
        bool special = false;
        // The bitwise operators keep the loop free of early exits. Longer text goes to memchr
        // instead, whose cost of starting pays off there.
        for (const char c : text) special |= (c == '&') | (c == '>');
        if (!special) return;
    } else if (!std::memchr(text.data(), '&', text.size()) && !std::memchr(text.data(), '>', text.size())) {
        return;
    }
    std::string reason;
    // A '&' or '>' alone proves no fault (`&lt;` is fine, and so is a single '>'), so the text is
    // now read properly. `offset` is where it starts in the buffer, which makes the error's offset
    // one of the buffer.
    const std::size_t bad = find_bad_character_data(text, reason);
    if (bad != std::string_view::npos) throw SyntaxError(reason, offset + bad);
}

// Expects a '<' at `at`. The result has no name in it: the name runs from at + 1 to
// attributes_begin, which is how Scanner::markup() cuts it out.
StartTag scan_start_tag(std::string_view buffer, std::size_t at) {
    const std::size_t size = buffer.size();
    const char* data = buffer.data();
    std::size_t p = at + 1;
    if (p >= size || !starts_name(data[p]))
        throw SyntaxError("'<' that starts no element, comment or processing instruction", at);
    p = name_end(data, p, size);
    const std::string_view name = buffer.substr(at + 1, p - at - 1);
    const std::size_t attributes_begin = p;
    SeenAttributes seen(buffer.substr(attributes_begin));
    for (;;) {
        // Remembered to tell whether white space came before the next attribute. In `<c
        // r="1"s="2">` the scan stands on `s` right after the closing quote, p equals
        // before_space, and the tag is refused.
        const std::size_t before_space = p;
        while (p < size && is_space(data[p])) ++p;
        if (p >= size) throw SyntaxError("unterminated start tag " + quoted(name), at);
        const char c = data[p];
        // attributes_end is the place of the '>' or of the '/', so white space before it stays in
        // the attributes but the '/' does not.
        if (c == '>') return {attributes_begin, p, p + 1, false};
        if (c == '/') {
            if (p + 1 >= size || data[p + 1] != '>')
                throw SyntaxError("'/' not followed by '>' in start tag " + quoted(name), p);
            return {attributes_begin, p, p + 2, true};
        }
        if (p == before_space || !starts_name(c))
            throw SyntaxError("unexpected character '" + std::string(1, c) + "' in start tag " + quoted(name), p);
        const std::size_t attribute_begin = p;
        p = name_end(data, p, size);
        const std::string_view attribute = buffer.substr(attribute_begin, p - attribute_begin);
        // Asked before the value is read, so a repeated attribute is reported at its second name
        // even when its value is faulty as well.
        if (seen.repeats(attribute, attribute_begin - attributes_begin))
            throw SyntaxError("attribute " + std::string(attribute) + " appears twice in start tag " + quoted(name),
                              attribute_begin);
        p = attribute_value_end(buffer, name, attribute, p);
    }
}

// Expects "</" at `at`. White space after the name is passed over and left out of the result, so
// `</c >` yields the name `c`. Whether that is the element now open is for the caller to compare.
EndTag scan_end_tag(std::string_view buffer, std::size_t at) {
    const std::size_t size = buffer.size();
    std::size_t p = at + 2;
    if (p >= size || !starts_name(buffer[p])) throw SyntaxError("end tag without a valid element name", at);
    p = name_end(buffer.data(), p, size);
    const std::string_view name = buffer.substr(at + 2, p - at - 2);
    while (p < size && is_space(buffer[p])) ++p;
    if (p >= size) throw SyntaxError("unterminated end tag </" + std::string(name) + ">", at);
    if (buffer[p] != '>') throw SyntaxError("unexpected character in end tag </" + std::string(name) + ">", p);
    return {name, p + 1};
}

// Expects "<?" or "<!" at `at` and returns one past the close. Each close is searched for after
// the whole opening, so that no byte counts for both: `<?>` is an unterminated instruction.
std::size_t check_special_markup(std::string_view buffer, std::size_t at) {
    const std::string_view rest = buffer.substr(at);
    if (rest.starts_with("<?")) {
        const std::size_t close = buffer.find("?>", at + 2);
        if (close == std::string_view::npos) throw SyntaxError("unterminated processing instruction", at);
        if (!starts_name(buffer[at + 2])) throw SyntaxError("processing instruction without a target", at);
        const std::size_t target_end =
            name_end(buffer.data(), at + 2, buffer.size());  // the '?' of "?>" ends it at the latest
        if (target_end != close && !is_space(buffer[target_end]))
            throw SyntaxError("processing instruction target not followed by white space", target_end);
        const std::string_view target = buffer.substr(at + 2, target_end - at - 2);
        // Setting bit 0x20 turns an upper-case letter into its lower-case form, so `xml`, `XML`
        // and `XmL` are all reserved. The length test lets longer targets such as `xml-stylesheet`
        // pass.
        const bool reserved =
            target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
        // The start of the document is offset 0, or offset 3 when the three bytes of a UTF-8 byte
        // order mark come first.
        if (reserved && at != 0 && !(at == 3 && buffer.starts_with("\xEF\xBB\xBF")))
            throw SyntaxError("an XML declaration is allowed only at the start of the document", at);
        return close + 2;
    }
    if (rest.starts_with("<!--")) {
        const std::size_t close = buffer.find("-->", at + 4);
        if (close == std::string_view::npos) throw SyntaxError("unterminated comment", at);
        // The first "--" inside must be the one of "-->": that also refuses a '-' just before it.
        const std::size_t dashes = buffer.find("--", at + 4);
        if (dashes < close) throw SyntaxError("\"--\" inside a comment", dashes);
        return close + 3;
    }
    if (rest.starts_with("<![CDATA[")) {
        const std::size_t close = buffer.find("]]>", at + 9);
        if (close == std::string_view::npos) throw SyntaxError("unterminated CDATA section", at);
        return close + 3;
    }
    if (rest.starts_with("<!DOCTYPE")) throw SyntaxError("a document type declaration is not allowed here", at);
    throw SyntaxError("unexpected markup \"<!\"", at);
}

}  // namespace detail

void throw_mismatched_end_tag(std::string_view end_name, std::string_view open_name, std::size_t at) {
    throw SyntaxError(
        "end tag </" + std::string(end_name.substr(0, 40)) + "> does not match start tag " + quoted(open_name), at);
}

void throw_not_closed(std::string_view open_name, std::size_t at) {
    throw SyntaxError("element " + quoted(open_name) + " is not closed", at);
}

// The value is handed out raw, with its references undecoded, and raw_value keeps its old content
// when the attribute is absent.
bool Token::attribute(std::string_view attribute_name, std::string_view& raw_value) const {
    return find_attribute(attributes, attribute_name, raw_value);
}

// Takes the end tag only when it is written exactly `</name>`, at the scanner's position. Anything
// else, including `</name >`, returns false without moving, and next() can still read it in full.
bool Scanner::skip_end_tag(std::string_view name, std::size_t& tag_begin) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const std::size_t at = position_;
    // `close` is where the '>' must be. With the name `c` at offset 10 it is 13, and the scanner
    // goes on at 14. Being the highest index read, its bound covers the other reads, and the '>'
    // there keeps `</cols>` from passing for `c`.
    const std::size_t close = at + 2 + name.size();
    if (close >= size || data[at] != '<' || data[at + 1] != '/' || data[close] != '>' ||
        !same_bytes(data + at + 2, name))
        return false;
    tag_begin = at;
    position_ = close + 1;
    return true;
}

// Handles the usual leaf element, text followed directly by its end tag, in one step. On false the
// scanner has not moved and the text has not been checked, so the caller must go on with next().
bool Scanner::skip_text_to_end_tag(std::string_view name, ElementExtent& extent) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const void* lt = std::memchr(data + position_, '<', size - position_);
    if (!lt) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
    std::size_t p = at + 2 + name.size();
    // A longer name such as `</cols>` passes this test for `c`; it is stopped below, where its `o`
    // is neither white space nor '>'.
    if (p >= size || data[at + 1] != '/' || !same_bytes(data + at + 2, name)) return false;
    while (p < size && is_space(data[p])) ++p;
    if (p >= size || data[p] != '>') return false;
    // The text is checked only once the end tag is known to fit, so that text handed back to
    // next() is not checked twice. It may be empty.
    check_character_data(buffer_.substr(position_, at - position_), position_);
    extent = {at, p + 1};
    position_ = p + 1;
    return true;
}

// Expects `start` to be the token just read from the scanner, and leaves the scanner after the
// element. The extent is that of the end tag; a self-closing element has none and gets an empty
// extent at its own end.
ElementExtent skip_element(Scanner& scanner, const Token& start) {
    if (start.self_closing) return {start.end, start.end};
    ElementExtent extent{};
    if (scanner.skip_text_to_end_tag(start.name, extent)) return extent;
    // Elements that hold only character data need no stack.
    Token token = scanner.next();
    while (token.kind == TokenKind::text || token.kind == TokenKind::cdata || token.kind == TokenKind::comment ||
           token.kind == TokenKind::processing_instruction)
        token = scanner.next();
    // No start tag has come in between, so this end tag can only be that of `start`.
    if (token.kind == TokenKind::end_tag) {
        if (token.name != start.name) throw_mismatched_end_tag(token.name, start.name, token.begin);
        return {token.begin, token.end};
    }
    // Nested elements: the names of the open ones, on the stack while shallow.
    std::string_view shallow[16];
    // The first 16 open names need no allocation; the 17th is the first to go into `deep`. So
    // top() reads shallow[15] at depth 16 and deep.back() at depth 17.
    std::vector<std::string_view> deep;
    std::size_t depth = 0;
    const auto push = [&](std::string_view name) {
        // Bounds the memory that nested start tags can claim. The element being skipped counts as
        // the first level.
        if (depth >= max_nesting) throw SyntaxError("elements nested too deeply", token.begin);
        if (depth < std::size(shallow))
            shallow[depth] = name;
        else
            deep.push_back(name);
        ++depth;
    };
    const auto top = [&]() { return depth <= std::size(shallow) ? shallow[depth - 1] : deep.back(); };
    push(start.name);
    // The loop begins with the token already read above, which is the first nested start tag or
    // the end of the input.
    for (;; token = scanner.next()) {
        switch (token.kind) {
            case TokenKind::start_tag:
                // A self-closing tag has no end tag to match, so it must not enter the stack.
                if (!token.self_closing) push(token.name);
                break;
            case TokenKind::end_tag:
                if (token.name != top()) throw_mismatched_end_tag(token.name, top(), token.begin);
                // Tested against the depth before it is lowered: going from 17 to 16 drops the
                // name in `deep`, while lower levels merely become free to overwrite.
                if (depth > std::size(shallow)) deep.pop_back();
                if (--depth == 0) return {token.begin, token.end};
                break;
            case TokenKind::end_of_input:
                // Throws, so control does not run on into the default case. The innermost open
                // element is named.
                throw_not_closed(top(), token.begin);
            default:
                break;
        }
    }
}

namespace detail {

// Finds where the markup ends for the skimming passes, with less checking than
// check_special_markup: the target of an instruction and a "--" inside a comment go unexamined.
// Expects a '<' at `at` with a byte after it, '?' or '!'.
std::size_t skip_special_markup(std::string_view buffer, std::size_t at) {
    // The close is searched for after the opening, as check_special_markup does: "<!-->" is no comment.
    std::string_view close = "?>";
    std::size_t open = 2;
    const char* what = "processing instruction";
    if (buffer[at + 1] == '!') {
        const std::string_view rest = buffer.substr(at);
        if (rest.starts_with("<!--"))
            close = "-->", open = 4, what = "comment";
        else if (rest.starts_with("<![CDATA["))
            close = "]]>", open = 9, what = "CDATA section";
        else if (rest.starts_with("<!DOCTYPE"))
            throw SyntaxError("a document type declaration is not allowed here", at);
        else
            throw SyntaxError("unexpected markup \"<!\"", at);
    }
    const std::size_t end = buffer.find(close, at + open);
    if (end == std::string_view::npos) throw SyntaxError(std::string("unterminated ") + what, at);
    return end + close.size();
}

void throw_markup_at_end(std::size_t at) { throw SyntaxError("the document ends inside markup", at); }

}  // namespace detail

// Checks no more than the name. The result is a view into `buffer`, and skim_start_tag and
// end_of_end_tag depend on that: they subtract the buffer's address from the name's to learn where
// the name ends.
std::string_view tag_name(std::string_view buffer, const TagMark& mark) {
    const std::size_t name_begin = mark.begin + (mark.is_end_tag ? 2 : 1);
    if (name_begin >= buffer.size() || !starts_name(buffer[name_begin]))
        throw SyntaxError(mark.is_end_tag ? "end tag without a valid element name"
                                          : "'<' that starts no element, comment or processing instruction",
                          mark.begin);
    return buffer.substr(name_begin, detail::name_end(buffer.data(), name_begin, buffer.size()) - name_begin);
}

namespace {

[[noreturn]] void throw_lt_in_start_tag(std::string_view name, std::size_t at) {
    throw SyntaxError("'<' inside start tag " + quoted(name), at);
}

}  // namespace

// Finds the end of the tag and the bytes of its attributes, but does not check that the attributes
// are well-formed or distinct, as scan_start_tag does.
SkimmedTag skim_start_tag(std::string_view buffer, const TagMark& mark) {
    SkimmedTag tag;
    tag.name = tag_name(buffer, mark);
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    const std::size_t attributes_begin = static_cast<std::size_t>(tag.name.data() - data) + tag.name.size();
    // A '<' before the tag's '>', quoted or not, is malformed (an attribute value cannot hold
    // one): skimming on would take the tag to end where the tag walk, which stops at every '<',
    // sees other markup, and the two would disagree on where the cell ends.
    for (std::size_t p = attributes_begin; p < size; ++p) {
        const char c = data[p];
        if (c == '"' || c == '\'') {
            // A quoted value is jumped over in one step, because a '>' inside it does not end the
            // tag. Without a closing quote the tag cannot end, and the error after the loop
            // reports it.
            const void* close = std::memchr(data + p + 1, c, size - p - 1);
            if (!close) break;
            const auto close_at = static_cast<std::size_t>(static_cast<const char*>(close) - data);
            if (const void* lt = std::memchr(data + p + 1, '<', close_at - p - 1))
                throw_lt_in_start_tag(tag.name, static_cast<std::size_t>(static_cast<const char*>(lt) - data));
            p = close_at;
        } else if (c == '<') {
            throw_lt_in_start_tag(tag.name, p);
        } else if (c == '>') {
            // In `<c/>` the attributes begin at 2 and the '>' is at 3, so the '/' is taken off and
            // 3 - 2 - 1 = 0 bytes remain. A '/' that ends a quoted value does not count, since the
            // quote stands between it and the '>'.
            tag.self_closing = p > attributes_begin && data[p - 1] == '/';
            tag.attributes = buffer.substr(attributes_begin, p - attributes_begin - (tag.self_closing ? 1 : 0));
            tag.end = p + 1;
            return tag;
        }
    }
    throw SyntaxError("unterminated start tag <" + std::string(tag.name) + ">", mark.begin);
}

std::size_t end_of_end_tag(std::string_view buffer, const TagMark& mark) {
    const std::string_view name = tag_name(buffer, mark);
    std::size_t p = static_cast<std::size_t>(name.data() - buffer.data()) + name.size();
    while (p < buffer.size() && is_space(buffer[p])) ++p;
    if (p >= buffer.size() || buffer[p] != '>')
        throw SyntaxError("malformed end tag </" + std::string(name) + ">", mark.begin);
    return p + 1;
}

// Takes one attribute off the front of rest_. It is lenient: bytes between the name and the first
// quote are passed over unchecked, and an attribute without a complete value ends the walk just as
// the end of the text does. `name` may have been changed when it returns false.
bool AttributeCursor::next(std::string_view& name, std::string_view& raw_value) {
    std::size_t p = 0;
    while (p < rest_.size() && is_space(rest_[p])) ++p;
    if (p >= rest_.size()) return false;
    const std::size_t name_begin = p;
    p = detail::name_chars_end(rest_.data(), p, rest_.size());
    name = rest_.substr(name_begin, p - name_begin);
    while (p < rest_.size() && rest_[p] != '"' && rest_[p] != '\'') ++p;
    if (p >= rest_.size()) return false;
    const char quote = rest_[p];
    const std::size_t value_begin = p + 1;
    const std::size_t value_end = rest_.find(quote, value_begin);
    if (value_end == std::string_view::npos) return false;
    raw_value = rest_.substr(value_begin, value_end - value_begin);
    rest_ = rest_.substr(value_end + 1);
    return true;
}

// Compares whole qualified names, so `r:id` is not found as `id`. The first match wins, and
// raw_value is left alone when there is none.
bool find_attribute(std::string_view attributes, std::string_view name, std::string_view& raw_value) {
    AttributeCursor cursor(attributes);
    std::string_view attribute;
    std::string_view value;
    while (cursor.next(attribute, value)) {
        if (attribute == name) {
            raw_value = value;
            return true;
        }
    }
    return false;
}

std::string_view local_name(std::string_view qualified_name) {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

// An unprefixed name gives an empty prefix, which NamespacePrefixes stores in the same form for
// the default namespace.
std::string_view prefix_of(std::string_view qualified_name) {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon);
}

std::string_view prefix_with_colon(std::string_view qualified_name) {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon + 1);
}

// Several prefixes can be bound to the wanted namespaces at once, say the default one and `x`, and
// each is kept as a copy of its own. Only declarations on the root are seen.
NamespacePrefixes::NamespacePrefixes(const Token& root, std::initializer_list<std::string_view> uris) {
    AttributeCursor cursor(root.attributes);
    std::string_view name;
    std::string_view value;
    while (cursor.next(name, value)) {
        if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
        if (std::find(uris.begin(), uris.end(), value) == uris.end()) continue;
        prefixes_.emplace_back(name == "xmlns" ? std::string_view() : name.substr(6));
    }
    // When the root declares none of the URIs, its own prefix is taken: `<x:worksheet>` gives `x`.
    // That also keeps the list from being empty.
    if (prefixes_.empty()) prefixes_.emplace_back(prefix_of(root.name));
}

bool NamespacePrefixes::binds(std::string_view prefix) const {
    return std::find(prefixes_.begin(), prefixes_.end(), prefix) != prefixes_.end();
}

bool NamespacePrefixes::matches(std::string_view qualified_name, std::string_view local) const {
    if (prefixes_.size() == 1) {
        // Fast path: almost every document binds one prefix.
        const std::string& prefix = prefixes_.front();
        if (prefix.empty()) return qualified_name == local;
        // The length is compared first, which puts the index of the colon in range: `x:row` has 1
        // + 1 + 3 bytes.
        return qualified_name.size() == prefix.size() + 1 + local.size() && qualified_name.starts_with(prefix) &&
               qualified_name[prefix.size()] == ':' && qualified_name.ends_with(local);
    }
    if (qualified_name.size() < local.size() || !qualified_name.ends_with(local)) return false;
    // What precedes the local name must be empty or end in a colon. For `row`, `x:row` leaves `x:`
    // and then `x`, while `arrow` leaves `ar` and is refused.
    std::string_view prefix = qualified_name.substr(0, qualified_name.size() - local.size());
    if (!prefix.empty()) {
        if (prefix.back() != ':') return false;
        prefix.remove_suffix(1);
    }
    return binds(prefix);
}

// Returns how many bytes to pass over before scanning. The little-endian UTF-32 mark begins with
// FF FE and is caught by that test; the big-endian one starts with zero bytes, so its length must
// be given.
std::size_t skip_byte_order_mark(std::string_view buffer) {
    if (buffer.starts_with("\xEF\xBB\xBF")) return 3;
    if (buffer.starts_with("\xFF\xFE") || buffer.starts_with("\xFE\xFF") ||
        buffer.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
        throw SyntaxError("the part is not encoded in UTF-8 (UTF-16 and UTF-32 are not supported)", 0);
    return 0;
}

// Leaves the scanner just inside the root element. An XML declaration arrives as a processing
// instruction and is passed over with the others; CDATA or an end tag here is refused by the
// default case.
Token read_root(Scanner& scanner) {
    for (;;) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::start_tag:
                return token;
            case TokenKind::text:
                if (!is_white_space(token.content)) throw SyntaxError("text before the root element", token.begin);
                break;
            case TokenKind::comment:
            case TokenKind::processing_instruction:
                break;
            case TokenKind::end_of_input:
                throw SyntaxError("the document has no root element", token.begin);
            default:
                throw SyntaxError("unexpected markup before the root element", token.begin);
        }
    }
}

// To be called once the root's end tag has been consumed. The text is compared undecoded, so a
// reference to a space counts as content.
void read_document_end(Scanner& scanner) {
    for (;;) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::end_of_input:
                return;
            case TokenKind::text:
                if (!is_white_space(token.content)) throw SyntaxError("text after the root element", token.begin);
                break;
            case TokenKind::comment:
            case TokenKind::processing_instruction:
                break;
            default:
                throw SyntaxError("content after the root element", token.begin);
        }
    }
}

// True for empty text.
bool is_white_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

std::string describe_position(std::string_view buffer, std::size_t offset) {
    // An error at the end of the input may carry the buffer's size as its offset, and a larger one
    // is brought back to it.
    offset = std::min(offset, buffer.size());
    const std::string_view before = buffer.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string malformed_part(std::string_view subject, std::string_view part, std::string_view what,
                           std::string_view buffer, std::size_t offset) {
    return malformed_part_at(subject, part, what, describe_position(buffer, offset));
}

std::string malformed_part_at(std::string_view subject, std::string_view part, std::string_view what,
                              std::string_view position) {
    std::string message(subject);
    message += " (";
    message += part;
    message += ") is malformed: ";
    message += what;
    message += " at ";
    message += position;
    return message;
}

}  // namespace sheetmerge::workbook::xml
