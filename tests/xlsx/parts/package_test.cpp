/*
 * Checks the naming and bookkeeping parts of an xlsx package: turning relationship targets into
 * part names, reading and editing relationship parts and the content types part, and the XML
 * parsing and writing beneath them. Part names are compared in one form, without a leading '/' and
 * percent-decoded, with "" for the package itself. Edits are mostly checked by serializing the
 * object and then reading the text back or comparing it. Errors are checked by their message,
 * since that must tell the user which part or target is at fault.
 */
#include "package.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "error.h"
#include "support/test_files.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;

// Both namespaces end in their '/', so a kind can be appended directly: this one plus "worksheet"
// is a full type.
constexpr const char* transitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* strict = "http://purl.oclc.org/ooxml/officeDocument/relationships/";

// ---------------------------------------------------------------------------------------------
// Part names

struct Resolution {
    // The part that owns the relationship, or "" for the package itself, whose targets start at
    // the root.
    const char* source;
    // As written in the relationship, still percent-encoded.
    const char* target;
    const char* part;
};

class ResolvePartNameTest : public ::testing::TestWithParam<Resolution> {};

TEST_P(ResolvePartNameTest, GivesThePartName) {
    EXPECT_EQ(resolve_part_name(GetParam().source, GetParam().target), GetParam().part);
}

// A target starts from the folder of its source, or from the root if it begins with '/'. From
// xl/worksheets/sheet1.xml, "../drawings/./drawing1.xml" drops worksheets, skips the '.' and gives
// xl/drawings/drawing1.xml. A '%' without two hex digits after it stands for itself, so "100%.xml"
// keeps it.
INSTANTIATE_TEST_SUITE_P(
    Package, ResolvePartNameTest,
    ::testing::Values(Resolution{"", "xl/workbook.xml", "xl/workbook.xml"},
                      Resolution{"", "/xl/workbook.xml", "xl/workbook.xml"},
                      Resolution{"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
                      Resolution{"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml"},
                      Resolution{"xl/workbook.xml", "../customXml/item1.xml", "customXml/item1.xml"},
                      Resolution{"xl/worksheets/sheet1.xml", "../drawings/./drawing1.xml", "xl/drawings/drawing1.xml"},
                      Resolution{"xl/workbook.xml", "worksheets/sheet%201.xml", "xl/worksheets/sheet 1.xml"},
                      Resolution{"xl/workbook.xml", "worksheets/a/../sheet1.xml", "xl/worksheets/sheet1.xml"},
                      Resolution{"xl/workbook.xml", "./styles.xml", "xl/styles.xml"},
                      Resolution{"xl/workbook.xml", "100%.xml", "xl/100%.xml"},
                      // Non-ASCII names, percent-encoded or written as they are.
                      Resolution{"xl/workbook.xml", "worksheets/%C3%A9t%C3%A9.xml",
                                 "xl/worksheets/\xC3\xA9t\xC3\xA9.xml"},
                      Resolution{"xl/workbook.xml", "worksheets/\xE8\xA1\xA8.xml", "xl/worksheets/\xE8\xA1\xA8.xml"},
                      Resolution{"xl/workbook.xml", "media/%F0%9F%93%88.png", "xl/media/\xF0\x9F\x93\x88.png"},
                      Resolution{"", "xl/a.b.xml", "xl/a.b.xml"}, Resolution{"", "xl/.rels", "xl/.rels"},
                      // The source's folder is a part name already, decoded: it is not decoded again.
                      Resolution{"x%41/book.xml", "sheet%41.xml", "x%41/sheetA.xml"}));

// Targets that name no valid part name, each refused with its reason.
struct InvalidTarget {
    const char* source;
    const char* target;
    // The end of the message, after "is not a valid part name: ".
    const char* reason;
};

class InvalidTargetTest : public ::testing::TestWithParam<InvalidTarget> {};

TEST_P(InvalidTargetTest, IsRefusedSayingWhy) {
    const std::string message = error_of([] { resolve_part_name(GetParam().source, GetParam().target); });
    // The whole message is compared. It quotes the target as written, still encoded, so that it
    // can be found in the file.
    EXPECT_EQ(message, "the relationship target \"" + std::string(GetParam().target) + "\" of part \"" +
                           GetParam().source + "\" is not a valid part name: " + GetParam().reason);
}

// Dots are resolved before decoding: "%2E%2E" is no step up but a segment that ends in a dot, and
// is refused as one. An encoded '/' or '\' is refused because decoding it would change where
// segments end. In the UTF-8 rows, 0xC0 0xAF carries only the bits of 0x2F, a plain '/', and 0xED
// 0xA0 0x80 carries 0xD000 + 0x800 = U+D800. "worksheets/.." climbs back to xl/ and leaves no
// name, while "../.." climbs past the root.
INSTANTIATE_TEST_SUITE_P(
    Package, InvalidTargetTest,
    ::testing::Values(
        InvalidTarget{"xl/workbook.xml", "", "it is empty"}, InvalidTarget{"xl/workbook.xml", "/", "it names no part"},
        InvalidTarget{"xl/workbook.xml", "worksheets//sheet1.xml",
                      "it has an empty segment (a '/' at its end or beside another)"},
        InvalidTarget{"xl/workbook.xml", "worksheets/", "it has an empty segment (a '/' at its end or beside another)"},
        InvalidTarget{"xl/workbook.xml", "//styles.xml",
                      "it has an empty segment (a '/' at its end or beside another)"},
        InvalidTarget{"xl/workbook.xml", ".", "it has an empty segment (a '/' at its end or beside another)"},
        InvalidTarget{"xl/workbook.xml", "worksheets/..",
                      "it has an empty segment (a '/' at its end or beside another)"},
        InvalidTarget{"xl/workbook.xml", "../..", "it points outside the package"},
        InvalidTarget{"xl/workbook.xml", "styles.", "its segment \"styles.\" ends in a dot"},
        InvalidTarget{"xl/workbook.xml", "sheets./a.xml", "its segment \"sheets.\" ends in a dot"},
        InvalidTarget{"xl/workbook.xml", "%2E%2E/x.xml", "its segment \"%2E%2E\" ends in a dot"},
        InvalidTarget{"xl/workbook.xml", "a/%2e/x.xml", "its segment \"%2e\" ends in a dot"},
        InvalidTarget{"xl/workbook.xml", "styles.xml%2E", "its segment \"styles.xml%2E\" ends in a dot"},
        InvalidTarget{"xl/workbook.xml", "worksheets%2Fsheet1.xml",
                      "its segment \"worksheets%2Fsheet1.xml\" holds a percent-encoded '/' or '\\'"},
        InvalidTarget{"xl/workbook.xml", "worksheets%5csheet1.xml",
                      "its segment \"worksheets%5csheet1.xml\" holds a percent-encoded '/' or '\\'"},
        InvalidTarget{"xl/workbook.xml", "st%FFyles.xml",
                      "once percent-decoded, byte 0xFF does not start a valid UTF-8 character: no UTF-8 character "
                      "starts with it"},
        InvalidTarget{"xl/workbook.xml", "caf%E9.xml",
                      "once percent-decoded, byte 0xE9 does not start a valid UTF-8 character: byte 0x2E does not "
                      "continue it"},
        InvalidTarget{"xl/workbook.xml", "a%C3",
                      "once percent-decoded, byte 0xC3 does not start a valid UTF-8 character: the text ends inside "
                      "it"},
        InvalidTarget{"xl/workbook.xml", "%C0%AFx.xml",
                      "once percent-decoded, bytes 0xC0 0xAF are an overlong form of U+002F, which UTF-8 does not "
                      "allow (only the shortest form is valid)"},
        InvalidTarget{"xl/workbook.xml", "%ED%A0%80.xml",
                      "once percent-decoded, bytes 0xED 0xA0 0x80 encode the surrogate U+D800, which is not a "
                      "character"},
        InvalidTarget{"xl/workbook.xml", "a%00.xml", "once percent-decoded, character U+0000 is not allowed in XML"}),
    [](const ::testing::TestParamInfo<InvalidTarget>& case_info) { return "Case" + std::to_string(case_info.index); });

TEST(ResolvePartName, TargetsLeavingThePackageAreErrors) {
    // Each target climbs one step too many. "a/../../../x" starts in xl, enters a, and its three
    // steps up leave a, then xl, then the package. A leading '/' starts at the root, where a
    // single ".." is already outside.
    for (auto [source, target] :
         {std::pair{"xl/workbook.xml", "../../secret.xml"}, std::pair{"", "../x.xml"},
          std::pair{"xl/workbook.xml", "/../x.xml"}, std::pair{"xl/workbook.xml", "a/../../../x"}}) {
        const std::string message = error_of([&] { resolve_part_name(source, target); });
        EXPECT_NE(message.find("points outside the package"), std::string::npos) << source << " " << target;
        EXPECT_NE(message.find(target), std::string::npos) << message;
    }
    // At the root "./" leaves nothing at all, which is reported differently from the "." below xl/
    // in the table above.
    EXPECT_NE(error_of([] { resolve_part_name("", "./"); }).find("names no part"), std::string::npos);
}

// The last segment moves into a _rels folder beside it and gains ".rels". For the package itself
// that segment is empty, which gives "_rels/.rels".
TEST(RelationshipsPartName, IsInTheRelsFolderBesideThePart) {
    EXPECT_EQ(relationships_part_name(""), "_rels/.rels");
    EXPECT_EQ(relationships_part_name("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
    EXPECT_EQ(relationships_part_name("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
}

TEST(RelationshipKind, IsTheSameForEveryNamespace) {
    EXPECT_EQ(relationship_kind(std::string(transitional) + "worksheet"), "worksheet");
    EXPECT_EQ(relationship_kind(std::string(strict) + "worksheet"), "worksheet");
    EXPECT_EQ(relationship_kind("http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet"), "xlMacrosheet");
    // A type from an unknown namespace has the empty kind, even though it ends in a familiar word.
    EXPECT_EQ(relationship_kind("http://example.com/relationships/worksheet"), "");
    // The second argument is a type already in use. The new type takes its namespace, so a strict
    // package gets strict relationships and does not mix the two.
    EXPECT_EQ(relationship_type("styles", std::string(strict) + "officeDocument"), std::string(strict) + "styles");
    EXPECT_EQ(relationship_type("styles", std::string(transitional) + "officeDocument"),
              std::string(transitional) + "styles");
}

// A type is of a namespace only as the namespace, a '/' and the kind: the namespace of r:id
// attributes alone, or run on into another word, names no kind.
TEST(RelationshipKind, NeedsTheSlashAfterTheNamespace) {
    // Cuts off the final '/', leaving the bare namespace.
    const std::string strict_namespace = std::string(strict).substr(0, std::string(strict).size() - 1);
    EXPECT_EQ(relationship_kind(strict_namespace), "");
    EXPECT_EQ(relationship_kind(strict_namespace + "X/worksheet"), "");
    EXPECT_EQ(relationship_kind(std::string(strict)), "");
    // Without the '/' the text belongs to no known namespace, and the type falls back to the
    // transitional one. The next line shows that the '/' alone is enough to select the strict one,
    // with no kind behind it.
    EXPECT_EQ(relationship_type("styles", strict_namespace), std::string(transitional) + "styles");
    EXPECT_EQ(relationship_type("styles", strict_namespace + "/"), std::string(strict) + "styles");
}

// ---------------------------------------------------------------------------------------------
// Relationships

const std::string workbook_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"" +
    std::string(transitional) +
    "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"" +
    std::string(transitional) +
    "calcChain\" Target=\"/xl/calcChain.xml\"/>"
    "<!-- kept -->"
    "<Relationship Id=\"rId4\" Type=\"" +
    std::string(transitional) +
    "externalLinkPath\" "
    "Target=\"../../other/book.xlsx\" TargetMode=\"External\"/>"
    "</Relationships>";

// The second constructor argument names the relationships part itself, the third the part whose
// folder the targets start from. The external target would leave the package if it were resolved,
// so keeping it unchanged also shows that it was not.
TEST(Relationships, ResolvesTargetsAndLeavesExternalOnesAsTheyAre) {
    Relationships rels(workbook_rels, "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    ASSERT_EQ(rels.all().size(), 3u);
    EXPECT_EQ(rels.find_id("rId1")->target, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(rels.find_kind("calcChain")->target, "xl/calcChain.xml");
    EXPECT_TRUE(rels.find_id("rId4")->external);
    EXPECT_EQ(rels.find_id("rId4")->target, "../../other/book.xlsx");
    // A search by kind passes over external relationships; this one can be found by its id alone.
    EXPECT_EQ(rels.find_kind("externalLinkPath"), nullptr);
    // The ids in the sample skip rId2, and an unknown id gives null, not an error.
    EXPECT_EQ(rels.find_id("rId2"), nullptr);
}

TEST(Relationships, AcceptsPrefixedElementsAndStrictTypes) {
    const std::string xml =
        "<pr:Relationships xmlns:pr=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<pr:Relationship Id=\"rId1\" Type=\"" +
        std::string(strict) +
        "officeDocument\" Target=\"/xl/workbook.xml\"/>"
        "</pr:Relationships>";
    // Read as the package's own relationships, hence the empty source.
    Relationships rels(xml, "_rels/.rels", "");
    ASSERT_NE(rels.find_kind("officeDocument"), nullptr);
    EXPECT_EQ(rels.find_kind("officeDocument")->target, "xl/workbook.xml");
    rels.add(std::string(strict) + "styles", "xl/styles.xml");
    // A new element must take the prefix of the root. This text declares no default namespace, so
    // an element without the prefix would be in none and would not count as a relationship.
    EXPECT_NE(rels.serialize().find("<pr:Relationship Id=\"rId2\""), std::string::npos) << rels.serialize();
}

TEST(Relationships, BadPartsNameThePart) {
    const std::string part = "xl/_rels/workbook.xml.rels";
    // In turn: a broken tag, text without markup, an empty part, a wrong root element, and sound
    // XML whose target leaves the package from xl/.
    for (const std::string& xml :
         {std::string("<Relationships><Relationship Id=\"rId1\"</Relationships>"), std::string("not xml at all"),
          std::string(""), std::string("<Types/>"),
          std::string(
              "<Relationships><Relationship Id=\"rId1\" Type=\"t\" Target=\"../../x.xml\"/></Relationships>")}) {
        // Building the object is enough to raise the error; no lookup is needed.
        const std::string message = error_of([&] { Relationships(xml, part, "xl/workbook.xml"); });
        // The reasons differ from text to text, so only the part name, which they share, is looked
        // for.
        EXPECT_NE(message.find(part), std::string::npos) << xml << " -> " << message;
    }
}

// The first internal target that is not a valid part name refuses the part, naming the relationship;
// an external target is no part name and is kept as written.
TEST(Relationships, AnInvalidTargetNamesTheRelationship) {
    // rId1 and rId3 have the same broken target, but rId1 is external and must be passed over.
    // rId4 is broken too, and must not be the one named, because rId3 comes first.
    const std::string xml =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        std::string(transitional) +
        "hyperlink\" Target=\"st%FFyles.xml\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rId2\" Type=\"" +
        std::string(transitional) +
        "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId3\" Type=\"" +
        std::string(transitional) +
        "styles\" Target=\"st%FFyles.xml\"/>"
        "<Relationship Id=\"rId4\" Type=\"" +
        std::string(transitional) + "theme\" Target=\"theme//theme1.xml\"/></Relationships>";
    EXPECT_EQ(error_of([&] { Relationships(xml, "xl/_rels/workbook.xml.rels", "xl/workbook.xml"); }),
              "relationship rId3 of xl/_rels/workbook.xml.rels, of type " + std::string(transitional) +
                  "styles, points at \"st%FFyles.xml\", which is not a valid part name: once percent-decoded, byte "
                  "0xFF does not start a valid UTF-8 character: no UTF-8 character starts with it");
    // Cuts the text just before rId2 and closes the root again, which leaves the external
    // relationship alone. The part must then load, with the broken target kept as written.
    const std::string external_only = xml.substr(0, xml.find("<Relationship Id=\"rId2\"")) + "</Relationships>";
    Relationships rels(external_only, "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    EXPECT_EQ(rels.find_id("rId1")->target, "st%FFyles.xml");
}

TEST(Relationships, RemovingATargetKeepsEverythingElse) {
    Relationships rels(workbook_rels, "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    // The target is given as a part name, without the leading '/' that the XML has. The second
    // call finds nothing left to remove and says so by returning false.
    EXPECT_TRUE(rels.remove_target("xl/calcChain.xml"));
    EXPECT_FALSE(rels.remove_target("xl/calcChain.xml"));
    EXPECT_EQ(rels.find_kind("calcChain"), nullptr);
    std::string expected = workbook_rels;
    const std::size_t start = expected.find("<Relationship Id=\"rId3\"");
    // Takes out exactly one element: the + 2 covers the closing "/>", and subtracting start turns
    // an end position into a length. The XML comment after it must survive.
    expected.erase(start, expected.find("/>", start) + 2 - start);
    expected.erase(expected.find("?>\n") + 2, 1);  // whitespace outside the root element is not kept
    EXPECT_EQ(rels.serialize(), expected);
}

TEST(Relationships, AddedOnesGetAFreshIdAndARelativeTarget) {
    Relationships rels(workbook_rels, "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    // Takes the target as a part name and returns the id it chose, which the caller needs in order
    // to refer to the relationship.
    const std::string id = rels.add(std::string(transitional) + "styles", "xl/styles.xml");
    // Any unused id will do, including the gap at rId2, so the test does not fix which one is
    // chosen.
    EXPECT_TRUE(id != "rId1" && id != "rId3" && id != "rId4") << id;
    // Reading the text back shows that the relationship was written, not just kept in memory.
    Relationships again(rels.serialize(), "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    ASSERT_NE(again.find_id(id), nullptr);
    EXPECT_EQ(again.find_id(id)->target, "xl/styles.xml");
    // From xl/workbook.xml, the part xl/styles.xml is written relative to its folder as
    // "styles.xml".
    EXPECT_NE(rels.serialize().find("Target=\"styles.xml\""), std::string::npos);

    // With the source alone, a relationships part is started from nothing, for a part that has
    // none yet.
    Relationships fresh("xl/workbook.xml");
    fresh.add(std::string(transitional) + "styles", "xl/styles.xml");
    Relationships reread(fresh.serialize(), "xl/_rels/workbook.xml.rels", "xl/workbook.xml");
    EXPECT_EQ(reread.find_kind("styles")->target, "xl/styles.xml");
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the declaration.
    EXPECT_EQ(fresh.serialize().rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Content types

const std::string content_types =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"XML\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"wb\"/>"
    "<Override PartName=\"/xl/CalcChain.xml\" ContentType=\"chain\"/>"
    "</Types>";

// The sample mixes case on purpose: the default for "XML" must serve styles.xml, and the override
// for CalcChain.xml must serve calcchain.xml.
TEST(ContentTypes, OverridesComeFirstThenDefaultsAndNamesIgnoreCase) {
    ContentTypes types(content_types);
    EXPECT_EQ(types.content_type("xl/workbook.xml"), "wb");
    EXPECT_EQ(types.content_type("xl/calcchain.xml"), "chain");
    EXPECT_EQ(types.content_type("xl/styles.xml"), "application/xml");
    // The name begins with its dot, and what follows still counts as the extension "rels".
    EXPECT_EQ(types.content_type("_rels/.rels"), "application/vnd.openxmlformats-package.relationships+xml");
    EXPECT_EQ(types.content_type("xl/media/image1.png"), "");
    // A dot in a folder name starts no extension. With neither an override nor a default, the
    // answer is an empty string.
    EXPECT_EQ(types.content_type("xl.d/noextension"), "");
    EXPECT_TRUE(types.has_default("xml"));
    EXPECT_FALSE(types.has_default("png"));
}

TEST(ContentTypes, RemoveAndAddOverrides) {
    ContentTypes types(content_types);
    // The stored name is CalcChain.xml, so removal ignores case as lookup does.
    EXPECT_TRUE(types.remove_override("xl/calcChain.xml"));
    EXPECT_FALSE(types.remove_override("xl/calcChain.xml"));
    types.add_override("xl/styles.xml", "styles");
    types.add_default("png", "image/png");
    ContentTypes again(types.serialize());
    // Without its override the part is not left untyped: the default for xml applies again.
    EXPECT_EQ(again.content_type("xl/calcChain.xml"), "application/xml");
    EXPECT_EQ(again.content_type("xl/styles.xml"), "styles");
    EXPECT_EQ(again.content_type("a.png"), "image/png");
    const std::string text = types.serialize();
    // The default was added after an override but must be written before the first one. A missing
    // entry would give npos, which is never less, so the check fails then too.
    EXPECT_LT(text.find("Extension=\"png\""), text.find("<Override"));
}

TEST(ContentTypes, MalformedXmlNamesThePart) {
    // The Default element is never closed, so the end tag of Types does not match it.
    const std::string message = error_of([] { ContentTypes("<Types><Default Extension=\"xml\"></Types>"); });
    EXPECT_NE(message.find("part ([Content_Types].xml) is malformed: "), std::string::npos) << message;
    // The text has no line break, so the line must be 1. The column is left open.
    EXPECT_NE(message.find(" at line 1, column "), std::string::npos) << message;
    // Well-formed XML with another root is refused as well, with a message that names the root
    // expected.
    EXPECT_NE(error_of([] { ContentTypes("<Relationships/>"); }).find("not <Types>"), std::string::npos);
}

// The line break after the declaration is dropped, while the line breaks and indentation inside
// <a> stay. The default parse options of pugixml would discard the declaration, the comment and
// whitespace-only text, so this would fail under them.
TEST(PartXml, SerializingKeepsDeclarationCommentsAndWhitespaceInsideTheRoot) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<!-- c --><a>\n  <b x=\"1 &amp; 2\"/>\n</a>";
    EXPECT_EQ(
        serialize_part_xml(*parse_part_xml(xml, "p")),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><!-- c --><a>\n  <b x=\"1 &amp; 2\"/>\n</a>");
}

// The text is built as UTF-8 and converted by hand below. Its declaration says UTF-16, which would
// be false once it is written as UTF-8, so the writer has to change it.
TEST(PartXml, Utf16InputIsWrittenAsUtf8WithADeclarationSayingSo) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>";
    // The byte order mark of little-endian UTF-16: in each unit that follows, the low byte comes
    // first.
    std::string utf16 = "\xFF\xFE";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xC3') {  // é
            // U+00E9 becomes the bytes E9 00. The length is given because a plain literal would
            // end at the zero byte. The step after it skips 0xA9, the second UTF-8 byte of the
            // same character.
            utf16 += std::string("\xE9\x00", 2);
            ++i;
            continue;
        }
        // The other characters are ASCII, so each becomes its own byte followed by a zero byte.
        utf16 += text[i];
        utf16 += '\0';
    }
    EXPECT_EQ(serialize_part_xml(*parse_part_xml(utf16, "p")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>");
}

}  // namespace
}  // namespace sheetmerge::workbook
