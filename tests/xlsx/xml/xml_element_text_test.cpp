/*
 * Checks that the text of an element comes out joined and decoded. Two helpers start a Scanner on
 * a literal, read its start tag and pass both to the function under test, which appends to a
 * string. The rich text helper also passes the namespace that element names must belong to.
 */
#include "xml_element_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sheetmerge::workbook::xml {
namespace {

std::string element_text(std::string_view document) {
    Scanner scanner(document);
    const Token start = scanner.next();
    std::string out;
    append_element_text(scanner, start, out);
    // The end tag must have been consumed as well, or the next token here would not be the end of
    // input.
    EXPECT_EQ(scanner.next().kind, TokenKind::end_of_input) << document;
    return out;
}

TEST(ElementText, JoinsTextAndCdataSkippingCommentsAndNestedElements) {
    EXPECT_EQ(element_text("<t>a<!--x-->b<![CDATA[<&>]]>c<?pi?><u>no</u>d</t>"), "ab<&>cd");
    EXPECT_EQ(element_text("<t/>"), "");
    // The escape is split between text and CDATA, so it becomes A only if unescaping waits until
    // the pieces are joined.
    EXPECT_EQ(element_text("<t>_x00<![CDATA[41_]]></t>"), "A");
    EXPECT_EQ(element_text("<t>&amp;x0041_ _x005F_</t>"), "&x0041_ _");
}

std::string rich_text(std::string_view document) {
    Scanner scanner(document);
    const Token start = scanner.next();
    const NamespacePrefixes main(start, {"urn:main"});
    std::string out;
    append_rich_text(scanner, start, main, out);
    return out;
}

TEST(RichText, ConcatenatesRunsAndLeavesOutPhoneticText) {
    EXPECT_EQ(rich_text("<si xmlns=\"urn:main\"><t>plain</t></si>"), "plain");
    EXPECT_EQ(rich_text("<si xmlns=\"urn:main\"><r><rPr><b/></rPr><t>bo</t></r><r><t xml:space=\"preserve\">ld "
                        "</t></r><rPh sb=\"0\" eb=\"1\"><t>ignored</t></rPh><phoneticPr fontId=\"1\"/></si>"),
              "bold ");
    // The bare t has no default namespace to place it in urn:main, so its text is left out.
    EXPECT_EQ(rich_text("<x:si xmlns:x=\"urn:main\"><x:r><x:t>a</x:t></x:r><t>other namespace</t></x:si>"), "a");
    EXPECT_EQ(rich_text("<si xmlns=\"urn:main\"/>"), "");
}

TEST(RichText, RejectsMismatchedTags) {
    EXPECT_THROW(rich_text("<si xmlns=\"urn:main\"><r><t>a</t></si>"), SyntaxError);
    EXPECT_THROW(rich_text("<si xmlns=\"urn:main\"><t>a</r></si>"), SyntaxError);
    EXPECT_THROW(rich_text("<si xmlns=\"urn:main\"><t>a</t>"), SyntaxError);
}

}  // namespace
}  // namespace sheetmerge::workbook::xml
