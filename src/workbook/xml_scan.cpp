// A purpose-built XML tokenizer over an in-memory buffer. Hand-written because worksheet parts
// reach hundreds of megabytes: a DOM of a million-row sheet takes seconds and gigabytes, a callback
// parser is slower still, while a memchr-driven pull scan indexes the same sheet in well under a
// second and lets the writer splice changed rows into the original bytes.
#include "workbook/xml_scan.h"

#include <algorithm>
#include <cstring>

#include "workbook/xml_text.h"

namespace sheetmerge::workbook::xml {
namespace {

using detail::byte_classes;
using detail::ends_name;
using detail::same_bytes;

bool is_space(char c) { return byte_classes.space[static_cast<unsigned char>(c)]; }

bool starts_name(char c) { return !ends_name(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.'; }

std::string quoted(std::string_view text) { return "<" + std::string(text.substr(0, 40)) + ">"; }

}  // namespace

Token Scanner::next() {
    const std::size_t size = buffer_.size();
    if (position_ >= size) return Token{TokenKind::end_of_input, size, size, {}, {}, {}, false};
    if (buffer_[position_] == '<') return markup();

    const char* data = buffer_.data();
    const void* lt = std::memchr(data + position_, '<', size - position_);
    const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : size;
    Token token{TokenKind::text, position_, end, {}, {}, buffer_.substr(position_, end - position_), false};
    if (std::memchr(token.content.data(), '&', token.content.size())) {
        std::string reason;
        const std::size_t bad = find_bad_reference(token.content, reason);
        if (bad != std::string_view::npos) throw SyntaxError(reason, position_ + bad);
    }
    position_ = end;
    return token;
}

Token Scanner::markup() {
    const std::size_t size = buffer_.size();
    if (position_ + 1 >= size) throw SyntaxError("the document ends inside markup", position_);
    const char second = buffer_[position_ + 1];
    if (second == '/') return end_tag();
    if (second == '?') return delimited(TokenKind::processing_instruction, 2, "?>", "processing instruction");
    if (second == '!') {
        const std::string_view rest = buffer_.substr(position_);
        if (rest.starts_with("<!--")) return delimited(TokenKind::comment, 4, "-->", "comment");
        if (rest.starts_with("<![CDATA[")) return delimited(TokenKind::cdata, 9, "]]>", "CDATA section");
        if (rest.starts_with("<!DOCTYPE"))
            throw SyntaxError("a document type declaration is not allowed here", position_);
        throw SyntaxError("unexpected markup \"<!\"", position_);
    }
    return start_tag();
}

Token Scanner::delimited(TokenKind kind, std::size_t open_length, std::string_view close, const char* what) {
    const std::size_t content_begin = position_ + open_length;
    const std::size_t close_at = buffer_.find(close, content_begin);
    if (close_at == std::string_view::npos) throw SyntaxError(std::string("unterminated ") + what, position_);
    Token token{kind, position_, close_at + close.size(),
                {},   {},        buffer_.substr(content_begin, close_at - content_begin),
                false};
    if (kind == TokenKind::processing_instruction) {
        std::size_t name_end = content_begin;
        while (name_end < close_at && !ends_name(buffer_[name_end])) ++name_end;
        if (name_end == content_begin) throw SyntaxError("processing instruction without a target", position_);
        token.name = buffer_.substr(content_begin, name_end - content_begin);
    }
    position_ = token.end;
    return token;
}

Token Scanner::end_tag() {
    const std::size_t size = buffer_.size();
    std::size_t p = position_ + 2;
    const std::size_t name_begin = p;
    while (p < size && !ends_name(buffer_[p])) ++p;
    if (p == name_begin || !starts_name(buffer_[name_begin]))
        throw SyntaxError("end tag without a valid element name", position_);
    const std::string_view name = buffer_.substr(name_begin, p - name_begin);
    while (p < size && is_space(buffer_[p])) ++p;
    if (p >= size) throw SyntaxError("unterminated end tag </" + std::string(name) + ">", position_);
    if (buffer_[p] != '>') throw SyntaxError("unexpected character in end tag </" + std::string(name) + ">", p);
    Token token{TokenKind::end_tag, position_, p + 1, name, {}, {}, false};
    position_ = p + 1;
    return token;
}

namespace {

// The first attributes' names of a start tag, to refuse one given twice; past the first eight,
// the attributes before are searched in the tag's bytes.
class SeenAttributes {
public:
    explicit SeenAttributes(std::string_view before) : before_(before) {}

    // Whether `attribute`, which starts `offset` bytes into the attributes, came before; notes it.
    bool repeats(std::string_view attribute, std::size_t offset) {
        const bool repeated = count_ < std::size(seen_)
                                  ? std::find(seen_, seen_ + count_, attribute) != seen_ + count_
                                  : std::find(seen_, seen_ + std::size(seen_), attribute) != seen_ + std::size(seen_) ||
                                        [&] {
                                            std::string_view ignored;
                                            return find_attribute(before_.substr(0, offset), attribute, ignored);
                                        }();
        if (count_ < std::size(seen_)) seen_[count_] = attribute;
        ++count_;
        return repeated;
    }

private:
    std::string_view before_;  // the attributes' bytes from the first one on
    std::string_view seen_[8];
    std::size_t count_ = 0;
};

}  // namespace

Token Scanner::start_tag() {
    const std::size_t size = buffer_.size();
    const char* data = buffer_.data();
    std::size_t p = position_ + 1;
    const std::size_t name_begin = p;
    while (p < size && !ends_name(data[p])) ++p;
    if (p == name_begin || !starts_name(data[name_begin]))
        throw SyntaxError("'<' that starts no element, comment or processing instruction", position_);
    const std::string_view name = buffer_.substr(name_begin, p - name_begin);
    const std::size_t attributes_begin = p;
    SeenAttributes seen(buffer_.substr(attributes_begin));
    for (;;) {
        const std::size_t before_space = p;
        while (p < size && is_space(data[p])) ++p;
        if (p >= size) throw SyntaxError("unterminated start tag " + quoted(name), position_);
        const char c = data[p];
        if (c == '>' || c == '/') return finish_start_tag(name, attributes_begin, p);
        if (p == before_space || !starts_name(c))
            throw SyntaxError("unexpected character '" + std::string(1, c) + "' in start tag " + quoted(name), p);
        const std::size_t attribute_begin = p;
        while (p < size && !ends_name(data[p])) ++p;
        const std::string_view attribute = buffer_.substr(attribute_begin, p - attribute_begin);
        if (seen.repeats(attribute, attribute_begin - attributes_begin))
            throw SyntaxError("attribute " + std::string(attribute) + " appears twice in start tag " + quoted(name),
                              attribute_begin);
        p = attribute_value_end(name, attribute, p);
    }
}

// The token of the start tag `name` whose attributes end at `p` (at its '>' or '/').
Token Scanner::finish_start_tag(std::string_view name, std::size_t attributes_begin, std::size_t p) {
    const std::size_t size = buffer_.size();
    bool self_closing = false;
    const std::size_t attributes_end = p;
    if (buffer_[p] == '/') {
        if (p + 1 >= size || buffer_[p + 1] != '>')
            throw SyntaxError("'/' not followed by '>' in start tag " + quoted(name), p);
        self_closing = true;
        ++p;
    }
    Token token{TokenKind::start_tag,
                position_,
                p + 1,
                name,
                buffer_.substr(attributes_begin, attributes_end - attributes_begin),
                {},
                self_closing};
    position_ = p + 1;
    return token;
}

// Checks `= "value"` after the name of `attribute` of start tag `name`, from `p`; returns one
// past the closing quote.
std::size_t Scanner::attribute_value_end(std::string_view name, std::string_view attribute, std::size_t p) const {
    const std::size_t size = buffer_.size();
    const char* data = buffer_.data();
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
        if (value_end >= size) throw SyntaxError("unterminated value of attribute " + std::string(attribute), p);
        const char v = data[value_end];
        if (!byte_classes.value_special[static_cast<unsigned char>(v)]) continue;
        if (v == quote) break;
        if (v == '<') throw SyntaxError("'<' inside the value of attribute " + std::string(attribute), value_end);
        if (v == '&') has_reference = true;
    }
    if (has_reference) {
        std::string reason;
        const std::size_t bad = find_bad_reference(buffer_.substr(value_begin, value_end - value_begin), reason);
        if (bad != std::string_view::npos) throw SyntaxError(reason, value_begin + bad);
    }
    return value_end + 1;
}

void throw_mismatched_end_tag(std::string_view end_name, std::string_view open_name, std::size_t at) {
    throw SyntaxError("end tag </" + std::string(end_name.substr(0, 40)) + "> does not match start tag " +
                          quoted(open_name),
                      at);
}

void throw_not_closed(std::string_view open_name, std::size_t at) {
    throw SyntaxError("element " + quoted(open_name) + " is not closed", at);
}

bool Token::attribute(std::string_view attribute_name, std::string_view& raw_value) const {
    return find_attribute(attributes, attribute_name, raw_value);
}

bool Scanner::skip_end_tag(std::string_view name, std::size_t& tag_begin) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const std::size_t at = position_;
    const std::size_t close = at + 2 + name.size();
    if (close >= size || data[at] != '<' || data[at + 1] != '/' || data[close] != '>' ||
        !same_bytes(data + at + 2, name))
        return false;
    tag_begin = at;
    position_ = close + 1;
    return true;
}

bool Scanner::skip_text_to_end_tag(std::string_view name, ElementExtent& extent) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const void* lt = std::memchr(data + position_, '<', size - position_);
    if (!lt) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
    std::size_t p = at + 2 + name.size();
    if (p >= size || data[at + 1] != '/' || !same_bytes(data + at + 2, name)) return false;
    while (p < size && is_space(data[p])) ++p;
    if (p >= size || data[p] != '>') return false;
    const std::string_view text = buffer_.substr(position_, at - position_);
    if (std::memchr(text.data(), '&', text.size())) {
        std::string reason;
        const std::size_t bad = find_bad_reference(text, reason);
        if (bad != std::string_view::npos) throw SyntaxError(reason, position_ + bad);
    }
    extent = {at, p + 1};
    position_ = p + 1;
    return true;
}

ElementExtent skip_element(Scanner& scanner, const Token& start) {
    if (start.self_closing) return {start.end, start.end};
    ElementExtent extent{};
    if (scanner.skip_text_to_end_tag(start.name, extent)) return extent;
    // Elements that hold only character data need no stack.
    Token token = scanner.next();
    while (token.kind == TokenKind::text || token.kind == TokenKind::cdata || token.kind == TokenKind::comment ||
           token.kind == TokenKind::processing_instruction)
        token = scanner.next();
    if (token.kind == TokenKind::end_tag) {
        if (token.name != start.name) throw_mismatched_end_tag(token.name, start.name, token.begin);
        return {token.begin, token.end};
    }
    // Nested elements: the names of the open ones, on the stack while shallow.
    std::string_view shallow[16];
    std::vector<std::string_view> deep;
    std::size_t depth = 0;
    const auto push = [&](std::string_view name) {
        if (depth >= max_nesting) throw SyntaxError("elements nested too deeply", token.begin);
        if (depth < std::size(shallow))
            shallow[depth] = name;
        else
            deep.push_back(name);
        ++depth;
    };
    const auto top = [&]() { return depth <= std::size(shallow) ? shallow[depth - 1] : deep.back(); };
    push(start.name);
    for (;; token = scanner.next()) {
        switch (token.kind) {
            case TokenKind::start_tag:
                if (!token.self_closing) push(token.name);
                break;
            case TokenKind::end_tag:
                if (token.name != top()) throw_mismatched_end_tag(token.name, top(), token.begin);
                if (depth > std::size(shallow)) deep.pop_back();
                if (--depth == 0) return {token.begin, token.end};
                break;
            case TokenKind::end_of_input:
                throw_not_closed(top(), token.begin);
            default:
                break;
        }
    }
}

namespace detail {

std::size_t skip_special_markup(std::string_view buffer, std::size_t at) {
    std::string_view close = "?>";
    const char* what = "processing instruction";
    if (buffer[at + 1] == '!') {
        const std::string_view rest = buffer.substr(at);
        if (rest.starts_with("<!--"))
            close = "-->", what = "comment";
        else if (rest.starts_with("<![CDATA["))
            close = "]]>", what = "CDATA section";
        else
            throw SyntaxError("unexpected markup \"<!\"", at);
    }
    const std::size_t end = buffer.find(close, at + 2);
    if (end == std::string_view::npos) throw SyntaxError(std::string("unterminated ") + what, at);
    return end + close.size();
}

void throw_markup_at_end(std::size_t at) { throw SyntaxError("the document ends inside markup", at); }

}  // namespace detail

std::string_view tag_name(std::string_view buffer, const TagMark& mark) {
    const std::size_t name_begin = mark.begin + (mark.is_end_tag ? 2 : 1);
    std::size_t name_end = name_begin;
    while (name_end < buffer.size() && !ends_name(buffer[name_end])) ++name_end;
    if (name_end == name_begin || !starts_name(buffer[name_begin]))
        throw SyntaxError(mark.is_end_tag ? "end tag without a valid element name"
                                          : "'<' that starts no element, comment or processing instruction",
                          mark.begin);
    return buffer.substr(name_begin, name_end - name_begin);
}

namespace {

[[noreturn]] void throw_lt_in_start_tag(std::string_view name, std::size_t at) {
    throw SyntaxError("'<' inside start tag " + quoted(name), at);
}

}  // namespace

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
            const void* close = std::memchr(data + p + 1, c, size - p - 1);
            if (!close) break;
            const auto close_at = static_cast<std::size_t>(static_cast<const char*>(close) - data);
            if (const void* lt = std::memchr(data + p + 1, '<', close_at - p - 1))
                throw_lt_in_start_tag(tag.name, static_cast<std::size_t>(static_cast<const char*>(lt) - data));
            p = close_at;
        } else if (c == '<') {
            throw_lt_in_start_tag(tag.name, p);
        } else if (c == '>') {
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

bool AttributeCursor::next(std::string_view& name, std::string_view& raw_value) {
    std::size_t p = 0;
    while (p < rest_.size() && is_space(rest_[p])) ++p;
    if (p >= rest_.size()) return false;
    const std::size_t name_begin = p;
    while (p < rest_.size() && !ends_name(rest_[p])) ++p;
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

std::string_view prefix_of(std::string_view qualified_name) {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon);
}

NamespacePrefixes::NamespacePrefixes(const Token& root, std::initializer_list<std::string_view> uris) {
    AttributeCursor cursor(root.attributes);
    std::string_view name;
    std::string_view value;
    while (cursor.next(name, value)) {
        if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
        if (std::find(uris.begin(), uris.end(), value) == uris.end()) continue;
        prefixes_.emplace_back(name == "xmlns" ? std::string_view() : name.substr(6));
    }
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
        return qualified_name.size() == prefix.size() + 1 + local.size() && qualified_name.starts_with(prefix) &&
               qualified_name[prefix.size()] == ':' && qualified_name.ends_with(local);
    }
    if (qualified_name.size() < local.size() || !qualified_name.ends_with(local)) return false;
    std::string_view prefix = qualified_name.substr(0, qualified_name.size() - local.size());
    if (!prefix.empty()) {
        if (prefix.back() != ':') return false;
        prefix.remove_suffix(1);
    }
    return binds(prefix);
}

std::size_t skip_byte_order_mark(std::string_view buffer) {
    if (buffer.starts_with("\xEF\xBB\xBF")) return 3;
    if (buffer.starts_with("\xFF\xFE") || buffer.starts_with("\xFE\xFF") ||
        buffer.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
        throw SyntaxError("the part is not encoded in UTF-8 (UTF-16 and UTF-32 are not supported)", 0);
    return 0;
}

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

bool is_white_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

std::string describe_position(std::string_view buffer, std::size_t offset) {
    offset = std::min(offset, buffer.size());
    const std::string_view before = buffer.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string malformed_part(std::string_view subject, std::string_view part, std::string_view what,
                           std::string_view buffer, std::size_t offset) {
    std::string message(subject);
    message += " (";
    message += part;
    message += ") is malformed: ";
    message += what;
    message += " at ";
    message += describe_position(buffer, offset);
    return message;
}

}  // namespace sheetmerge::workbook::xml
