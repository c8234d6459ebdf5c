/*
 * Checks both directions of text conversion. Reading takes two steps in a fixed order:
 * append_character_data resolves XML references and line ends, then unescape_in_place turns
 * _xHHHH_ escapes into characters. Writing does the reverse in one call, and a round trip ties the
 * two together. Attribute values and the need for xml:space are covered separately.
 */
#include "xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sheetmerge::workbook::xml {
namespace {

struct DecodeCase {
    const char* raw;
    const char* decoded;
};

class CharacterData : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CharacterData, DecodesReferencesAndLineEnds) {
    // The text already in the string must survive, since the function appends.
    std::string out = "kept:";
    append_character_data(GetParam().raw, out);
    EXPECT_EQ(out, std::string("kept:") + GetParam().decoded);
}

// A raw CR or CR LF becomes LF, but a CR written as &#13; is kept. Decoding makes a single pass,
// so &amp;lt; yields &lt; and not '<'.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharacterData,
    ::testing::Values(DecodeCase{"plain", "plain"}, DecodeCase{"", ""},
                      DecodeCase{"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"}, DecodeCase{"&#65;&#x42;&#x63;", "ABc"},
                      DecodeCase{"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      DecodeCase{"a\r\nb\rc\n", "a\nb\nc\n"}, DecodeCase{"&#13;&#10;", "\r\n"},
                      DecodeCase{"&amp;lt;", "&lt;"}));

TEST(CharacterData, RejectsBadReferences) {
    std::string out;
    // 1114112 is 0x110000, one past the last Unicode code point.
    for (const char* raw : {"&", "a & b", "&nbsp;", "&#xFFFE;", "&#1114112;", "&#x;", "&#12a;"})
        EXPECT_THROW(append_character_data(raw, out), SyntaxError) << raw;
    std::string reason;
    // The result is the offset of the offending '&', here 9; the valid &amp; at 3 is passed over.
    EXPECT_EQ(find_bad_reference("ok &amp; &bad;", reason), 9u);
    EXPECT_EQ(find_bad_reference("ok &amp; &#9;", reason), std::string_view::npos);
}

class Unescape : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Unescape, DecodesSpreadsheetEscapes) {
    std::string text = std::string("keep_x0041_:") + GetParam().raw;
    // "keep_x0041_:" is 12 bytes long, so the escape in it lies before the starting position and
    // must stay as it is.
    unescape_in_place(text, 12);
    EXPECT_EQ(text, std::string("keep_x0041_:") + GetParam().decoded);
}

// _x005F_ decodes to '_' and reading goes on after it, so that underscore cannot open a new escape
// with "x0041_". A surrogate pair joins into one character, while a lone surrogate stays literal.
INSTANTIATE_TEST_SUITE_P(Cases, Unescape,
                         ::testing::Values(DecodeCase{"a_x000D_b", "a\rb"}, DecodeCase{"_x000d_", "\r"},
                                           DecodeCase{"_x005F_x0041_", "_x0041_"}, DecodeCase{"_x0041__x0042_", "AB"},
                                           DecodeCase{"_x00E9_", "\xC3\xA9"},
                                           DecodeCase{"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
                                           DecodeCase{"_xD83D_", "_xD83D_"}, DecodeCase{"_x12_", "_x12_"},
                                           DecodeCase{"_x00G1_", "_x00G1_"}, DecodeCase{"__x0041_", "_A"},
                                           DecodeCase{"_x0041", "_x0041"}, DecodeCase{"x_", "x_"}));

TEST(EscapedText, EscapesWhatXmlCannotHoldAndProtectsLiteralEscapes) {
    const auto escaped = [](std::string_view text) {
        std::string out;
        append_escaped_text(text, out);
        return out;
    };
    EXPECT_EQ(escaped("a<b>&c"), "a&lt;b&gt;&amp;c");
    // A raw CR would be read back as LF, so it is escaped; tab and LF can stand as they are.
    EXPECT_EQ(escaped("tab\tlf\ncr\r"), "tab\tlf\ncr_x000D_");
    EXPECT_EQ(escaped(std::string("\x01\x1F", 2)), "_x0001__x001F_");
    EXPECT_EQ(escaped(std::string("nul\0", 4)), "nul_x0000_");
    EXPECT_EQ(escaped("_x0041_"), "_x005F_x0041_");
    // The escape for byte 01 begins with '_', which would complete "_x0041_", so the first
    // underscore is escaped too.
    EXPECT_EQ(escaped("_x0041\x01"), "_x005F_x0041_x0001_");
    EXPECT_EQ(escaped("_x00zz_ _x_"), "_x00zz_ _x_");
    EXPECT_EQ(escaped("\xEF\xBF\xBE"), "_xFFFE_");
    EXPECT_EQ(escaped("\xC3\xA9"), "\xC3\xA9");
}

// What the writer puts out must read back as the same text.
TEST(EscapedText, RoundTripsThroughTheReader) {
    // The strings with an explicit length hold bytes such as NUL that would otherwise cut them
    // short.
    const std::string texts[] = {
        "plain", " lead", "trail ", "a\r\nb", "\r", std::string("ctl\x01\x02", 5), "_x000D_", "_x005F_", "__x0041__",
        "<&>\"'", "\xF0\x9F\x98\x80", std::string(1, '\0'), "_x", "\xEF\xBF\xBF",
        // _xHHHH closed by the '_' of the next character's own escape
        std::string("_x0041\x07", 7), std::string("_x005F\0\0", 8), "_x0041\r\n", "_x0041\xEF\xBF\xBE", "_x004\x01"};
    for (const std::string& text : texts) {
        std::string escaped;
        append_escaped_text(text, escaped);
        std::string decoded;
        append_character_data(escaped, decoded);
        // This must follow the XML decoding, the reverse of how the writer nests the two.
        unescape_in_place(decoded, 0);
        EXPECT_EQ(decoded, text) << escaped;
    }
}

TEST(EscapedAttribute, QuotesAndWhiteSpaceSurvive) {
    std::string out;
    // XML readers turn raw tabs and line ends in attribute values into spaces, so they are written
    // as character references.
    append_escaped_attribute("a\"b<&>\t\n\r", out);
    EXPECT_EQ(out, "a&quot;b&lt;&amp;&gt;&#9;&#10;&#13;");
}

TEST(SpacePreserve, NeededForWhiteSpaceAXmlReaderCouldLose) {
    EXPECT_FALSE(needs_space_preserve(""));
    EXPECT_FALSE(needs_space_preserve("a b"));
    EXPECT_TRUE(needs_space_preserve(" a"));
    EXPECT_TRUE(needs_space_preserve("a "));
    EXPECT_TRUE(needs_space_preserve(" "));
    EXPECT_TRUE(needs_space_preserve("a\nb"));
    // A single inner space is fine, but two in a row need the attribute.
    EXPECT_TRUE(needs_space_preserve("a  b"));
}

}  // namespace
}  // namespace sheetmerge::workbook::xml
