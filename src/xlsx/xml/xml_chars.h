#pragma once

// The check that a part's text is XML 1.0 text in UTF-8, made once over the whole part right after
// it is inflated, before anything reads it: then every string decoded from it later (header texts,
// shared strings, rich-text runs, formula results, attribute values) is valid, and whatever is
// copied from it into a saved part keeps that part well-formed. Characters written as _xHHHH_
// escapes are not concerned: they are decoded after the check and written back escaped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml_syntax_error.h"

namespace sheetmerge::workbook::xml {

// Whether XML 1.0 allows the code point as a character: tab, LF, CR, U+0020-U+D7FF,
// U+E000-U+FFFD, U+10000-U+10FFFF.
inline bool is_xml_char(std::uint32_t c) {
    return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF) || c == 0x9 ||
           c == 0xA || c == 0xD;
}

// How first_character_fault splits a text.
struct CharacterChecking {
    unsigned threads = 1;         // at most; never more than usable_threads()
    std::size_t chunk_bytes = 0;  // chunks of about this size; 0: one pass, no chunks
};

// Chunks on all usable threads for a large text, one pass for a small one.
CharacterChecking character_checking_for(std::size_t size);

// The offset of the first character of `text`, in document order, that is not valid UTF-8 (the
// shortest form of a code point up to U+10FFFF that is no surrogate) or not a character XML 1.0
// allows (tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF); npos when there is none.
// The offset is that of the character's first byte (for bytes that form no character, the first
// byte that cannot be read on). Chunks are cut at character boundaries and checked on up to
// `checking.threads` threads; the result is the same for any chunking and thread count.
std::size_t first_character_fault(std::string_view text, const CharacterChecking& checking = {});

// What is wrong at a fault first_character_fault found, naming the byte or bytes: "byte 0xE9 does
// not start a valid UTF-8 character: byte 0x3C does not continue it", "character U+0001 is not
// allowed in XML".
std::string describe_character_fault(std::string_view text, std::size_t offset);

// Throws SyntaxError at the first fault, as first_character_fault finds it with
// character_checking_for(text.size()).
void check_characters(std::string_view text);

// The XML of a small part as a DOM parser is to read it, checked as check_characters does: a part
// in UTF-8 as it stands; one in UTF-16 (which XML requires to start with its byte order mark,
// FF FE or FE FF) transcoded into `transcoded`, without the mark, and that text returned. Throws
// Error "{subject} ({part_name}) is malformed: ..." (malformed_part) at the first fault: an unpaired
// surrogate or an odd last byte of UTF-16, a UTF-32 byte order mark, or what check_characters
// refuses, its line and column counted in the UTF-8 text.
std::string_view checked_part_text(std::string_view xml, std::string& transcoded, std::string_view subject,
                                   std::string_view part_name);

}  // namespace sheetmerge::workbook::xml
