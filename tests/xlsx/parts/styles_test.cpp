/*
 * Puts stylesheets through Styles and checks which cell formats count as dates, and which formats
 * it adds when a cell needs a highlight, a date-time or a plain number. A request takes the index
 * of a cell format and returns the index to use instead: the same one if it already fits,
 * otherwise that of a clone, which later requests share. The tests then serialize the object and
 * parse the output again to inspect fills, formats and counts. The last tests freeze changes on
 * one thread and check that a refused request leaves no trace.
 */
#include "styles.h"

#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "serial_date.h"

namespace sheetmerge::workbook {
namespace {

// A date-time with a time of day, which needs a date-and-time format.
const DateTime stamp = DateTime::from_parts(2024, 5, 6, 7, 8, 9);

constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* strict_ns = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// A stylesheet around `body`, in the transitional namespace unless told otherwise.
std::string stylesheet(const std::string& body, const std::string& ns = main_ns) {
    // UnchangedStylesheetKeepsItsContent takes the line break after this declaration out of its
    // expected text, so the two must change together.
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           "\n<styleSheet xmlns=\"" +
           ns + "\">" + body + "</styleSheet>";
}

// This string and the next two are joined into formats_stylesheet when the program starts. Objects
// in one file are initialised in the order they are defined, so these must stay above it.
const std::string fonts = R"(<fonts count="2"><font><sz val="11"/></font><font><b/><sz val="11"/></font></fonts>)";
// Holds just the two fills the format reserves, "none" and "gray125", so a fill added to a
// stylesheet built from this gets index 2.
const std::string fills = R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
                          R"(<fill><patternFill patternType="gray125"/></fill></fills>)";
const std::string borders = R"(<borders count="2"><border/><border><left style="thin"/></border></borders>)";

// A parsed view of what serialize() wrote, for checking it the way a reader would see it.
struct Parsed {
    // parse_declaration keeps the XML declaration as a node of its own, so the root is fetched
    // with document_element(), which skips nodes that are not elements.
    explicit Parsed(const std::string& xml) {
        const auto result = document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_declaration);
        // An ASSERT macro returns from the function and cannot be used in a constructor, so a
        // parse failure is recorded here and the test goes on with an empty root.
        EXPECT_TRUE(result) << result.description() << "\n" << xml;
        root = document.document_element();
    }
    // Names are compared as written, prefix included, because pugixml does not resolve namespaces.
    // A missing section gives an empty vector, since a null node has no children.
    std::vector<pugi::xml_node> items(const char* section, const char* item) const {
        std::vector<pugi::xml_node> found;
        for (pugi::xml_node node : root.child(section).children(item)) found.push_back(node);
        return found;
    }
    // Owns the whole tree. The root and the nodes returned by items() are only handles into it, so
    // they must not be used after the Parsed object is gone.
    pugi::xml_document document;
    pugi::xml_node root;
};

struct DateCodeCase {
    const char* code;
    bool date;
};

class DateFormatCode : public ::testing::TestWithParam<DateCodeCase> {};

TEST_P(DateFormatCode, TellsDatesFromNumbers) {
    EXPECT_EQ(is_date_format_code(GetParam().code), GetParam().date) << GetParam().code;
}

// Letters count in either case, after a bracketed locale or colour, and next to quoted or escaped
// text. In "General;d" the date letter stands in the second section, so looking at the first
// section alone would not do.
INSTANTIATE_TEST_SUITE_P(Dates, DateFormatCode,
                         ::testing::Values(DateCodeCase{"yyyy-mm-dd", true}, DateCodeCase{"d/m/yy h:mm", true},
                                           DateCodeCase{"mm:ss.0", true},
                                           DateCodeCase{"[$-F800]dddd, mmmm dd, yyyy", true},
                                           DateCodeCase{"[$-409]h:mm AM/PM", true}, DateCodeCase{"DD.MM.YYYY", true},
                                           DateCodeCase{"hh\"h\"mm", true}, DateCodeCase{"[Blue]yyyy", true},
                                           DateCodeCase{"\"Date: \"yyyy-mm-dd", true},
                                           DateCodeCase{"yyyy\\-mm\\-dd", true}, DateCodeCase{"ss", true},
                                           DateCodeCase{"General;d", true}, DateCodeCase{"[$-411]ge.m.d", true}));

// Date letters do not count when they are quoted, escaped with a backslash, or follow "_" or "*",
// which take the next character as a width or a fill. An unterminated quote or bracket swallows
// the rest of the code, and a trailing backslash has nothing after it to skip, so reading must
// stop at the end of the string.
INSTANTIATE_TEST_SUITE_P(
    NotDates, DateFormatCode,
    ::testing::Values(DateCodeCase{"General", false}, DateCodeCase{"general", false}, DateCodeCase{"0.00", false},
                      DateCodeCase{"#,##0", false}, DateCodeCase{"\"m\"0", false}, DateCodeCase{"[Red]0.00", false},
                      DateCodeCase{"0\"d\"", false}, DateCodeCase{"0.00E+00", false}, DateCodeCase{"##0.0e-0", false},
                      DateCodeCase{"\\d0", false}, DateCodeCase{"0_s", false}, DateCodeCase{"*s0", false},
                      DateCodeCase{"[$-409]#,##0.00", false}, DateCodeCase{"[>=100]0;[Magenta]0", false},
                      DateCodeCase{"@", false}, DateCodeCase{"", false}, DateCodeCase{"\"unterminated d", false},
                      DateCodeCase{"[unterminated d", false}, DateCodeCase{"0\\", false},
                      // Elapsed time: a duration, read as a number.
                      DateCodeCase{"[h]:mm", false}, DateCodeCase{"[h]:mm:ss", false}, DateCodeCase{"[mm]:ss", false},
                      DateCodeCase{"[s]", false}, DateCodeCase{"[HH]:MM", false}, DateCodeCase{"[Red][h]:mm", false}));

// The scan runs on to 199 so that the gaps, such as 23 to 26 and 37 to 44, and all ids from 59 up
// are shown to be no dates by their id alone.
TEST(BuiltinDateFormat, IdsOfTheBuiltInDateAndTimeFormats) {
    for (std::uint32_t id = 0; id < 200; ++id) {
        const bool expected =
            (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
        EXPECT_EQ(is_builtin_date_format(id), expected) << id;
    }
}

TEST(StylesIsDate, ByBuiltInIdAndByCustomCode) {
    // A code defined in the file wins over the built-in meaning of its id: the last cell format
    // names 14, normally a date, but the file defines 14 as "0.0", so it is a number. A missing
    // numFmtId, or one that is not a number such as "x", also counts as no date.
    const Styles styles(stylesheet(R"(<numFmts count="4"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/>)"
                                   R"(<numFmt numFmtId="165" formatCode="0.00&quot;d&quot;"/>)"
                                   R"(<numFmt numFmtId="166" formatCode="[h]:mm"/>)"
                                   R"(<numFmt numFmtId="14" formatCode="0.0"/></numFmts>)" +
                                   fonts + fills + borders +
                                   R"(<cellXfs count="10">)"
                                   R"(<xf numFmtId="0"/><xf numFmtId="22"/><xf numFmtId="164"/><xf numFmtId="165"/>)"
                                   R"(<xf numFmtId="166"/><xf numFmtId="46"/><xf numFmtId="45"/><xf/>)"
                                   R"(<xf numFmtId="x"/><xf numFmtId="14"/></cellXfs>)"),
                        "xl/styles.xml");
    const std::vector<bool> expected = {false, true, true, false, false, false, true, false, false, false};
    for (std::uint32_t xf = 0; xf < expected.size(); ++xf) EXPECT_EQ(styles.is_date(xf), expected[xf]) << xf;
    // Ten formats have indexes 0 to 9, so 10 is the first one past the end. Such an index is
    // answered with false and does not throw, however large it is.
    EXPECT_FALSE(styles.is_date(10));
    EXPECT_FALSE(styles.is_date(4'000'000'000u));
}

TEST(StylesIsDate, PrefixedAndStrictStylesheets) {
    // Every element carries the prefix x, so the sections and formats are found only if the lookup
    // allows for the root's prefix.
    const std::string prefixed =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<x:numFmts count="1"><x:numFmt numFmtId="170" formatCode="dd/mm/yyyy"/></x:numFmts>)"
        R"(<x:cellXfs count="2"><x:xf numFmtId="0"/><x:xf numFmtId="170"/></x:cellXfs></x:styleSheet>)";
    const Styles with_prefix(prefixed, "xl/styles.xml");
    EXPECT_FALSE(with_prefix.is_date(0));
    EXPECT_TRUE(with_prefix.is_date(1));

    const Styles strict(stylesheet(R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)", strict_ns),
                        "xl/styles.xml");
    EXPECT_FALSE(strict.is_date(0));
    EXPECT_TRUE(strict.is_date(1));
}

TEST(StylesParse, MalformedXmlNamesThePart) {
    // The four inputs are a mismatched end tag, an empty part, a root element of another name, and
    // an attribute value without quotes.
    for (const std::string& xml : {std::string("<styleSheet><cellXfs></styleSheet>"), std::string(""),
                                   std::string("<notStyles/>"), stylesheet("<cellXfs count=\"1\"><xf numFmtId=1/>")}) {
        try {
            Styles styles(xml, "xl/styles.xml");
            ADD_FAILURE() << "accepted " << xml;
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find("styles (xl/styles.xml) is malformed: "), std::string::npos)
                << error.what();
        }
    }
}

// The tests count on this layout. There are four cell formats: 0 is plain, 1 uses every kind of
// setting, 2 is a date (14) and 3 is identical to 0. With three fills and one custom number format
// as well, the first added cell format gets index 4, the first added fill 3 and the first added
// number format 165. Adding an entry here shifts those expected numbers.
const std::string rich_stylesheet =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="x14ac x16r2" )"
    R"(xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac" )"
    R"(xmlns:x16r2="http://schemas.microsoft.com/office/spreadsheetml/2015/02/main">)"
    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="&quot;EUR&quot; #,##0.00"/></numFmts>)"
    R"(<fonts count="2" x14ac:knownFonts="1"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="12"/><color rgb="FF0000FF"/><name val="Arial"/></font></fonts>)"
    R"(<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor theme="4"/><bgColor indexed="64"/></patternFill></fill></fills>)"
    R"(<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>)"
    R"(<border><left style="thin"><color auto="1"/></left><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="164" fontId="1" fillId="2" borderId="1" xfId="0" applyNumberFormat="1" applyFont="1" )"
    R"(applyFill="1" applyBorder="1" applyAlignment="1" applyProtection="1" quotePrefix="1">)"
    R"(<alignment horizontal="center" wrapText="1"/><protection locked="0"/></xf>)"
    R"(<xf numFmtId="14" fontId="1" fillId="0" borderId="1" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="1"><dxf><font><color rgb="FF9C0006"/></font></dxf></dxfs>)"
    R"(<tableStyles count="0" defaultTableStyle="TableStyleMedium2" defaultPivotStyle="PivotStyleLight16"/>)"
    R"(<colors><mruColors><color rgb="FF00FF00"/></mruColors></colors>)"
    R"(<futureElement kind="unknown"><inner/></futureElement>)"
    R"(<extLst><ext uri="{EB79DEF2-80B8-43e5-95BD-54CBDDF9020C}" )"
    R"(xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main">)"
    R"(<x14:slicerStyles defaultSlicerStyle="SlicerStyleLight1"/></ext></extLst></styleSheet>)";

// Looks for unprefixed names only, so a stylesheet with prefixed elements has to be checked by
// hand. A missing element or attribute reads as an empty string and gives false.
bool is_highlight_fill(pugi::xml_node fill) {
    const pugi::xml_node pattern = fill.child("patternFill");
    return std::string_view(pattern.attribute("patternType").value()) == "solid" &&
           std::string_view(pattern.child("fgColor").attribute("rgb").value()) == "FFFF0000" &&
           std::string_view(pattern.child("bgColor").attribute("rgb").value()) == "FFFF0000";
}

TEST(StylesHighlighted, KeepsEverythingButTheFill) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    EXPECT_FALSE(styles.changed());
    const std::uint32_t red = styles.highlighted(1);
    // The file has formats 0 to 3, so the first clone is appended as 4 and no index already stored
    // in a cell changes its meaning.
    EXPECT_EQ(red, 4u);
    EXPECT_TRUE(styles.changed());
    EXPECT_FALSE(styles.is_date(red));

    const Parsed out(styles.serialize());
    const auto fill_items = out.items("fills", "fill");
    // A fatal check, because the index 3 used below would be out of range if the fill had not been
    // added.
    ASSERT_EQ(fill_items.size(), 4u);
    // The count attribute has to grow together with the elements: three fills and one added make
    // 4, and in the same way the cell formats go from 4 to 5.
    EXPECT_STREQ(out.root.child("fills").attribute("count").value(), "4");
    EXPECT_TRUE(is_highlight_fill(fill_items[3]));
    const auto xfs = out.items("cellXfs", "xf");
    ASSERT_EQ(xfs.size(), 5u);
    EXPECT_STREQ(out.root.child("cellXfs").attribute("count").value(), "5");

    const pugi::xml_node clone = xfs[4];
    // The fills in the file are 0 to 2, so the red one is 3.
    EXPECT_STREQ(clone.attribute("fillId").value(), "3");
    EXPECT_STREQ(clone.attribute("applyFill").value(), "1");
    // The clone must match format 1 in all attributes other than those of the fill, so each is
    // compared with the source and not with a fixed value.
    for (const char* kept : {"numFmtId", "fontId", "borderId", "xfId", "applyNumberFormat", "applyFont", "applyBorder",
                             "applyAlignment", "applyProtection", "quotePrefix"})
        EXPECT_STREQ(clone.attribute(kept).value(), xfs[1].attribute(kept).value()) << kept;
    EXPECT_STREQ(clone.child("alignment").attribute("horizontal").value(), "center");
    EXPECT_STREQ(clone.child("alignment").attribute("wrapText").value(), "1");
    EXPECT_STREQ(clone.child("protection").attribute("locked").value(), "0");
    // The original format is untouched.
    EXPECT_STREQ(xfs[1].attribute("fillId").value(), "2");
}

TEST(StylesHighlighted, ReusesTheFillAndTheClones) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    const std::uint32_t red0 = styles.highlighted(0);
    const std::uint32_t red1 = styles.highlighted(1);
    EXPECT_NE(red0, red1);
    EXPECT_EQ(styles.highlighted(0), red0);
    // The result of one request can be passed in again, as happens when a cell is highlighted
    // twice. It must come back as it is and not be cloned a second time.
    EXPECT_EQ(styles.highlighted(red0), red0);  // already highlighted
    EXPECT_EQ(styles.highlighted(red1), red1);
    // Format 3 is identical to format 0, so it shares format 0's clone.
    EXPECT_EQ(styles.highlighted(3), red0);

    const Parsed out(styles.serialize());
    // Three fills and one red one shared by both clones make 4. Four formats and two clones, of 0
    // and 1, make 6, because the request for format 3 adds nothing.
    EXPECT_EQ(out.items("fills", "fill").size(), 4u);
    EXPECT_EQ(out.items("cellXfs", "xf").size(), 6u);
}

TEST(StylesHighlighted, ReusesARedFillAndAHighlightedFormatTheFileHas) {
    // As a second merge into the same workbook finds it.
    Styles first(rich_stylesheet, "xl/styles.xml");
    const std::uint32_t red = first.highlighted(1);
    // The second object starts from text alone, so it can find the red fill and the clone only by
    // comparing what the stylesheet contains.
    Styles second(first.serialize(), "xl/styles.xml");
    EXPECT_EQ(second.highlighted(1), red);
    EXPECT_EQ(second.highlighted(red), red);
    // Nothing had to be added, so the stylesheet does not count as changed although highlights
    // were asked for.
    EXPECT_FALSE(second.changed());
}

TEST(StylesHighlighted, PadsTheReservedFills) {
    // With a single fill in the file, a red fill appended directly would land at index 1, which is
    // reserved for "gray125". The pattern is therefore filled in first and the red fill goes to
    // index 2.
    Styles styles(stylesheet(fonts + R"(<fills count="1"><fill><patternFill/></fill></fills>)" + borders +
                             R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellXfs>)"),
                  "xl/styles.xml");
    // This is the index of the cell format, one past the only one there; the fill's index is
    // checked at the end.
    EXPECT_EQ(styles.highlighted(0), 1u);
    const Parsed out(styles.serialize());
    const auto fill_items = out.items("fills", "fill");
    ASSERT_EQ(fill_items.size(), 3u);
    EXPECT_STREQ(fill_items[1].child("patternFill").attribute("patternType").value(), "gray125");
    EXPECT_TRUE(is_highlight_fill(fill_items[2]));
    EXPECT_STREQ(out.items("cellXfs", "xf")[1].attribute("fillId").value(), "2");
}

TEST(StylesHighlighted, AddsMissingSectionsInSchemaOrder) {
    // There is no cellXfs here, so format 0 has to be created before it can be cloned. That is why
    // the highlight gets index 1 and two formats are expected below.
    Styles styles(stylesheet(R"(<fonts count="1"><font/></fonts><cellStyles count="0"/><dxfs count="0"/>)"),
                  "xl/styles.xml");
    EXPECT_EQ(styles.highlighted(0), 1u);
    const Parsed out(styles.serialize());
    std::vector<std::string> order;
    for (pugi::xml_node child : out.root.children()) order.emplace_back(child.name());
    // The schema fixes the order of the sections. The missing ones must go between fonts and
    // cellStyles, as appending them at the end would put them after dxfs.
    EXPECT_EQ(order,
              (std::vector<std::string>{"fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles", "dxfs"}));
    EXPECT_EQ(out.items("fonts", "font").size(), 1u);
    EXPECT_EQ(out.items("fills", "fill").size(), 3u);
    EXPECT_EQ(out.items("cellXfs", "xf").size(), 2u);
}

TEST(StylesHighlighted, AnIndexPastTheFormatsClonesFormatZero) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    // The file has four formats, so 99 names none of them and is treated like format 0.
    const std::uint32_t red = styles.highlighted(99);
    EXPECT_EQ(red, styles.highlighted(0));
    const Parsed out(styles.serialize());
    // Font 0 tells the clone apart from one made of format 1 or 2, which both use font 1.
    EXPECT_STREQ(out.items("cellXfs", "xf")[red].attribute("fontId").value(), "0");
}

// The prefix is bound to the main namespace and there is no default namespace, so an added element
// without the prefix would belong to no namespace and be lost to a reader.
TEST(StylesHighlighted, PrefixedElementsStayPrefixed) {
    const std::string prefixed =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<x:fonts count="1"><x:font/></x:fonts><x:fills count="2"><x:fill><x:patternFill patternType="none"/></x:fill>)"
        R"(<x:fill><x:patternFill patternType="gray125"/></x:fill></x:fills><x:borders count="1"><x:border/></x:borders>)"
        R"(<x:cellXfs count="1"><x:xf numFmtId="14" fontId="0" fillId="0" borderId="0"/></x:cellXfs></x:styleSheet>)";
    Styles styles(prefixed, "xl/styles.xml");
    EXPECT_EQ(styles.highlighted(0), 1u);
    // The clone keeps number format 14, and it can be queried at once, without writing the
    // stylesheet and reading it back.
    EXPECT_TRUE(styles.is_date(1));
    const Parsed out(styles.serialize());
    const pugi::xml_node fills_node = out.root.child("x:fills");
    EXPECT_STREQ(fills_node.attribute("count").value(), "3");
    const pugi::xml_node added = fills_node.last_child();
    EXPECT_STREQ(added.name(), "x:fill");
    EXPECT_STREQ(added.child("x:patternFill").child("x:fgColor").attribute("rgb").value(), "FFFF0000");
    EXPECT_STREQ(added.child("x:patternFill").child("x:bgColor").attribute("rgb").value(), "FFFF0000");
    EXPECT_STREQ(out.root.child("x:cellXfs").last_child().name(), "x:xf");
    EXPECT_STREQ(out.root.child("x:cellXfs").attribute("count").value(), "2");
}

TEST(StylesValueFormats, DateTimeAndNumberClones) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    EXPECT_EQ(styles.for_date_time(2, stamp), 2u);  // already a date format
    EXPECT_EQ(styles.for_number(0), 0u);            // already not a date
    const std::uint32_t dated = styles.for_date_time(1, stamp);
    EXPECT_TRUE(styles.is_date(dated));
    EXPECT_EQ(styles.for_date_time(1, stamp), dated);
    // The clone already shows this value, so asking again with its own index does not lead to a
    // clone of the clone.
    EXPECT_EQ(styles.for_date_time(dated, stamp), dated);
    const std::uint32_t plain = styles.for_number(2);
    EXPECT_FALSE(styles.is_date(plain));
    EXPECT_EQ(styles.for_number(2), plain);
    // Store then fill: a clone of a clone.
    const std::uint32_t red_date = styles.highlighted(dated);
    EXPECT_TRUE(styles.is_date(red_date));

    const Parsed out(styles.serialize());
    const auto xfs = out.items("cellXfs", "xf");
    // Id 164 is taken by the file's EUR format, so the added code gets 165.
    EXPECT_STREQ(xfs[dated].attribute("numFmtId").value(), "165");  // yyyy-mm-dd hh:mm:ss, added
    EXPECT_STREQ(xfs[dated].attribute("applyNumberFormat").value(), "1");
    EXPECT_STREQ(xfs[dated].attribute("fontId").value(), "1");
    EXPECT_STREQ(xfs[dated].attribute("fillId").value(), "2");
    EXPECT_STREQ(xfs[dated].child("alignment").attribute("horizontal").value(), "center");
    // A number stored in a date format gets General, id 0, while the other settings, such as
    // border 1, stay as they were in format 2.
    EXPECT_STREQ(xfs[plain].attribute("numFmtId").value(), "0");
    EXPECT_STREQ(xfs[plain].attribute("borderId").value(), "1");
    // Highlighting the date clone changes only the fill: the number format stays 165 and the fill
    // becomes 3, the red one added after the file's 0 to 2.
    EXPECT_STREQ(xfs[red_date].attribute("numFmtId").value(), "165");
    EXPECT_STREQ(xfs[red_date].attribute("fillId").value(), "3");
}

// A time of day gets one custom time format, added once before <fonts>, with an id that no format
// defines and no cell format uses (xf 2 names the undefined 170).
TEST(StylesValueFormats, TimeOfDayFormatIsAddedOnceWithAFreeId) {
    Styles styles(stylesheet(R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0"/></numFmts>)" + fonts +
                             fills + borders +
                             R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="170"/>)"
                             R"(<xf numFmtId="20"/></cellXfs>)"),
                  "xl/styles.xml");
    // The argument is in microseconds, so this is 3600 seconds, or 01:00:00.
    const DateTime time = time_of_day(3'600'000'000);
    EXPECT_EQ(styles.for_date_time(3, time), 3u);  // already a time format
    const std::uint32_t timed = styles.for_date_time(0, time);
    EXPECT_EQ(styles.for_date_time(1, time), timed);  // the same format once the number format is set
    EXPECT_EQ(styles.for_date_time(0, time), timed);
    EXPECT_TRUE(styles.is_time_of_day_format(timed));
    // A time of day format counts as one that shows no date, which is why a full date-time cannot
    // stay in it.
    EXPECT_FALSE(styles.shows_date(timed));

    const Parsed out(styles.serialize());
    const auto formats = out.items("numFmts", "numFmt");
    ASSERT_EQ(formats.size(), 2u);
    // The new id is one past the highest in use, 170, and not the first gap after 164. Taking 170
    // itself would give the third cell format a meaning it did not have.
    EXPECT_STREQ(formats[1].attribute("numFmtId").value(), "171");
    EXPECT_STREQ(formats[1].attribute("formatCode").value(), "hh:mm:ss");
    EXPECT_STREQ(out.root.child("numFmts").attribute("count").value(), "2");
    EXPECT_STREQ(out.items("cellXfs", "xf")[timed].attribute("numFmtId").value(), "171");
    EXPECT_STREQ(out.root.first_child().name(), "numFmts");
}

struct ShowingCase {
    // Used as the test's name, so it must be unique in the table and hold only letters, digits and
    // underscores.
    const char* name;
    DateTime value;
    std::uint32_t xf;  // the destination cell's format in `formats_stylesheet`
    const char* code;  // the number format the stored cell gets; "" when it keeps its own
};

// Cell formats: 0 General, 1 "0.00", 2 m/d/yyyy (14), 3 d-mmm-yy h:mm (custom), 4 h:mm (20),
// 5 [h]:mm (an elapsed time, not a date).
const std::string formats_stylesheet =
    stylesheet(R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="d-mmm-yy h:mm"/><numFmt numFmtId="165" )"
               R"(formatCode="[h]:mm"/></numFmts>)" +
               fonts + fills + borders +
               R"(<cellXfs count="6"><xf numFmtId="0"/><xf numFmtId="2"/><xf numFmtId="14"/><xf numFmtId="164"/>)"
               R"(<xf numFmtId="20"/><xf numFmtId="165"/></cellXfs>)");

class FormatShowingAValue : public ::testing::TestWithParam<ShowingCase> {};

// A date-time stored where no format shows it gets one that shows all of it; a date or time format
// the cell has that shows the value's date (or, for a time of day, its time alone) stays.
TEST_P(FormatShowingAValue, InTheSavedStylesheet) {
    const ShowingCase& c = GetParam();
    Styles styles(formats_stylesheet, "xl/styles.xml");
    const std::uint32_t xf = styles.for_date_time(c.xf, c.value);
    // Asking twice must give the same index, whether the cell keeps its format or gets a clone.
    EXPECT_EQ(styles.for_date_time(c.xf, c.value), xf);
    const Parsed out(styles.serialize());
    const auto xfs = out.items("cellXfs", "xf");
    // An empty code marks a cell that keeps its own format, so the index stays the same and the
    // stylesheet must not count as changed.
    if (*c.code == '\0') {
        EXPECT_EQ(xf, c.xf);
        EXPECT_FALSE(styles.changed());
        return;
    }
    // Stops the test before an index out of range is used on the vector.
    ASSERT_LT(xf, xfs.size());
    const std::string id = xfs[xf].attribute("numFmtId").value();
    // Collects each code defined under the id and compares the whole list, so an id that is not
    // defined fails, and so does one defined twice.
    std::vector<std::string> codes;
    for (pugi::xml_node format : out.items("numFmts", "numFmt"))
        if (id == format.attribute("numFmtId").value()) codes.push_back(format.attribute("formatCode").value());
    EXPECT_EQ(codes, std::vector<std::string>{c.code});
    EXPECT_EQ(out.items("numFmts", "numFmt").size(), 3u);  // one added to the two
}

// Times of day are in microseconds: 25'689'000'000 is 25689 seconds, or 07:08:09, and
// 25'689'500'000 is half a second later. Any fraction of a second, even one microsecond, selects
// the code ending in ".000", and a value with hours and minutes alone still gets seconds. Midnight
// given as a time of day is shown as a time, whereas a date at midnight gets the code without a
// time.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatShowingAValue,
    ::testing::Values(
        ShowingCase{"DateIntoGeneral", DateTime::from_parts(2024, 5, 6), 0, "yyyy-mm-dd"},
        ShowingCase{"DateTimeIntoGeneral", DateTime::from_parts(2024, 5, 6, 7, 8, 9), 0, "yyyy-mm-dd hh:mm:ss"},
        ShowingCase{"MinuteIntoANumberFormat", DateTime::from_parts(2024, 5, 6, 7, 8), 1, "yyyy-mm-dd hh:mm:ss"},
        ShowingCase{"Milliseconds", DateTime::from_parts(2024, 5, 6, 7, 8, 9, 120000), 0, "yyyy-mm-dd hh:mm:ss.000"},
        ShowingCase{"OneMicrosecond", DateTime::from_parts(2024, 5, 6, 0, 0, 0, 1), 0, "yyyy-mm-dd hh:mm:ss.000"},
        ShowingCase{"TimeOfDay", time_of_day(25'689'000'000), 0, "hh:mm:ss"},
        ShowingCase{"TimeOfDayWithMilliseconds", time_of_day(25'689'500'000), 0, "hh:mm:ss.000"},
        ShowingCase{"MidnightIsATimeOfDay", time_of_day(0), 0, "hh:mm:ss"},
        ShowingCase{"TimeOfDayIntoADateFormat", time_of_day(25'689'000'000), 2, "hh:mm:ss"},
        ShowingCase{"DateIntoATimeFormat", DateTime::from_parts(2024, 5, 6, 7, 8, 9), 4, "yyyy-mm-dd hh:mm:ss"},
        ShowingCase{"DateIntoAnElapsedTime", DateTime::from_parts(2024, 5, 6), 5, "yyyy-mm-dd"},
        // The cell's own date or time format stays.
        ShowingCase{"DateTimeKeepsADateFormat", DateTime::from_parts(2024, 5, 6, 7, 8, 9), 2, ""},
        ShowingCase{"DateKeepsADateTimeFormat", DateTime::from_parts(2024, 5, 6), 3, ""},
        ShowingCase{"TimeOfDayKeepsATimeFormat", time_of_day(25'689'000'000), 4, ""}),
    [](const ::testing::TestParamInfo<ShowingCase>& case_info) { return std::string(case_info.param.name); });

TEST(StylesValueFormats, EachCodeIsAddedOnceAndReused) {
    Styles styles(formats_stylesheet, "xl/styles.xml");
    const std::uint32_t general_date = styles.for_date_time(0, DateTime::from_parts(2024, 5, 6));
    const std::uint32_t number_date = styles.for_date_time(1, DateTime::from_parts(2023, 1, 1));
    const std::uint32_t general_stamp = styles.for_date_time(0, stamp);
    EXPECT_NE(general_date, general_stamp);
    EXPECT_EQ(general_date, number_date);  // the two formats differ only in the number format
    // The new format fits other dates as well, so a different day does not lead to another clone.
    EXPECT_EQ(styles.for_date_time(general_date, DateTime::from_parts(2020, 2, 2)), general_date);
    const Parsed out(styles.serialize());
    // The file's two codes plus "yyyy-mm-dd" and "yyyy-mm-dd hh:mm:ss" make 4, although three
    // requests added a format or reused one.
    EXPECT_EQ(out.items("numFmts", "numFmt").size(), 4u);
}

TEST(StylesValueFormats, ANumberFormatPastTheFormatsIsNotADate) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    // An index past the last format is no date, so a number can be stored under it and the index
    // comes back unchanged. A date-time cannot, so the next request has to return a real format.
    EXPECT_EQ(styles.for_number(77), 77u);
    const std::uint32_t dated = styles.for_date_time(77, stamp);
    EXPECT_TRUE(styles.is_date(dated));
}

TEST(StylesSerialize, KeepsEverythingItHad) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    // Two kinds of change are made first, so that the text is checked after fills, cell formats
    // and number formats have been added.
    styles.highlighted(1);
    styles.for_date_time(0, stamp);
    const std::string xml = styles.serialize();
    EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)", 0), 0u) << xml;
    // These are compared as raw text, so the quoting, the escapes and the order of attributes must
    // survive too. Counts that the two changes raise, such as that of cellXfs, are not in the
    // list.
    for (const char* kept :
         {R"(mc:Ignorable="x14ac x16r2")",
          R"(xmlns:x16r2="http://schemas.microsoft.com/office/spreadsheetml/2015/02/main")", R"(x14ac:knownFonts="1")",
          R"(formatCode="&quot;EUR&quot; #,##0.00")", R"(<color rgb="FF0000FF"/>)", R"(<fgColor theme="4"/>)",
          R"(<left style="thin"><color auto="1"/></left>)",
          R"(<dxfs count="1"><dxf><font><color rgb="FF9C0006"/></font></dxf></dxfs>)",
          R"(defaultPivotStyle="PivotStyleLight16")", R"(<mruColors><color rgb="FF00FF00"/></mruColors>)",
          R"(<futureElement kind="unknown"><inner/></futureElement>)",
          R"(<x14:slicerStyles defaultSlicerStyle="SlicerStyleLight1"/>)",
          R"(<cellStyle name="Normal" xfId="0" builtinId="0"/>)"})
        EXPECT_NE(xml.find(kept), std::string::npos) << kept << "\n" << xml;
}

TEST(StylesSerialize, UnchangedStylesheetKeepsItsContent) {
    const std::string original = stylesheet("<!-- keep --><cellXfs count=\"1\">\n  <xf numFmtId=\"0\"/>\n</cellXfs>");
    const Styles styles(original, "xl/styles.xml");
    // Only the line break between the declaration and the root element goes.
    std::string expected = original;
    // The search finds the "?" of "?>", so adding 2 gives the position of the line break, and one
    // character is erased there. The comment and the white space inside cellXfs stay in the
    // expected text.
    expected.erase(expected.find("?>\n") + 2, 1);
    EXPECT_EQ(styles.serialize(), expected);
}

TEST(StylesSerialize, AttributeTextSurvivesEscaping) {
    // Line feed, tab and carriage return stand here as character references. Written raw, they
    // would be turned into spaces when an attribute is read, so the writer must produce references
    // again for the value to come back the same.
    const std::string original = stylesheet(
        R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="&quot;a&amp;b&lt;c&gt;&#10;d&#9;e&#13;'&quot;0"/></numFmts>)"
        R"(<cellXfs count="1"><xf numFmtId="164"/></cellXfs>)");
    Styles styles(original, "xl/styles.xml");
    styles.highlighted(0);
    const Parsed out(styles.serialize());
    EXPECT_STREQ(out.root.child("numFmts").child("numFmt").attribute("formatCode").value(), "\"a&b<c>\nd\te\r'\"0");
}

TEST(StylesSerialize, Utf16PartIsWrittenAsUtf8) {
    const std::string utf8 = R"(<?xml version="1.0" encoding="UTF-16" standalone="yes"?>)"
                             R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                             R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;"/></numFmts>)"
                             R"(<cellXfs count="1"><xf numFmtId="164"/></cellXfs></styleSheet>)";
    // UTF-16LE with a byte order mark; every character here is in the basic plane.
    std::string utf16 = "\xFF\xFE";
    // Handles sequences of one and three bytes only, which is enough for ASCII and 年. A character
    // of two or four bytes added to the text above would be converted wrongly.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        unsigned code = lead;
        std::size_t length = 1;
        if (lead >= 0xE0) {
            // For 年 the bytes E5 B9 B4 give 0x5000, 0x0E40 and 0x34, which together make 0x5E74.
            code = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            length = 3;
        }
        // Little endian puts the low byte first, so 0x5E74 is written as 74 5E and an ASCII
        // character is followed by a zero byte.
        utf16 += static_cast<char>(code & 0xFF);
        utf16 += static_cast<char>(code >> 8);
        i += length;
    }
    Styles styles(utf16, "xl/styles.xml");
    EXPECT_TRUE(styles.is_date(0));
    styles.highlighted(0);
    const std::string xml = styles.serialize();
    // The output is UTF-8, so the declaration has to change from UTF-16 too; a reader trusting the
    // old one would decode the bytes wrongly.
    EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)", 0), 0u) << xml;
    EXPECT_NE(xml.find(R"(formatCode="yyyy&quot;年&quot;")"), std::string::npos) << xml;
}

TEST(StylesSerialize, AddsADeclarationWhenThereIsNone) {
    // The root has no sections at all, so the highlight also has to create whatever it needs.
    Styles styles(R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)",
                  "xl/styles.xml");
    styles.highlighted(0);
    const std::string xml = styles.serialize();
    EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)", 0), 0u) << xml;
}

TEST(StylesDefault, MinimalStylesheetIsUnchangedUntilUsed) {
    Styles styles;
    EXPECT_FALSE(styles.changed());
    EXPECT_FALSE(styles.is_date(0));
    const std::uint32_t dated = styles.for_date_time(0, stamp);
    // The default stylesheet has a single cell format, so the date clone gets index 1 and the
    // highlight of format 0 gets 2.
    EXPECT_EQ(dated, 1u);
    EXPECT_TRUE(styles.changed());
    EXPECT_EQ(styles.highlighted(0), 2u);

    const Parsed out(styles.serialize());
    EXPECT_STREQ(out.root.name(), "styleSheet");
    EXPECT_STREQ(out.root.attribute("xmlns").value(), main_ns);
    EXPECT_EQ(out.items("fonts", "font").size(), 1u);
    // The two reserved fills and the red one.
    EXPECT_EQ(out.items("fills", "fill").size(), 3u);
    EXPECT_EQ(out.items("borders", "border").size(), 1u);
    EXPECT_EQ(out.items("cellStyleXfs", "xf").size(), 1u);
    EXPECT_EQ(out.items("cellXfs", "xf").size(), 3u);
    EXPECT_STREQ(out.root.child("cellStyles").child("cellStyle").attribute("name").value(), "Normal");
}

TEST(StylesMove, MovedStylesKeepTheirState) {
    Styles styles(rich_stylesheet, "xl/styles.xml");
    const std::uint32_t red = styles.highlighted(1);
    Styles moved(std::move(styles));
    // The clone must be found again through the new object, so the parsed document and whatever is
    // remembered about it have to move together.
    EXPECT_EQ(moved.highlighted(1), red);
    Styles assigned;
    // The target already holds a default stylesheet, which the assignment must replace completely:
    // index 2 exists only in the moved one.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.highlighted(1), red);
    EXPECT_TRUE(assigned.is_date(2));
}

}  // namespace
}  // namespace sheetmerge::workbook

namespace sheetmerge::workbook {
namespace {

// Frozen styles: each change asked for on the frozen thread throws and changes nothing, so that the
// same change asked for afterwards gives what it gives without the freeze; what is there already
// is given as it is.
TEST(StylesFrozen, ChangesThrowAndLeaveNothingBehind) {
    // Format 0 is General, 1 is a date (14) and 2 is "0.00" with a border of its own. No two are
    // alike and none is highlighted, so each request below has to add something.
    const std::string xml = stylesheet(fonts + fills + borders +
                                       R"(<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>)"
                                       R"(<xf numFmtId="14" fontId="1" fillId="0" borderId="0"/>)"
                                       R"(<xf numFmtId="2" fontId="0" fillId="0" borderId="1"/></cellXfs>)");
    struct Change {
        const char* what;
        std::function<std::uint32_t(Styles&)> ask;
    };
    const Change changes[] = {
        {"highlight", [](Styles& s) { return s.highlighted(2); }},
        {"a number in a date format", [](Styles& s) { return s.for_number(1); }},
        {"a date-time in a number format", [](Styles& s) { return s.for_date_time(2, stamp); }},
        {"a refused cell noted, then a format added",
         [](Styles& s) {
             // Two calls make up one change here: a refusal noted for a format index that the file
             // does not have, then a highlight. Nothing of the pair may remain after the freeze.
             s.note_refused(7, "cell B2");
             return s.highlighted(0);
         }},
    };
    for (const Change& c : changes) {
        // The control: the same request made on a fresh copy that was never frozen. Its result, an
        // index as text or an error message, is what the other object must give later.
        Styles plain(xml, "xl/styles.xml");
        std::string plain_outcome;
        try {
            plain_outcome = std::to_string(c.ask(plain));
        } catch (const Error& error) {
            plain_outcome = error.what();
        }

        Styles styles(xml, "xl/styles.xml");
        const std::string before = styles.serialize();
        {
            // The guard takes no Styles object, because it acts on the thread. It ends with this
            // block, so the checks that follow run unfrozen.
            const Styles::Frozen frozen;
            EXPECT_THROW(c.ask(styles), StylesFrozen) << c.what;
        }
        // Comparing the whole text also catches a half-made change, such as a fill added before
        // the cell format was refused.
        EXPECT_EQ(styles.serialize(), before) << c.what;
        EXPECT_FALSE(styles.changed()) << c.what;
        std::string outcome;
        try {
            outcome = std::to_string(c.ask(styles));
        } catch (const Error& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, plain_outcome) << c.what;
        // The same index alone would not be enough: leftovers of the refused attempt, or a
        // different order of additions, would show up in the text.
        EXPECT_EQ(styles.serialize(), plain.serialize()) << c.what;

        // Made once, the same change is found while frozen.
        if (outcome == plain_outcome && outcome.find_first_not_of("0123456789") == std::string::npos) {
            // Reached only if the outcome is all digits, meaning an index. An error message gives
            // nothing that could be found again while frozen.
            const Styles::Frozen frozen;
            EXPECT_EQ(std::to_string(c.ask(styles)), outcome) << c.what;
        }
    }
}

// Only the frozen thread is frozen.
TEST(StylesFrozen, OtherThreadsChangeAsEver) {
    Styles styles;
    const Styles::Frozen frozen;
    std::uint32_t made = 0;
    // The join comes before the result is read and before this thread touches the object again, so
    // the two threads never use it at the same time.
    std::thread([&] { made = styles.highlighted(0); }).join();
    // The highlight now exists, so the frozen thread gets its index without a change; the date
    // format asked for next would have to be added and is refused.
    EXPECT_EQ(styles.highlighted(0), made);
    EXPECT_THROW(styles.for_date_time(0, stamp), StylesFrozen);
}

}  // namespace
}  // namespace sheetmerge::workbook
