/*
 * Exercises the pull scanner and the helpers built on it. A Scanner walks one document and gives a
 * token per call to next(), with byte offsets into that document; skip_element, read_root and
 * read_document_end advance the same scanner, so each test calls them in document order.
 * Attributes are split out of a start tag separately, by a cursor or by name, and namespace
 * prefixes are resolved from the declarations on a root token. Malformed input is expected to
 * surface as a SyntaxError that carries a message and an offset.
 */
#include "xml_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheetmerge::workbook::xml {
namespace {

// Each token as kind letter and its name or content: S<name>, /name, T<text>, C<cdata>, !<comment>, ?<target>.
std::vector<std::string> tokens_of(std::string_view document) {
    // The loop ends only at end_of_input; a SyntaxError from next() passes through to the caller,
    // which the rejection tests rely on.
    Scanner scanner(document);
    std::vector<std::string> out;
    for (;;) {
        const Token token = scanner.next();
        switch (token.kind) {
            case TokenKind::start_tag:
                out.push_back("S" + std::string(token.name) + (token.self_closing ? "/" : ""));
                break;
            case TokenKind::end_tag:
                out.push_back("/" + std::string(token.name));
                break;
            case TokenKind::text:
                out.push_back("T" + std::string(token.content));
                break;
            case TokenKind::cdata:
                out.push_back("C" + std::string(token.content));
                break;
            case TokenKind::comment:
                out.push_back("!" + std::string(token.content));
                break;
            case TokenKind::processing_instruction:
                out.push_back("?" + std::string(token.name));
                break;
            case TokenKind::end_of_input:
                return out;
        }
    }
}

TEST(XmlScanner, SplitsEveryKindOfToken) {
    // The '>' inside a='1>2' does not end the tag, and the text keeps its reference undecoded. The
    // CDATA section ends at the last "]]>" of "]]]]>", so two brackets stay in its content.
    const std::vector<std::string> expected = {"?xml",     "Sx:root", "Ta &amp; b", "!<not a tag>",
                                               "C<row>]]", "?pi",     "Sx:c/",      "/x:root"};
    EXPECT_EQ(tokens_of("<?xml version=\"1.0\"?><x:root a='1>2' b=\"'\">a &amp; b<!--<not a tag>-->"
                        "<![CDATA[<row>]]]]><?pi data?><x:c/></x:root >"),
              expected);
}

TEST(XmlScanner, TokenOffsetsCoverTheirBytes) {
    // The start tag covers bytes 0 to 9, the text 9 to 13 and the end tag 13 to 17: end is one
    // past the last byte, so each token begins where the previous one ended.
    const std::string_view document = "<a x=\"1\">text</a>";
    Scanner scanner(document);
    const Token start = scanner.next();
    EXPECT_EQ(document.substr(start.begin, start.end - start.begin), "<a x=\"1\">");
    // The attribute part keeps its leading space and stops before the '>'.
    EXPECT_EQ(start.attributes, " x=\"1\"");
    const Token text = scanner.next();
    EXPECT_EQ(document.substr(text.begin, text.end - text.begin), "text");
    const Token end = scanner.next();
    EXPECT_EQ(document.substr(end.begin, end.end - end.begin), "</a>");
    EXPECT_EQ(scanner.next().kind, TokenKind::end_of_input);
}

struct MalformedCase {
    const char* document;
    // Only a fragment of the message, so the rest of the wording can change without breaking the
    // case.
    const char* message_part;
};

class XmlScannerRejects : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(XmlScannerRejects, WithAReason) {
    try {
        tokens_of(GetParam().document);
        FAIL() << "accepted " << GetParam().document;
    } catch (const SyntaxError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
        // The offset may equal the size, because a fault can lie at the very end of the input.
        EXPECT_LE(error.offset(), std::string_view(GetParam().document).size());
    }
}

// Some cases sit right beside accepted input. "<!-->" is unterminated because the opening dashes
// cannot also close the comment, while "<!---->" is an empty comment. The a1 to a9 case repeats a3
// as the tenth attribute, so duplicates must still be found in a long list. "<?XmL x?>" shows that
// the target xml is reserved in any letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlScannerRejects,
    ::testing::Values(
        MalformedCase{"<a b=\"1>", "unterminated value"}, MalformedCase{"<a b='1\">", "unterminated value"},
        MalformedCase{"<a b=1>", "not quoted"}, MalformedCase{"<a b>", "has no value"},
        MalformedCase{"<a b=\"<\">", "'<' inside the value"}, MalformedCase{"<a b=\"&x;\">", "unknown entity"},
        MalformedCase{"<a b=\"1\"c=\"2\">", "unexpected character"},
        MalformedCase{"<a b=\"1\" b='2'>", "appears twice"},
        MalformedCase{"<a a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' a3=''>", "appears twice"},
        MalformedCase{"<a", "unterminated start tag"}, MalformedCase{"<a/ >", "'/' not followed"},
        MalformedCase{"<!-- open", "unterminated comment"}, MalformedCase{"<![CDATA[ open", "unterminated CDATA"},
        MalformedCase{"<?pi open", "unterminated processing instruction"},
        MalformedCase{"<!DOCTYPE x>", "document type declaration"}, MalformedCase{"<!ELEMENT>", "unexpected markup"},
        MalformedCase{"a < b", "starts no element"}, MalformedCase{"<1a/>", "starts no element"},
        MalformedCase{"</a", "unterminated end tag"}, MalformedCase{"</a b>", "unexpected character in end tag"},
        MalformedCase{"x &amp y", "starts no entity"}, MalformedCase{"&#0;", "does not allow"},
        MalformedCase{"&#xD800;", "does not allow"}, MalformedCase{"&#x110000;", "does not allow"},
        MalformedCase{"&#xZZ;", "malformed character reference"}, MalformedCase{"&#;", "without digits"},
        MalformedCase{"<", "ends inside markup"}, MalformedCase{"<!-- a -- b -->", "\"--\" inside a comment"},
        MalformedCase{"<!-- a --->", "\"--\" inside a comment"}, MalformedCase{"<!-->", "unterminated comment"},
        MalformedCase{"a ]]> b", "\"]]>\" in character data"}, MalformedCase{"<a#b/>", "unexpected character '#'"},
        MalformedCase{"<a b#c='1'/>", "has no value"}, MalformedCase{"</a#>", "unexpected character in end tag"},
        MalformedCase{"<?>", "unterminated processing instruction"}, MalformedCase{"<? pi?>", "without a target"},
        MalformedCase{"<?pi\"x\"?>", "not followed by white space"},
        MalformedCase{" <?xml version=\"1.0\"?>", "only at the start of the document"},
        MalformedCase{"<?xml version=\"1.0\"?><?XmL x?>", "only at the start of the document"}));

TEST(XmlScanner, AcceptsWhatXmlAllowsBesideThoseRules) {
    // Near misses of the rejected cases: a lone dash in a comment, a target that merely begins
    // with xml, a target with nothing after it, "]]" and "]>" apart in text, and a name outside
    // ASCII.
    const std::vector<std::string> expected = {"?xml",         "!",         "! - ", "?xml-stylesheet", "?pi",
                                               "Ta > b ]] ]>", "S\xC3\xA9/"};
    EXPECT_EQ(tokens_of("<?xml version=\"1.0\"?><!----><!-- - --><?xml-stylesheet href=\"x\"?><?pi?>a > b ]] ]>"
                        "<\xC3\xA9/>"),
              expected);
    // A declaration at offset 3 still counts as the start of the document when only the mark
    // stands before it.
    EXPECT_EQ(tokens_of("\xEF\xBB\xBF<?xml version=\"1.0\"?>").size(), 2u);  // the mark, as text, then the declaration
}

TEST(SkipElement, ReturnsTheEndOfTheMatchingEndTag) {
    // The "</a>" inside the comment and the one inside the CDATA section must not close the
    // element.
    const std::string_view document = "<a><b><b/></b><!--</a>--><![CDATA[</a>]]></a><next/>";
    Scanner scanner(document);
    const Token start = scanner.next();
    // The start tag has to be read already. Afterwards the scanner stands just past the matching
    // end tag, so the next token is the sibling.
    const ElementExtent extent = skip_element(scanner, start);
    EXPECT_EQ(document.substr(extent.content_end, extent.end - extent.content_end), "</a>");
    EXPECT_EQ(scanner.next().name, "next");
}

TEST(SkipElement, RejectsMismatchedAndUnclosedElements) {
    // The three faults are an inner element closed by the wrong tag, an outer one never closed,
    // and names that differ only in case.
    for (const std::string_view document : {"<a><b></a>", "<a><b></b>", "<a></A>"}) {
        Scanner scanner(document);
        const Token start = scanner.next();
        EXPECT_THROW(skip_element(scanner, start), SyntaxError) << document;
    }
}

TEST(SkipElement, RefusesNestingBeyondTheLimitWithoutRecursing) {
    std::string document;
    // Counting from 0 through max_nesting + 1 opens max_nesting + 2 elements. The document is
    // otherwise balanced, so depth is the sole reason to refuse it.
    for (std::size_t i = 0; i <= max_nesting + 1; ++i) document += "<a>";
    for (std::size_t i = 0; i <= max_nesting + 1; ++i) document += "</a>";
    Scanner scanner(document);
    const Token start = scanner.next();
    EXPECT_THROW(skip_element(scanner, start), SyntaxError);
}

TEST(AttributeCursor, ReadsBothQuoteStylesAndRawValues) {
    // Values come back raw: &amp; is not decoded, and a double quote may stand inside single
    // quotes. White space around '=' and between attributes, line ends included, is skipped.
    AttributeCursor cursor(" a=\"1\" b = 'x\"y' c='&amp;'\n d=\"\"");
    std::vector<std::pair<std::string, std::string>> seen;
    std::string_view name, value;
    while (cursor.next(name, value)) seen.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"b", "x\"y"}, {"c", "&amp;"}, {"d", ""}};
    EXPECT_EQ(seen, expected);
}

TEST(FindAttribute, MatchesTheWholeNameOnly) {
    std::string_view value;
    // Neither a longer name ending in r nor a prefixed x:r counts as r.
    EXPECT_FALSE(find_attribute(" rr=\"1\" x:r=\"2\"", "r", value));
    ASSERT_TRUE(find_attribute(" rr=\"1\" r=\"3\"", "r", value));
    EXPECT_EQ(value, "3");
}

// The scanner is gone once this returns. Callers pass string literals, so the document text that
// the token describes outlives it.
Token root_of(std::string_view document) {
    Scanner scanner(document);
    return read_root(scanner);
}

TEST(NamespacePrefixes, FollowsTheRootsDeclarations) {
    // The default namespace is a different one here, so an unprefixed row is not a match although
    // x:row is.
    const Token prefixed = root_of("<x:w xmlns:x=\"urn:main\" xmlns=\"urn:other\">");
    const NamespacePrefixes main(prefixed, {"urn:main", "urn:strict"});
    EXPECT_TRUE(main.matches("x:row", "row"));
    EXPECT_FALSE(main.matches("row", "row"));
    EXPECT_FALSE(main.matches("y:row", "row"));
    EXPECT_FALSE(main.matches("x:arow", "row"));

    // Two prefixes, the empty one and s, are bound to an accepted namespace, and both must match.
    const Token strict = root_of("<w xmlns=\"urn:strict\" xmlns:s=\"urn:strict\">");
    const NamespacePrefixes both(strict, {"urn:main", "urn:strict"});
    EXPECT_TRUE(both.matches("row", "row"));
    EXPECT_TRUE(both.matches("s:row", "row"));

    // With no declaration at all, unprefixed names are still accepted.
    const Token undeclared = root_of("<w>");
    EXPECT_TRUE(NamespacePrefixes(undeclared, {"urn:main"}).matches("row", "row"));
}

TEST(Document, AllowsOnlyMiscellanyAroundTheRoot) {
    // The root is self-closing, so no content has to be skipped between read_root and
    // read_document_end.
    Scanner good("<?xml version=\"1.0\"?>\n<!-- c --><r/>\n<?pi?> ");
    EXPECT_EQ(read_root(good).name, "r");
    EXPECT_NO_THROW(read_document_end(good));

    Scanner text_before("x<r/>");
    EXPECT_THROW(read_root(text_before), SyntaxError);
    Scanner empty("  ");
    EXPECT_THROW(read_root(empty), SyntaxError);
    Scanner text_after("<r/>x");
    read_root(text_after);
    EXPECT_THROW(read_document_end(text_after), SyntaxError);
    Scanner second_root("<r/><r/>");
    read_root(second_root);
    EXPECT_THROW(read_document_end(second_root), SyntaxError);
}

TEST(Document, ByteOrderMarks) {
    EXPECT_EQ(skip_byte_order_mark("\xEF\xBB\xBF<r/>"), 3u);
    EXPECT_EQ(skip_byte_order_mark("<r/>"), 0u);
    // FF FE is the UTF-16 little-endian mark; it is refused, not skipped.
    EXPECT_THROW(skip_byte_order_mark("\xFF\xFE<\0r\0"), SyntaxError);
}

TEST(DescribePosition, CountsLinesAndColumnsFromOne) {
    EXPECT_EQ(describe_position("ab\ncd", 0), "line 1, column 1");
    EXPECT_EQ(describe_position("ab\ncd", 4), "line 2, column 2");
    // An offset past the end is held to the size, 2, which gives column 3.
    EXPECT_EQ(describe_position("ab", 99), "line 1, column 3");
}

}  // namespace
}  // namespace sheetmerge::workbook::xml
