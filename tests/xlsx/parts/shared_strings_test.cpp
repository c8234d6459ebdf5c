/*
 * Feeds small shared string tables to the SharedStrings parser and compares the items it reads, or
 * the error it throws, with what is expected. Well-formed tables go through one parameterised test
 * that turns the parsed object into a plain vector of strings. Malformed ones go through a second
 * that looks at how the error message begins. A helper wraps item markup in a declaration and a
 * root element, while some cases spell out the whole document to vary the root.
 */
#include "shared_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"

namespace sheetmerge::workbook {
namespace {

constexpr const char* main_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Both counts say 9 whatever the items are, so a case with two items passes only if the size comes
// from the items read and not from these attributes.
std::string table(std::string_view items) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"") + main_namespace +
           "\" count=\"9\" uniqueCount=\"9\">" + std::string(items) + "</sst>";
}

std::vector<std::string> items_of(const SharedStrings& strings) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < strings.size(); ++i) out.emplace_back(strings.at(i));
    return out;
}

struct ItemCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    std::string xml;
    std::vector<std::string> items;
};

class SharedStringItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(SharedStringItems, ReadAsTheirText) {
    EXPECT_EQ(items_of(SharedStrings(GetParam().xml, "xl/sharedStrings.xml")), GetParam().items);
}

// Runs and repeated texts of one item are joined, but text under rPh is left out. Escapes are
// decoded in a single pass: in "_x005F_x0041_" the first seven characters give an underscore, and
// the "_x0041_" this forms stays as text instead of becoming "A". Raw "\r\n" and "\r" both read as
// "\n", whereas "_x000D_" yields a real carriage return.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedStringItems,
    ::testing::Values(
        ItemCase{"Plain", table("<si><t>alpha</t></si><si><t>beta</t></si>"), {"alpha", "beta"}},
        ItemCase{"EmptyItems", table("<si/><si><t/></si><si><t></t></si>"), {"", "", ""}},
        ItemCase{"WhiteSpaceOnly", table("<si><t xml:space=\"preserve\">  </t></si>"), {"  "}},
        ItemCase{"RichRunsWithoutPhonetics",
                 table("<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space=\"preserve\"> text</t></r>"
                       "<rPh sb=\"0\" eb=\"4\"><t>FURIGANA</t></rPh><phoneticPr fontId=\"0\"/></si>"),
                 {"Bold text"}},
        ItemCase{"References", table("<si><t>&lt;a&gt; &amp; &#x42;&#67;</t></si>"), {"<a> & BC"}},
        ItemCase{"Cdata", table("<si><t><![CDATA[<b>&amp;</b>]]></t></si>"), {"<b>&amp;</b>"}},
        ItemCase{"Escapes", table("<si><t>a_x000D_b _x005F_x0041_</t></si>"), {"a\rb _x0041_"}},
        ItemCase{"CommentsAndInstructions", table("<!--c--><si><!--c--><t>a<!--c-->b</t><?pi?></si>"), {"ab"}},
        ItemCase{"Prefixed",
                 "<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:si><x:t>p</x:t>"
                 "</x:si></x:sst>",
                 {"p"}},
        ItemCase{
            "Strict", "<sst xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><si><t>s</t></si></sst>", {"s"}},
        ItemCase{"ByteOrderMark", "\xEF\xBB\xBF" + table("<si><t>b</t></si>"), {"b"}},
        ItemCase{
            "Extension", table("<si><t>a</t></si><extLst><ext uri=\"x\"><si><t>no</t></si></ext></extLst>"), {"a"}},
        ItemCase{"LineEnds", table("<si><t>a\r\nb\rc</t></si>"), {"a\nb\nc"}},
        ItemCase{
            "UnderscoresThatAreNotEscapes", table("<si><t>_a_b_</t></si><si><t>x_xyz</t></si>"), {"_a_b_", "x_xyz"}},
        ItemCase{"SeveralTexts", table("<si><t>a</t><t>b</t></si>"), {"ab"}},
        ItemCase{"SpacedEndTags", table("<si><t>a</t ></si ><si><t>b</t>\n</si>"), {"a", "b"}},
        ItemCase{"OtherAttributes", table("<si><t xml:space='preserve' x=\"1\"> a</t></si>"), {" a"}},
        ItemCase{"UnprefixedTOfAnotherNamespace",
                 "<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns=\"urn:other\">"
                 "<x:si><t>no</t><x:t>yes</x:t></x:si></x:sst>",
                 {"yes"}},
        ItemCase{"SelfClosingTable", std::string("<sst xmlns=\"") + main_namespace + "\"/>", {}}),
    [](const ::testing::TestParamInfo<ItemCase>& case_info) { return std::string(case_info.param.name); });

class MalformedSharedStrings : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedSharedStrings, NameThePart) {
    try {
        SharedStrings(GetParam(), "xl/sharedStrings.xml");
        FAIL() << "accepted " << GetParam();
    } catch (const Error& error) {
        // Searching backwards from position 0 can match only at the start, so the message has to
        // begin with this prefix; the reason after it is free.
        EXPECT_EQ(std::string(error.what()).rfind("shared string table (xl/sharedStrings.xml) is malformed: ", 0), 0u)
            << error.what();
    }
}

// Besides unbalanced tags, the cases cover an undeclared entity, a bare ampersand, a second root,
// a wrong root, empty input, "]]>" in text and "--" inside a comment.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedSharedStrings,
                         ::testing::Values(table("<si><t>a</si>"), table("<si><t>a</t>"),
                                           table("<si><t>&nbsp;</t></si>"), table("<si><t>a & b</t></si>"),
                                           table("<si><t>a</t></si><!-- open"),
                                           std::string("<sst xmlns=\"") + main_namespace + "\"><si><t>a</t></si>",
                                           std::string("<worksheet xmlns=\"") + main_namespace + "\"/>", "",
                                           table("") + "<sst/>", table("<si><t a=\"1>x</t></si>"),
                                           table("<si><t>a</t></six>"), table("<si><t>a</t></si"),
                                           table("<si><t>a]]>b</t></si>"), table("<si><t>a</t><!-- a--b --></si>")));

}  // namespace
}  // namespace sheetmerge::workbook
