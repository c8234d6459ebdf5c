// A1 references in formula text: column letters, cell references and the shift a formula takes
// when it moves to another cell. Hand-written because no packaged library parses or translates
// spreadsheet formulas; it knows only as much of the formula grammar as it takes to tell a
// reference from text, names, functions, numbers and error literals.
#include "formula.h"

#include <cstddef>
#include <optional>

#include "cell_reference.h"
#include "decimal.h"

namespace sheetmerge::workbook {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Characters that can make up a name, a function name, a sheet name before '!' or a reference.
// Bytes from 0x80 on belong to UTF-8 sequences, which names may contain.
bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// One coordinate of a reference: a column or a row, with or without its '$' anchor.
struct Coordinate {
    std::int64_t value = 0;
    bool anchored = false;
};

// Column letters (A to XFD, either case) with an optional leading '$', and nothing else.
std::optional<Coordinate> parse_column_part(std::string_view text) {
    Coordinate part;
    if (!text.empty() && text.front() == '$') {
        part.anchored = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 3) return std::nullopt;
    for (char c : text) {
        if (!is_letter(c)) return std::nullopt;
        part.value = part.value * 26 + (upper(c) - 'A' + 1);
    }
    if (part.value > max_columns) return std::nullopt;
    return part;
}

// Row digits (1 to 1048576) with an optional leading '$', and nothing else.
std::optional<Coordinate> parse_row_part(std::string_view text) {
    Coordinate part;
    if (!text.empty() && text.front() == '$') {
        part.anchored = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 7) return std::nullopt;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        part.value = part.value * 10 + (c - '0');
    }
    if (part.value < 1 || part.value > max_rows) return std::nullopt;
    return part;
}

struct CellReference {
    Coordinate column;
    Coordinate row;
};

// What the two ends of a range are: cells (A1:B2), whole columns (A:C) or whole rows (3:5). The end
// of a column or row range is a CellReference with only that coordinate set.
enum class RangeKind { cells, columns, rows };

// "B12", "$B12", "B$12", "$B$12".
std::optional<CellReference> parse_cell_part(std::string_view text) {
    std::size_t split = text.empty() || text.front() != '$' ? 0 : 1;
    while (split < text.size() && is_letter(text[split])) ++split;
    if (split == 0 || split == text.size()) return std::nullopt;
    auto column = parse_column_part(text.substr(0, split));
    auto row = parse_row_part(text.substr(split));
    if (!column || !row) return std::nullopt;
    return CellReference{*column, *row};
}

// One end of a range of that kind, and nothing else.
std::optional<CellReference> parse_range_end(std::string_view text, RangeKind kind) {
    switch (kind) {
        case RangeKind::cells:
            return parse_cell_part(text);
        case RangeKind::columns:
            if (const auto column = parse_column_part(text)) return CellReference{*column, {}};
            return std::nullopt;
        case RangeKind::rows:
            if (const auto row = parse_row_part(text)) return CellReference{{}, *row};
            return std::nullopt;
    }
    return std::nullopt;
}

// The coordinate moved by `offset` unless anchored; nothing when it leaves 1..limit.
std::optional<Coordinate> shifted(Coordinate part, std::int64_t offset, std::int64_t limit) {
    if (part.anchored) return part;
    // Offsets are bounded by the sheet in practice; clamp so that the sum cannot overflow.
    if (offset > limit || offset < -limit) return std::nullopt;
    part.value += offset;
    if (part.value < 1 || part.value > limit) return std::nullopt;
    return part;
}

void append_column(std::string& out, Coordinate part) {
    if (part.anchored) out += '$';
    out += column_letters(part.value);
}

void append_row(std::string& out, Coordinate part) {
    if (part.anchored) out += '$';
    out += std::to_string(part.value);
}

// Rewrites references while copying the rest of a formula unchanged.
class Translator {
public:
    Translator(std::string_view formula, std::int64_t rows, std::int64_t columns)
        : text_(formula), rows_(rows), columns_(columns) {
        out_.reserve(formula.size() + 8);
    }

    bool lost() const { return lost_; }

    std::string run() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                copy_quoted('"');
            } else if (c == '\'') {
                copy_quoted('\'');
            } else if (c == '[') {
                copy_bracketed();
            } else if (c == '#') {
                copy_error_literal();
            } else if (is_digit(c) || c == '.') {
                translate_number_or_rows();
            } else if (is_name_char(c)) {
                translate_word();
            } else {
                out_ += c;
                ++pos_;
            }
        }
        return std::move(out_);
    }

private:
    // A string literal ("" inside stands for one quote) or a quoted sheet name ('' likewise).
    void copy_quoted(char quote) {
        std::size_t end = pos_ + 1;
        while (end < text_.size()) {
            if (text_[end] == quote) {
                if (end + 1 < text_.size() && text_[end + 1] == quote) {
                    end += 2;
                    continue;
                }
                ++end;
                break;
            }
            ++end;
        }
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    // A structured reference (Table1[[#This Row],[Price]]) or an external workbook index ([1]);
    // inside, an apostrophe escapes the next character.
    void copy_bracketed() {
        std::size_t end = pos_;
        int depth = 0;
        while (end < text_.size()) {
            const char c = text_[end];
            if (c == '\'' && end + 1 < text_.size()) {
                end += 2;
                continue;
            }
            ++end;
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) break;
        }
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    // #REF!, #N/A, #DIV/0!, #NAME? and the like, kept whole so that their '!' is not read as
    // the end of a sheet name. A lone '#' (a spilled range, A1#) is copied as it is.
    void copy_error_literal() {
        std::size_t end = pos_ + 1;
        while (end < text_.size() &&
               (is_letter(text_[end]) || is_digit(text_[end]) || text_[end] == '/' || text_[end] == '_'))
            ++end;
        if (end > pos_ + 1 && end < text_.size() && (text_[end] == '!' || text_[end] == '?')) ++end;
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    std::size_t word_end(std::size_t from) const {
        while (from < text_.size() && is_name_char(text_[from])) ++from;
        return from;
    }

    bool next_is(std::size_t at, char c) const { return at < text_.size() && text_[at] == c; }

    // A number literal, or the first half of a row range (3:5, 3:$5).
    void translate_number_or_rows() {
        std::size_t end = pos_;
        while (end < text_.size() && is_digit(text_[end])) ++end;
        if (end > pos_ && next_is(end, ':') && try_range(RangeKind::rows, end)) return;
        // A number: digits, a fraction and an exponent.
        while (end < text_.size() && (is_digit(text_[end]) || text_[end] == '.')) ++end;
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            std::size_t exponent = end + 1;
            if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
            if (exponent < text_.size() && is_digit(text_[exponent])) {
                end = exponent;
                while (end < text_.size() && is_digit(text_[end])) ++end;
            }
        }
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    // A name, a function name, a sheet name, a cell reference or a range.
    void translate_word() {
        const std::size_t end = word_end(pos_);
        const std::string_view word = text_.substr(pos_, end - pos_);
        // Function names (LOG10(), sheet names (Sheet1!) and table names (Table1[) are not references.
        if (next_is(end, '(') || next_is(end, '!') || next_is(end, '[')) {
            copy_until(end);
            return;
        }
        if (next_is(end, ':')) {
            // Sheet1:Sheet3!A1 spans sheets: both words are sheet names.
            if (const std::size_t last_sheet = word_end(end + 1); next_is(last_sheet, '!')) {
                copy_until(last_sheet);
                return;
            }
            // A word here starts with no digit, so only one with '$' can be the first row of a range.
            for (const RangeKind kind : {RangeKind::columns, RangeKind::rows, RangeKind::cells})
                if (try_range(kind, end)) return;
        }
        if (auto cell = parse_cell_part(word)) {
            emit_cell(*cell);
            pos_ = end;
            return;
        }
        copy_until(end);
    }

    void copy_until(std::size_t end) {
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    // The second half of a range after the ':' at `colon`, when it is a whole word that is not a
    // sheet name (Sheet1:Sheet3!A1 is a 3-D reference, not a range of columns).
    std::optional<std::string_view> range_end(std::size_t colon, std::size_t& end) const {
        end = word_end(colon + 1);
        if (end == colon + 1 || next_is(end, '!') || next_is(end, '(') || next_is(end, '[')) return std::nullopt;
        return text_.substr(colon + 1, end - colon - 1);
    }

    // The range from pos_ to the ':' at `colon` and the word after it, when both ends are of `kind`:
    // written moved, or as #REF! when either end leaves the sheet. False, with nothing consumed,
    // when it is no such range.
    bool try_range(RangeKind kind, std::size_t colon) {
        std::size_t end = 0;
        const auto second_text = range_end(colon, end);
        if (!second_text) return false;
        const auto first = parse_range_end(text_.substr(pos_, colon - pos_), kind);
        const auto second = parse_range_end(*second_text, kind);
        if (!first || !second) return false;
        const auto a = shifted_end(*first, kind);
        const auto b = shifted_end(*second, kind);
        if (a && b) {
            append_end(*a, kind);
            out_ += ':';
            append_end(*b, kind);
        } else {
            append_lost();
        }
        pos_ = end;
        return true;
    }

    // The end moved in the coordinates its kind has; nothing when it leaves the sheet.
    std::optional<CellReference> shifted_end(const CellReference& at, RangeKind kind) const {
        CellReference moved = at;
        if (kind != RangeKind::rows) {
            const auto column = shifted(at.column, columns_, max_columns);
            if (!column) return std::nullopt;
            moved.column = *column;
        }
        if (kind != RangeKind::columns) {
            const auto row = shifted(at.row, rows_, max_rows);
            if (!row) return std::nullopt;
            moved.row = *row;
        }
        return moved;
    }

    void emit_cell(const CellReference& cell) {
        if (const auto moved = shifted_end(cell, RangeKind::cells))
            append_end(*moved, RangeKind::cells);
        else
            append_lost();
    }

    void append_lost() {
        out_ += "#REF!";
        lost_ = true;
    }

    void append_end(const CellReference& at, RangeKind kind) {
        if (kind != RangeKind::rows) append_column(out_, at.column);
        if (kind != RangeKind::columns) append_row(out_, at.row);
    }

    std::string_view text_;
    std::int64_t rows_;
    std::int64_t columns_;
    std::size_t pos_ = 0;
    std::string out_;
    bool lost_ = false;
};

}  // namespace

std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns) {
    bool lost = false;
    return translate_formula(formula, rows, columns, lost);
}

std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns, bool& lost) {
    lost = false;
    if (rows == 0 && columns == 0) return std::string(formula);
    Translator translator(formula, rows, columns);
    std::string out = translator.run();
    lost = translator.lost();
    return out;
}

}  // namespace sheetmerge::workbook
