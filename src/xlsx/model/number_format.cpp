/*
 * Tells whether a number format shows a date, a time of day or an elapsed time, and picks a format
 * code that suits a given date-time value. Custom codes take two passes: the first cuts the text
 * into runs of date and time letters, skipping literals and bracketed sections, and the second
 * classifies each run by its neighbours, because 'm' can mean month or minute. Built-in ids carry
 * no text to scan, so they go through a fixed table instead.
 */
#include "number_format.h"

#include <algorithm>
#include <vector>

#include "serial_date.h"

namespace sheetmerge::workbook {
namespace {

// Tests only whether `text` starts with the word; what follows is ignored. `lower_word` must
// already be lower case, since only `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() < lower_word.size()) return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// [h], [mm], [ss] and the like: one of h, m, s repeated, any case.
bool is_elapsed_time_section(std::string_view content) {
    if (content.empty()) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter.
    const char first = static_cast<char>(content.front() | 0x20);
    if (first != 'h' && first != 'm' && first != 's') return false;
    return std::all_of(content.begin(), content.end(), [first](char c) { return (c | 0x20) == first; });
}

bool is_date_time_letter(char lower) {
    return lower == 'y' || lower == 'm' || lower == 'd' || lower == 'h' || lower == 's';
}

// One run of a repeated date or time letter (lower case) and its length.
struct Token {
    char letter;
    std::size_t length;
};

// The date and time tokens of a code, in order; `elapsed` is set when a section is an elapsed time.
// AM/PM and A/P are no tokens ('e', the exponent of scientific formats and an era year, is none either).
std::vector<Token> tokens_of(std::string_view code, bool& elapsed) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            // An unclosed quote ends the scan, but the tokens found so far are kept.
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // The character after these is a literal, a width or a fill, so a 'd' or 'm' there
            // must not count.
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            // Other sections, such as colours and conditions, are skipped whole, so the 'd' of
            // [Red] gives no token.
            if (is_elapsed_time_section(code.substr(i + 1, close - i - 1))) elapsed = true;
            i = close;
        } else if ((c == 'G' || c == 'g') && equals_ignoring_case(code.substr(i), "general")) {
            // One less than the word's length, as the loop adds the last step; the same holds for
            // the skips below.
            i += 6;
        } else if ((c == 'A' || c == 'a') && equals_ignoring_case(code.substr(i), "am/pm")) {
            i += 4;
        } else if ((c == 'A' || c == 'a') && equals_ignoring_case(code.substr(i), "a/p")) {
            i += 2;
        } else if (const char lower = static_cast<char>(c | 0x20); is_date_time_letter(lower)) {
            std::size_t length = 1;
            while (i + length < code.size() && static_cast<char>(code[i + length] | 0x20) == lower) ++length;
            tokens.push_back({lower, length});
            i += length - 1;
        }
    }
    return tokens;
}

}  // namespace

ShownParts shown_parts(std::string_view code) {
    ShownParts parts;
    // This call also fills `parts.elapsed`.
    const std::vector<Token> tokens = tokens_of(code, parts.elapsed);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        bool is_time = token.letter == 'h' || token.letter == 's';
        // One or two m's are minutes right after an 'h' token or right before an 's' token,
        // otherwise a month. In "yyyy-mm-dd hh:mm" the first "mm" follows 'y' and counts as date,
        // the second follows 'h' and counts as time. Three or more are always date.
        if (token.letter == 'm' && token.length <= 2)
            is_time = (i > 0 && tokens[i - 1].letter == 'h') || (i + 1 < tokens.size() && tokens[i + 1].letter == 's');
        (is_time ? parts.time : parts.date) = true;
    }
    return parts;
}

// Ids outside these groups return with no part set.
ShownParts builtin_shown_parts(std::uint32_t id) {
    ShownParts parts;
    if ((id >= 18 && id <= 21) || id == 32 || id == 33 || id == 45 || id == 47) {
        parts.time = true;
    } else if (id == 46) {
        parts.time = true;
        parts.elapsed = true;
    } else if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58)) {
        parts.date = true;
    } else if (id == 22) {
        parts.date = true;
        parts.time = true;
    }
    return parts;
}

std::string_view format_code_showing(const DateTime& value) {
    const bool fraction = value.micros_of_day() % 1'000'000 != 0;
    // Tested before the midnight check, so a value that counts as a time of day gets a time code
    // even at 00:00:00.
    if (is_time_of_day(value)) return fraction ? "hh:mm:ss.000" : "hh:mm:ss";
    if (value.micros_of_day() == 0) return "yyyy-mm-dd";
    return fraction ? "yyyy-mm-dd hh:mm:ss.000" : "yyyy-mm-dd hh:mm:ss";
}

}  // namespace sheetmerge::workbook
