// The character check of a part's text: which byte sequences are refused and how the fault is
// worded, the boundaries of what is valid, and chunked checking giving the one-pass result.
#include "xml_chars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace sheetmerge::workbook::xml {
namespace {

// What first_character_fault returns when the text has no fault.
constexpr std::size_t npos = std::string_view::npos;

struct BadText {
    const char* name;
    // A std::string and not a char pointer, so that the Nul case can hold a zero byte; its length
    // has to be given explicitly there.
    std::string bytes;  // placed after "<t>ab" and before "</t>"
    const char* what;
};

class BadTexts : public ::testing::TestWithParam<BadText> {};

// Each case is checked by three routes that must agree: the offset found, the wording for that
// offset, and the exception that carries both.
TEST_P(BadTexts, AreRefusedAtTheirFirstByte) {
    // "<t>ab" is five bytes long, so the fault is at offset 5 in every case, also where a later
    // byte shows it. The "<" of the end tag matters too: it is the byte 0x3C that the cases cut
    // short name as not continuing the character.
    const std::string text = "<t>ab" + GetParam().bytes + "</t>";
    EXPECT_EQ(first_character_fault(text), 5u);
    EXPECT_EQ(describe_character_fault(text, 5), GetParam().what);
    try {
        check_characters(text);
        FAIL() << "accepted";
    } catch (const SyntaxError& error) {
        EXPECT_EQ(error.offset(), 5u);
        EXPECT_STREQ(error.what(), GetParam().what);
    }
}

// The code points in the messages come from the payload bits of the bytes. 0xE0 0x80 0xAF carries
// 0, 0 and 0x2F, which is U+002F and would fit in one byte, hence overlong. 0xED 0xA0 0x80 gives
// 0xD000 + 0x800 = U+D800. 0xF4 0x90 0x80 0x80 gives 0x100000 + 0x10000 = U+110000, one past the
// last character.
INSTANTIATE_TEST_SUITE_P(
    Utf8AndXml, BadTexts,
    ::testing::Values(
        BadText{"LoneContinuation", "\x80",
                "byte 0x80 does not start a valid UTF-8 character: it is a continuation byte, which only follows a "
                "lead byte"},
        BadText{"OverlongNul", std::string("\xC0\x80"),
                "bytes 0xC0 0x80 are an overlong form of U+0000, which UTF-8 does not allow (only the shortest form "
                "is valid)"},
        BadText{"OverlongSlashInThreeBytes", "\xE0\x80\xAF",
                "bytes 0xE0 0x80 0xAF are an overlong form of U+002F, which UTF-8 does not allow (only the shortest "
                "form is valid)"},
        BadText{"OverlongEuroInFourBytes", "\xF0\x82\x82\xAC",
                "bytes 0xF0 0x82 0x82 0xAC are an overlong form of U+20AC, which UTF-8 does not allow (only the "
                "shortest form is valid)"},
        BadText{"C1BeforeText", "\xC1x",
                "byte 0xC1 does not start a valid UTF-8 character: byte 0x78 does not continue it"},
        BadText{"EncodedSurrogate", "\xED\xA0\x80",
                "bytes 0xED 0xA0 0x80 encode the surrogate U+D800, which is not a character"},
        BadText{"EncodedLowSurrogate", "\xED\xBF\xBF",
                "bytes 0xED 0xBF 0xBF encode the surrogate U+DFFF, which is not a character"},
        BadText{"BeyondU10FFFF", "\xF4\x90\x80\x80",
                "bytes 0xF4 0x90 0x80 0x80 encode U+110000, beyond U+10FFFF, the last Unicode character"},
        BadText{"LeadBeyondU10FFFF", "\xF5\x80\x80\x80",
                "byte 0xF5 does not start a valid UTF-8 character: no UTF-8 character starts with it"},
        BadText{"CutShortBeforeMarkup", "\xE2\x82",
                "byte 0xE2 does not start a valid UTF-8 character: byte 0x3C does not continue it"},
        BadText{"FourByteCutShort", "\xF0\x9F\x93",
                "byte 0xF0 does not start a valid UTF-8 character: byte 0x3C does not continue it"},
        BadText{"ByteFF", "\xFF",
                "byte 0xFF does not start a valid UTF-8 character: no UTF-8 character starts with it"},
        BadText{"ByteFE", "\xFE",
                "byte 0xFE does not start a valid UTF-8 character: no UTF-8 character starts with it"},
        BadText{"Nul", std::string(1, '\0'), "character U+0000 is not allowed in XML"},
        BadText{"Control", "\x01", "character U+0001 is not allowed in XML"},
        BadText{"Escape", "\x1B", "character U+001B is not allowed in XML"},
        BadText{"UFFFE", "\xEF\xBF\xBE", "character U+FFFE is not allowed in XML"},
        BadText{"UFFFF", "\xEF\xBF\xBF", "character U+FFFF is not allowed in XML"}),
    [](const ::testing::TestParamInfo<BadText>& case_info) { return std::string(case_info.param.name); });

TEST(CharacterCheck, ALatin1ByteIsNamedWithWhatFollowsIt) {
    const std::string text = "<t>caf\xE9</t>";
    EXPECT_EQ(first_character_fault(text), 6u);
    EXPECT_EQ(describe_character_fault(text, 6),
              "byte 0xE9 does not start a valid UTF-8 character: byte 0x3C does not continue it");
    // With nothing after the lead byte there is no next byte to name, so the wording changes to
    // say that the text ends.
    const std::string at_end = "caf\xE9";
    EXPECT_EQ(describe_character_fault(at_end, 3),
              "byte 0xE9 does not start a valid UTF-8 character: the text ends inside it");
}

TEST(CharacterCheck, ValidTextAndTheBoundariesOfWhatIsAllowed) {
    // The multi-byte lines hold the lowest and highest character of each length, and those next to
    // what is forbidden: U+D7FF and U+E000 on either side of the surrogates, and U+FFFD just below
    // U+FFFE. The last line shows that the check looks at bytes and does not resolve escapes.
    const std::vector<std::string> valid = {
        "",
        "plain ASCII, with \t tab, \n line feed, \r carriage return and \x7F",
        "\xC2\x80 \xC3\xA9 \xDF\xBF",                                        // U+0080, U+00E9, U+07FF
        "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD",  // U+0800, U+20AC, U+D7FF, U+E000, U+FFFD
        "\xF0\x90\x80\x80 \xF0\x9F\x93\x88 \xF4\x8F\xBF\xBF",                // U+10000, U+1F4C8, U+10FFFF
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>",                           // a byte order mark
        "_x0001_ and &#1; are escapes, not characters",
    };
    for (const std::string& text : valid) {
        EXPECT_EQ(first_character_fault(text), npos) << text;
        EXPECT_NO_THROW(check_characters(text)) << text;
    }
}

TEST(CharacterCheck, TheFirstOfSeveralFaultsIsReported) {
    // Sixteen letters come first, so the fault is at offset 16. The two lines swap a forbidden
    // control character with a broken byte, so neither kind of fault may be looked for ahead of
    // the other.
    EXPECT_EQ(first_character_fault("abcdefghijklmnop\x01qrs\xFFtuv"), 16u);
    EXPECT_EQ(first_character_fault("abcdefghijklmnop\xFFqrs\x01tuv"), 16u);
    EXPECT_EQ(first_character_fault("\x80"), 0u);
}

// Chunks are cut at nominal offsets and moved to a character boundary: faults at, just before and
// just after each cut, and valid or broken multi-byte characters across it, give what one pass
// gives, for any chunk size and thread count.
TEST(CharacterCheck, ChunksGiveTheOnePassResultAroundEveryCut) {
    // The first four snippets are valid and the other eleven are not; the count at the end of the
    // test depends on this split, so a new snippet changes it.
    const std::vector<std::string> snippets = {
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x93\x88",
        "\xF4\x8F\xBF\xBF",
        "\xE2\x82",
        "\xF0\x9F\x93",
        "\x80",
        "\x80\x80\x80\x80",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\xEF\xBF\xBE",
        std::string(1, 0),
        "\xFF",
        "\xC3\xA9\xC3",
        "\xF0\x9F\x93\x88\x80",
    };
    const std::string filler(48, 'a');
    int faults_seen = 0;
    for (const std::string& snippet : snippets) {
        // Moving the snippet by one byte at a time takes it across the nominal cuts; with chunks
        // of 13 bytes the cuts at 13 and 26 are both met. The filler is split and not shortened,
        // so for one snippet the text keeps its length.
        for (std::size_t at = 0; at <= 24; ++at) {
            // A valid three-byte character in front shifts everything against the cuts once more.
            const std::string text =
                filler.substr(0, at) + snippet + "\xE2\x82\xAC" + filler.substr(at) + "\xC3\xA9" + filler;
            const std::size_t expected = first_character_fault(text);
            // Adds 1 for a text with a fault and 0 for one without.
            faults_seen += expected != npos;
            // Sizes 1 and 3 are smaller than a four-byte character, so more than one nominal cut
            // can fall inside the same character.
            for (const std::size_t chunk : {1u, 3u, 5u, 8u, 13u})
                EXPECT_EQ(first_character_fault(text, CharacterChecking{1, chunk}), expected)
                    << "snippet at " << at << ", chunks of " << chunk;
            // On threads, chunks after a faulty one are left out: the same result (kept short, as
            // every call starts its threads).
            if (at <= 12) {
                EXPECT_EQ(first_character_fault(text, CharacterChecking{4, 5}), expected) << "snippet at " << at;
            }
        }
    }
    // Eleven faulty snippets at 25 positions make 275. Without this the comparisons above would
    // also hold if no fault were ever found.
    EXPECT_EQ(faults_seen, 11 * 25);  // the four valid snippets fault nowhere, the others once each
}

TEST(CharacterCheck, ChunksReportTheFirstOfFaultsInSeveralChunks) {
    // Chunks of 256 bytes cut this into 16. The faults at 1000, 2000 and 3000 lie in the chunks
    // with index 3, 7 and 11, so on several threads a later one may be found first, and 1000 must
    // still be the result.
    std::string text(4096, 'x');
    text[3000] = '\x01';
    text[1000] = '\xFF';
    text[2000] = '\x80';
    for (const unsigned threads : {1u, 2u, 8u})
        EXPECT_EQ(first_character_fault(text, CharacterChecking{threads, 256}), 1000u) << threads << " threads";
}

// ---------------------------------------------------------------------------------------------
// Small parts: UTF-8 as it stands, UTF-16 transcoded, both checked.

std::string utf16(std::u16string_view units, bool big_endian) {
    // The byte order mark comes first and is U+FEFF in the chosen byte order.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        // The braces build a string of exactly two bytes, so a zero high byte is kept: U+00E9
        // becomes 0xE9 0x00 in little-endian order.
        out += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return out;
}

TEST(CheckedPartText, Utf8StandsAndUtf16IsTranscoded) {
    std::string transcoded;
    const std::string utf8 = "<a>\xC3\xA9</a>";
    // Comparing the addresses shows that UTF-8 text is not copied: the result is a view into the
    // input, which must therefore outlive it.
    EXPECT_EQ(checked_part_text(utf8, transcoded, "part", "p.xml").data(), utf8.data());
    // The UTF-16 input is a temporary that is gone before the result is compared, so the view has
    // to point into transcoded, which both rounds reuse. U+1F4C8 takes two code units, 0xD83D and
    // 0xDCC8, which must be joined into one four-byte character.
    for (const bool big_endian : {false, true}) {
        const std::string_view text =
            checked_part_text(utf16(u"<a>\u00E9\U0001F4C8</a>", big_endian), transcoded, "part", "p.xml");
        EXPECT_EQ(text, "<a>\xC3\xA9\xF0\x9F\x93\x88</a>") << big_endian;
    }
}

TEST(CheckedPartText, FaultsNameThePartAndThePlaceInTheText) {
    std::string transcoded;
    // Runs the check and returns the error's message, so that each expectation below compares the
    // whole wording with its line and column.
    const auto fault = [&](const std::string& xml) {
        return testing::error_of([&] { checked_part_text(xml, transcoded, "styles", "xl/styles.xml"); });
    };
    EXPECT_EQ(fault("<a>\n<b x=\"caf\xE9\"/></a>"),
              "styles (xl/styles.xml) is malformed: byte 0xE9 does not start a valid UTF-8 character: byte 0x22 does "
              "not continue it at line 2, column 10");
    EXPECT_EQ(fault(utf16(u"<a>\n\u0001</a>", false)),
              "styles (xl/styles.xml) is malformed: character U+0001 is not allowed in XML at line 2, column 1");
    // Columns count bytes of the transcoded text: U+00E9 is one code unit but two bytes in UTF-8,
    // so the lone surrogate after it is at column 3.
    EXPECT_EQ(fault(utf16(u"<a>\n\u00E9\xD800</a>", true)),
              "styles (xl/styles.xml) is malformed: the UTF-16 code unit 0xD800 is a surrogate without its pair at "
              "line 2, column 3");
    EXPECT_EQ(fault(utf16(u"<a>\xDC00", false)),
              "styles (xl/styles.xml) is malformed: the UTF-16 code unit 0xDC00 is a surrogate without its pair at "
              "line 1, column 4");
    // The added byte is half a code unit. The four characters before it are complete, so the fault
    // is at column 5.
    EXPECT_EQ(fault(utf16(u"<a/>", false) + "x"),
              "styles (xl/styles.xml) is malformed: the part ends inside a UTF-16 code unit at line 1, column 5");
    // The first two bytes are also the UTF-16 little-endian mark, so the two zero bytes after them
    // have to be looked at before the part is taken for UTF-16. The length 8 is given because a
    // plain literal would end at the first zero byte.
    EXPECT_EQ(fault(std::string("\xFF\xFE\0\0<\0\0\0", 8)),
              "styles (xl/styles.xml) is malformed: the part is encoded in UTF-32, which a package may not use at "
              "line 1, column 1");
}

}  // namespace
}  // namespace sheetmerge::workbook::xml
