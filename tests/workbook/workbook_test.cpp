/*
 * Takes workbooks through their whole life on real files in a temporary folder: opening a package,
 * finding its worksheets, changing cells and saving. Packages come from XlsxBuilder, with single
 * parts swapped for broken ones, or from write_zip when even the basic parts should be absent.
 * Failures are turned into message strings by error_of and compared in full or by prefix and
 * fragment, while saved files are checked by reading their zip entries or by opening them again.
 * The fixtures build on WorkbookTest, which gives each test its own folder and puts the real file
 * system calls back afterwards. Table-driven suites use their label field as the test name.
 */
#include "workbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "atomic_file.h"
#include "error.h"
#include "support/sheet_xml.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "worksheet.h"
#include "zip_writer.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;

using testing::python_zipfile_accepts;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::XlsxBuilder;

// Ends in a slash so that a case can append the last segment, such as "styles" or
// "officeDocument", to get a full relationship type.
constexpr const char* rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A zip of exactly these entries, for packages the builder would not make.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    // The null pointer marks an entry made from the name and content given here; the
    // corrupt_workbook_entry case below does the reverse, pointing at an existing entry and
    // leaving both texts empty.
    std::vector<OutputEntry> entries;
    for (const auto& [name, content] : parts) entries.push_back({nullptr, name, content});
    files::AtomicFile file(path);
    write_archive(file, entries);
    file.commit();
}

// The inflated text of a part of a saved file.
std::string part_of(const std::string& path, const std::string& part) {
    // A part that is not there gives the text "<missing>", which tells it apart from a part that
    // is there but empty and shows up readably in a failed comparison.
    Archive archive = Archive::read_file(path);
    const ArchiveEntry* entry = archive.find(part);
    return entry ? archive.inflate(*entry) : "<missing>";
}

// True only if the Python process exits with 0. An exception in load_workbook, or openpyxl not
// being installed, makes the exit code non-zero, and the error text is thrown away.
bool openpyxl_loads(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c 'import openpyxl,sys; openpyxl.load_workbook(sys.argv[1])' '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Sheet1 takes A1 from the shared string table ("Key"), while Prices holds just the number 7.
// Tests below rely on both values, and on the sheets being the parts sheet1.xml and sheet2.xml in
// that order.
XlsxBuilder two_sheet_book() {
    XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2</v></c></row>")
        .sheet("Prices", "<row r=\"1\"><c r=\"A1\"><v>7</v></c></row>")
        .shared_strings({"Key"});
    return b;
}

// GoogleTest builds a new fixture object for each test, so the folder starts empty every time and
// checks of dir.names() see just what that test left.
class WorkbookTest : public ::testing::Test {
protected:
    // Runs even after a failed ASSERT, so a test that replaced a call such as rename cannot break
    // the saves of the tests after it.
    void TearDown() override { files::reset_file_system_ops(); }

    // Writing again under the same name replaces the earlier book, which lets loops reuse
    // book.xlsx and still expect a single file in the folder.
    std::string write(const XlsxBuilder& b, const std::string& name = "book.xlsx") {
        const std::string path = dir.file(name);
        b.write(path);
        return path;
    }

    TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Opening

struct BadPackage {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* label;
    // Writes the broken package at the path. A plain function pointer is enough because the
    // lambdas in the table capture nothing.
    void (*make)(const std::string& path);
    // A fragment looked for anywhere in the message. Some entries stop right after "is malformed:
    // " because the parser's own wording follows there.
    const char* message;
};

// Nearly all cases start from a book that would open and replace one part of it, so the message
// can be blamed on that part alone.
const BadPackage bad_packages[] = {
    {"zip_without_workbook_part",
     [](const std::string& p) {
         // A sound zip with no [Content_Types].xml, the part whose absence the message gives as
         // the reason.
         write_zip(p, {{"hello.txt", "hi"}});
     },
     "is a zip archive but not an .xlsx workbook (it has no [Content_Types].xml)"},
    {"no_office_document_relationship",
     [](const std::string& p) {
         // The root relationships parse well but list nothing, so there is no way from the package
         // to its workbook.
         XlsxBuilder b;
         b.sheet("Sheet1", "")
             .part("_rels/.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
         b.write(p);
     },
     "is a zip archive but not an .xlsx workbook (it has no workbook part)"},
    {"workbook_relationship_to_missing_part",
     [](const std::string& p) {
         // The relationship names xl/book.xml while the builder stores the workbook as
         // xl/workbook.xml, so following it finds no part.
         XlsxBuilder b;
         b.sheet("Sheet1", "")
             .part("_rels/.rels",
                   std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                               "<Relationship Id=\"rId1\" Type=\"") +
                       rel_type + "officeDocument\" Target=\"xl/book.xml\"/></Relationships>");
         b.write(p);
     },
     "(it has no workbook part)"},
    {"no_root_relationships",
     [](const std::string& p) {
         // xl/workbook.xml is present, yet the package is refused: the workbook is found through
         // the root relationship and not by its usual name. The builder would add _rels/.rels,
         // hence the raw zip.
         write_zip(p, {{"[Content_Types].xml",
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                       {"xl/workbook.xml", "<workbook/>"}});
     },
     "(it has no workbook part)"},
    {"malformed_content_types",
     [](const std::string& p) {
         // The Default element is still open when </Types> arrives.
         XlsxBuilder b;
         b.sheet("Sheet1", "").part("[Content_Types].xml", "<Types><Default Extension=\"xml\"></Types>");
         b.write(p);
     },
     "part ([Content_Types].xml) is malformed: "},
    {"malformed_root_relationships",
     [](const std::string& p) {
         // The Type attribute has no quoted value, so the fault lies inside a tag and not in the
         // nesting.
         XlsxBuilder b;
         b.sheet("Sheet1", "").part("_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=</Relationships>");
         b.write(p);
     },
     "part (_rels/.rels) is malformed: "},
    {"malformed_workbook_part",
     [](const std::string& p) {
         // Both the sheet and the sheets element are still open when </workbook> arrives.
         XlsxBuilder b;
         b.sheet("Sheet1", "").part("xl/workbook.xml", "<workbook><sheets><sheet name=\"a\"></workbook>");
         b.write(p);
     },
     "part (xl/workbook.xml) is malformed: "},
    {"workbook_part_of_another_kind",
     [](const std::string& p) {
         // Well-formed XML with the wrong root element, so it is the check of the root's name that
         // refuses it and not the parser.
         XlsxBuilder b;
         b.sheet("Sheet1", "").part("xl/workbook.xml", "<worksheet/>");
         b.write(p);
     },
     "part \"xl/workbook.xml\" is not valid: its root element is <worksheet>, not <workbook>"},
    {"malformed_workbook_relationships",
     [](const std::string& p) {
         // The root element is never closed, so the fault appears only at the end of the text.
         XlsxBuilder b;
         b.sheet("Sheet1", "").part("xl/_rels/workbook.xml.rels", "<Relationships>");
         b.write(p);
     },
     "part (xl/_rels/workbook.xml.rels) is malformed: "},
    {"relationship_leaving_the_package",
     [](const std::string& p) {
         // Targets in _rels/.rels are resolved from the package root, so each ".." climbs above
         // it. The refusal must say so instead of reporting a missing part.
         XlsxBuilder b;
         b.sheet("Sheet1", "")
             .part("_rels/.rels",
                   std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                               "<Relationship Id=\"rId1\" Type=\"") +
                       rel_type + "officeDocument\" Target=\"../../etc/passwd\"/></Relationships>");
         b.write(p);
     },
     "points outside the package"},
    {"malformed_styles",
     [](const std::string& p) {
         // The fonts element is left open. The message is held only to naming the part, not to the
         // parser's wording.
         XlsxBuilder b;
         b.sheet("Sheet1", "").styles("<styleSheet><fonts></styleSheet>");
         b.write(p);
     },
     "xl/styles.xml"},
    {"malformed_shared_strings",
     [](const std::string& p) {
         // The test opens the book without naming a sheet, so a failure here shows that the shared
         // strings are read at opening and not when a cell first needs them.
         XlsxBuilder b;
         b.sheet("Sheet1", "").shared_strings_xml("<sst><si><t>a</si></sst>");
         b.write(p);
     },
     "xl/sharedStrings.xml"},
    {"corrupt_workbook_entry",
     [](const std::string& p) {
         XlsxBuilder b;
         b.sheet("Sheet1", "");
         // Reads the good book back from memory, so that its entries can be altered one field at a
         // time before anything is written to the path.
         Archive good = Archive::from_bytes(b.bytes(), p);
         std::vector<ArchiveEntry> entries = good.entries();
         for (ArchiveEntry& e : entries)
             if (e.name == "xl/workbook.xml") {
                 // Flips a single bit of the recorded checksum. The compressed data stays as it
                 // was and still inflates, so only comparing the CRC can reveal the fault.
                 e.crc32 ^= 0x10;
                 e.headers = {};  // made anew from the changed fields
             }
         std::vector<OutputEntry> out;
         // Each output entry points into the entries vector, so that vector must stay unchanged
         // until write_archive has returned.
         for (const ArchiveEntry& e : entries) out.push_back({&e, {}, {}});
         files::AtomicFile file(p);
         write_archive(file, out);
         file.commit();
     },
     "entry \"xl/workbook.xml\" is corrupt (its data does not match its CRC)"},
    {"csv_renamed", [](const std::string& p) { write_bytes(p, "a,b\n1,2\n"); }, "(not a zip archive)"},
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// beside the one WorkbookTest already has.
class BadPackageTest : public WorkbookTest, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(BadPackageTest, OpenFailsNamingTheFile) {
    const std::string path = dir.file("book.xlsx");
    GetParam().make(path);
    // Taken after the package is made, so the comparison below shows that a refused opening leaves
    // the file's bytes alone.
    const std::string before = read_bytes(path);
    const std::string message = error_of([&] { Workbook::open(path); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with the file's name.
    EXPECT_EQ(message.rfind("File \"" + path + "\"", 0), 0u) << message;
    EXPECT_EQ(read_bytes(path), before);
    // A refused opening must not leave a temporary file beside the book.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

INSTANTIATE_TEST_SUITE_P(Workbook, BadPackageTest, ::testing::ValuesIn(bad_packages),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// Text that is not UTF-8 of characters XML allows, in any part the tool reads, refuses the workbook
// as that part's malformed XML, at the line and column of the first offending byte.
struct BadText {
    const char* label;
    // The part to spoil. It is both the name looked up among the builder's parts and the name
    // expected in parentheses in the message.
    const char* part;
    // How the message names the part for the user, placed before the parentheses; the
    // relationship, content type and workbook parts share the plain word "part".
    const char* subject;
    const char* anchor;  // the bytes go right after the first occurrence of this in the part
    // A std::string and not a C string, because one case inserts a zero byte, at which a C string
    // would end.
    std::string bytes;
    // The parser's reason without its position; the test works out the line and column itself.
    const char* what;
};

// Where a reason names a byte that does not continue the character, that byte comes from the text
// after the anchor. "<t>caf" followed by 0xE9 meets the "<" of </t>, which is 0x3C; "<t>Ke"
// followed by three bytes of a four-byte character meets the "y" of Key, 0x79; and 0xC3 in the
// content types meets the closing quote, 0x22.
const BadText bad_texts[] = {
    {"inline_string", "xl/worksheets/sheet1.xml", "worksheet \"Sheet1\"", "<t>caf", "\xE9",
     "byte 0xE9 does not start a valid UTF-8 character: byte 0x3C does not continue it"},
    {"header_text", "xl/worksheets/sheet1.xml", "worksheet \"Sheet1\"", "<t>Ke", "\xF0\x9F\x93",
     "byte 0xF0 does not start a valid UTF-8 character: byte 0x79 does not continue it"},
    {"cell_attribute", "xl/worksheets/sheet1.xml", "worksheet \"Sheet1\"", "r=\"A2", "\x80",
     "byte 0x80 does not start a valid UTF-8 character: it is a continuation byte, which only follows a lead byte"},
    {"formula_result", "xl/worksheets/sheet1.xml", "worksheet \"Sheet1\"", "<v>x", "\xEF\xBF\xBF",
     "character U+FFFF is not allowed in XML"},
    {"outside_sheet_data", "xl/worksheets/sheet1.xml", "worksheet \"Sheet1\"", "<oddHeader>", std::string(1, '\0'),
     "character U+0000 is not allowed in XML"},
    {"shared_string", "xl/sharedStrings.xml", "shared string table", ">Pri", "\xC0\x80",
     "bytes 0xC0 0x80 are an overlong form of U+0000, which UTF-8 does not allow (only the shortest form is "
     "valid)"},
    {"styles", "xl/styles.xml", "styles", "<name val=\"Cal", "\xED\xA0\x80",
     "bytes 0xED 0xA0 0x80 encode the surrogate U+D800, which is not a character"},
    {"workbook", "xl/workbook.xml", "part", "<sheet name=\"Sheet", "\xFF",
     "byte 0xFF does not start a valid UTF-8 character: no UTF-8 character starts with it"},
    {"workbook_relationships", "xl/_rels/workbook.xml.rels", "part", "Id=\"rId", "\xFE",
     "byte 0xFE does not start a valid UTF-8 character: no UTF-8 character starts with it"},
    {"root_relationships", "_rels/.rels", "part", "Target=\"xl/workbook.xml\"/>", "\x01",
     "character U+0001 is not allowed in XML"},
    {"content_types", "[Content_Types].xml", "part", "ContentType=\"application/xml", "\xC3",
     "byte 0xC3 does not start a valid UTF-8 character: byte 0x22 does not continue it"},
};

class BadTextTest : public WorkbookTest, public ::testing::WithParamInterface<BadText> {};

TEST_P(BadTextTest, RefusesTheWorkbookAtTheByte) {
    // One sound workbook that holds the anchors of all the cases: inline, rich and shared text, a
    // cell reference, a formula result and a page header outside sheetData. Changing its text can
    // therefore leave a case without its anchor.
    XlsxBuilder b;
    b.sheet_xml("Sheet1",
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
                "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Key</t></is></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>"
                "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><r><t>caf</t></r></is></c>"
                "<c r=\"B2\" t=\"str\"><f>A2</f><v>x</v></c></row></sheetData>"
                "<headerFooter><oddHeader>&amp;P</oddHeader></headerFooter></worksheet>")
        .shared_strings({"Price"});
    const BadText& bad = GetParam();
    std::string text;
    // The parts are searched as the builder generated them, so the anchors for styles,
    // relationships and content types depend on the builder's exact output.
    for (const auto& [name, content] : b.parts())
        if (name == bad.part) text = content;
    const std::size_t found = text.find(bad.anchor);
    // Stops here when the anchor is gone, since the position computed from npos would be
    // meaningless.
    ASSERT_NE(found, std::string::npos) << bad.anchor;
    const std::size_t at = found + std::string_view(bad.anchor).size();
    text.insert(at, bad.bytes);
    b.part(bad.part, text);
    const std::string path = write(b);
    const std::string before = read_bytes(path);

    ASSERT_EQ(text.find('\n'), text.rfind('\n', at)) << "the declaration's line end is the one before the fault";
    // Columns count bytes from 1. With the line end at index 55, the byte at 56 is column 1 and a
    // fault at index 60 is column 5. For a sequence of several bytes, this is the position of its
    // first byte.
    const std::string column = std::to_string(at - text.find('\n'));
    // Naming the sheet makes opening parse it as well, so the cases that spoil the worksheet fail
    // in the same call as those that spoil other parts.
    EXPECT_EQ(error_of([&] { Workbook::open(path, "Sheet1"); }), "File \"" + path + "\": " + bad.subject + " (" +
                                                                     bad.part + ") is malformed: " + bad.what +
                                                                     " at line 2, column " + column);
    EXPECT_EQ(read_bytes(path), before);
}

INSTANTIATE_TEST_SUITE_P(Workbook, BadTextTest, ::testing::ValuesIn(bad_texts),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// The same workbook as those cases, without the bad bytes, opens and reads its texts.
TEST_F(WorkbookTest, MultiByteTextsAreReadAsWritten) {
    // Characters of two, three and four bytes, including two at the edge of what is allowed:
    // U+FFFD, just below the refused U+FFFE and U+FFFF, and U+10FFFF, the last code point.
    XlsxBuilder b;
    b.sheet("Sheet1",
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88 \xEF\xBF\xBD "
            "\xF4\x8F\xBF\xBF</t></is></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>")
        .shared_strings({"\xE8\xA1\xA8 \xD7\x90"});
    auto workbook = Workbook::open(write(b), "Sheet1");
    Worksheet& sheet = workbook->worksheet("Sheet1");
    EXPECT_EQ(sheet.read(1, 1),
              CellValue::text("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"));
    EXPECT_EQ(sheet.read(1, 2), CellValue::text("\xE8\xA1\xA8 \xD7\x90"));
}

// Opened from the file a path was resolved to, a workbook reads that file and names the path: a
// save in place replaces what it read even when a link given on the command line moved meanwhile.
TEST_F(WorkbookTest, OpenedFromAResolvedFileReadsItAndNamesThePath) {
    // The two books differ only in A1, 1 against 2, so the value read tells which file was opened.
    XlsxBuilder resolved;
    resolved.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    XlsxBuilder moved_to;
    moved_to.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>");
    const std::string file = write(resolved, "resolved.xlsx");
    const std::string given = write(moved_to, "given.xlsx");
    auto workbook = Workbook::open(given, "Sheet1", file);
    EXPECT_EQ(workbook->worksheet("Sheet1").read(1, 1), CellValue::real(1));
    // The content came from the resolved file, but messages must show the path the user gave.
    EXPECT_NE(error_of([&] { workbook->worksheet("Other"); }).find("in file \"" + given + "\""), std::string::npos);
    // The given file exists here and the resolved one does not. The message still names the given
    // path, so a maintainer must not take it to be the path that was tried.
    EXPECT_EQ(error_of([&] { Workbook::open(given, "Sheet1", dir.file("gone.xlsx")); }),
              "File \"" + given + "\" does not exist");
}

// A relationship the tool resolves whose target is not a valid part name refuses the workbook,
// naming the relationships part and the relationship; nothing is written.
TEST_F(WorkbookTest, RelationshipTargetThatIsNoPartNameIsRefused) {
    // Each target breaks a different rule for part names: an escaped byte that is not UTF-8, a
    // name ending in a dot, an empty segment and an escaped slash.
    for (const std::string target : {"st%FFyles.xml", "styles.xml.", "a//styles.xml", "styles%2Fx.xml"}) {
        XlsxBuilder b;
        b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
        std::string rels;
        for (const auto& [name, content] : b.parts())
            if (name == "xl/_rels/workbook.xml.rels") rels = content;
        // 19 is the length of Target="styles.xml": 7 for the name and equals sign, 10 for the file
        // name and 2 for the quotes. If the builder stopped writing that text, replace would throw
        // out_of_range.
        rels.replace(rels.find("Target=\"styles.xml\""), 19, "Target=\"" + target + "\"");
        b.part("xl/_rels/workbook.xml.rels", rels);
        const std::string path = write(b);
        const std::string message = error_of([&] { Workbook::open(path, "Sheet1"); });
        // Only the start of the message is compared, since the reason after the last colon differs
        // with the target. rId2 is the styles relationship because the book's one sheet takes
        // rId1.
        EXPECT_EQ(message.rfind("File \"" + path + "\": relationship rId2 of xl/_rels/workbook.xml.rels, of type " +
                                    std::string(rel_type) + "styles, points at \"" + target +
                                    "\", which is not a valid part name: ",
                                0),
                  0u)
            << message;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
    }
}

TEST_F(WorkbookTest, OpeningDoesNotKeepTheFileOpen) {
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    // Prices is first asked for after the file is gone, so its content must have been kept from
    // opening and cannot be read again by path.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(workbook->worksheet("Prices").read(1, 1), CellValue::integer(7));
}

// ---------------------------------------------------------------------------------------------
// Finding worksheets

TEST_F(WorkbookTest, MissingWorksheetListsTheSheets) {
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    // The sheets are listed in workbook order, so a user who mistyped a name can see the right
    // one.
    const std::string expected =
        "Worksheet \"Data\" not found in file \"" + path + "\"; the workbook has: \"Sheet1\", \"Prices\"";
    EXPECT_EQ(error_of([&] { workbook->worksheet("Data"); }), expected);
    EXPECT_NE(error_of([&] { workbook->worksheet("sheet1"); }).find("not found"), std::string::npos)
        << "names match exactly";
    // Names are not trimmed either, so a trailing space makes it a different name.
    EXPECT_NE(error_of([&] { workbook->worksheet("Sheet1 "); }).find("not found"), std::string::npos);
}

// All five sheets are listed in the workbook, and opening it succeeds. The refusal comes when such
// a sheet is asked for, so a chart or macro sheet does not keep the worksheets beside it from
// being used.
TEST_F(WorkbookTest, SheetsThatAreNotWorksheetsAreRefused) {
    XlsxBuilder b;
    b.sheet("Data", "").chartsheet("Chart1");
    // The kind of a sheet is told by its relationship type. The dialog and macro sheets have no
    // part added here, yet their messages must still name the right kind.
    b.part("xl/_rels/workbook.xml.rels",
           std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"") +
               rel_type +
               "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"rId2\" Type=\"" +
               rel_type +
               "chartsheet\" Target=\"chartsheets/sheet2.xml\"/>"
               "<Relationship Id=\"rId3\" Type=\"" +
               rel_type +
               "dialogsheet\" Target=\"dialogsheets/sheet3.xml\"/>"
               "<Relationship Id=\"rId4\" Type=\"http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet\" "
               "Target=\"macrosheets/sheet4.xml\"/>"
               "<Relationship Id=\"rId5\" Type=\"" +
               rel_type + "styles\" Target=\"styles.xml\"/></Relationships>");
    // "Lost" refers to rId9, which the relationships above do not define, so its message has to
    // name the identifier.
    b.part("xl/workbook.xml",
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
           "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Chart1\" sheetId=\"2\" r:id=\"rId2\"/>"
           "<sheet name=\"Dialog1\" sheetId=\"3\" r:id=\"rId3\"/><sheet name=\"Macro1\" sheetId=\"4\" r:id=\"rId4\"/>"
           "<sheet name=\"Lost\" sheetId=\"5\" r:id=\"rId9\"/></sheets></workbook>");
    const std::string path = write(b);
    auto workbook = Workbook::open(path);
    EXPECT_EQ(error_of([&] { workbook->worksheet("Chart1"); }),
              "Sheet \"Chart1\" in file \"" + path + "\" is a chartsheet, not a worksheet");
    EXPECT_EQ(error_of([&] { workbook->worksheet("Dialog1"); }),
              "Sheet \"Dialog1\" in file \"" + path + "\" is a dialog sheet, not a worksheet");
    EXPECT_EQ(error_of([&] { workbook->worksheet("Macro1"); }),
              "Sheet \"Macro1\" in file \"" + path + "\" is a macro sheet, not a worksheet");
    EXPECT_NE(error_of([&] { workbook->worksheet("Lost"); }).find("relationship \"rId9\""), std::string::npos);
    EXPECT_NO_THROW(workbook->worksheet("Data"));
}

TEST_F(WorkbookTest, WorksheetIsTheSameObjectEveryTime) {
    auto workbook = Workbook::open(write(two_sheet_book()));
    Worksheet& first = workbook->worksheet("Sheet1");
    // The cell lies outside the sheet's stored data, so reading it back below shows the change
    // held by the object and nothing from the file.
    first.store(5, 5, CellValue::integer(3));
    // Callers keep references to worksheets. A second object for the same name would hold changes
    // of its own, and a save could not keep both sets.
    EXPECT_EQ(&workbook->worksheet("Sheet1"), &first);
    EXPECT_EQ(workbook->worksheet("Sheet1").read(5, 5), CellValue::integer(3));
    EXPECT_EQ(workbook->worksheet("Sheet1").read(1, 1), CellValue::text("Key"));
    EXPECT_EQ(first.name(), "Sheet1");
    EXPECT_EQ(first.part_name(), "xl/worksheets/sheet1.xml");
}

// Opening a workbook with its worksheet reads the shared strings beside the sheet; it gives what
// opening and then asking for the sheet gives, the same failure first when both parts are bad.
TEST_F(WorkbookTest, OpeningWithTheWorksheetFailsAsOpeningThenAskingForIt) {
    // The si element and the table are left open, so the shared strings cannot be parsed.
    const std::string bad_strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si>";
    XlsxBuilder both_bad = two_sheet_book();
    // The rows of "Broken" run backwards, 2 before 1, which makes that sheet fail while the other
    // two stay readable.
    both_bad.shared_strings_xml(bad_strings).sheet("Broken", "<row r=\"2\"/><row r=\"1\"/>");
    XlsxBuilder sheet_bad = two_sheet_book();
    sheet_bad.sheet("Broken", "<row r=\"2\"/><row r=\"1\"/>");
    // The third case has bad strings and an absent sheet, which checks that the order of failures
    // also holds when the sheet cannot even be found.
    const struct {
        const char* label;
        XlsxBuilder book;
        const char* sheet;
    } cases[] = {
        {"sheet missing", two_sheet_book(), "Data"},
        {"strings and sheet malformed", both_bad, "Broken"},
        {"strings malformed, sheet missing", both_bad, "Data"},
        {"sheet malformed", sheet_bad, "Broken"},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.book);
        // The two-step way sets the expected text. Comparing whole messages also fixes which fault
        // is reported first when there are two.
        const std::string expected = error_of([&] { Workbook::open(path)->worksheet(c.sheet); });
        // Without this, a case that failed in neither way would compare two empty messages and
        // pass.
        ASSERT_FALSE(expected.empty()) << c.label;
        EXPECT_EQ(error_of([&] { Workbook::open(path, c.sheet); }), expected) << c.label;
    }
    // The same call on a good book: the named sheet reads its shared string, and a sheet that was
    // not named can still be opened later.
    const auto workbook = Workbook::open(write(two_sheet_book()), "Sheet1");
    EXPECT_EQ(workbook->worksheet("Sheet1").read(1, 1), CellValue::text("Key"));
    EXPECT_EQ(workbook->worksheet("Prices").read(1, 1), CellValue::integer(7));
}

// A workbook that is only read lets its file go once its sheet is open: that sheet still reads
// (shared strings and all), and what would need the file says so instead of reading nothing.
TEST_F(WorkbookTest, ReleasingTheFileKeepsTheOpenedSheetReadable) {
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    Worksheet& opened = workbook->worksheet("Prices");
    // Prices is opened before this call and Sheet1 is not; the checks below depend on that
    // difference.
    workbook->release_file();
    EXPECT_EQ(opened.read(1, 1), CellValue::integer(7));
    // Asking again for an opened sheet returns the object already made and so needs no file.
    EXPECT_EQ(&workbook->worksheet("Prices"), &opened);
    EXPECT_NE(error_of([&] { workbook->worksheet("Sheet1"); }).find("after the file was let go"), std::string::npos);
    EXPECT_NE(error_of([&] { workbook->save(path + ".copy.xlsx"); }).find("cannot be saved"), std::string::npos);
    struct stat st {};
    // stat has to fail, which shows that the refused save left no file under the new name.
    EXPECT_NE(::stat((path + ".copy.xlsx").c_str(), &st), 0) << "nothing is written";
}

struct MalformedSheet {
    const char* label;
    const char* xml;
    // Text expected somewhere after the fixed start of the message, with a position where the case
    // is about one.
    const char* detail;
};

class MalformedWorksheetTest : public WorkbookTest, public ::testing::WithParamInterface<MalformedSheet> {};

TEST_P(MalformedWorksheetTest, IsRefusedNamingFileSheetAndPart) {
    XlsxBuilder b;
    b.sheet_xml("Sheet1", GetParam().xml);
    const std::string path = write(b);
    // Opening stands outside error_of because it must succeed: when no sheet is named, a malformed
    // worksheet is found only on asking for it.
    auto workbook = Workbook::open(path);
    const std::string message = error_of([&] { workbook->worksheet("Sheet1"); });
    // The start names the file, the sheet and the part, so a user can find the fault in a book
    // with many sheets.
    EXPECT_EQ(message.rfind("File \"" + path + "\": worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: ", 0),
              0u)
        << message;
    EXPECT_NE(message.find(GetParam().detail), std::string::npos) << message;
}

// In the second case the cells are also out of order, but the repeated B1 is what must be
// reported. In the third, <worksheet>, <sheetData> and <row r="2"> take 33 characters, so <c
// starts at column 34, r is at 37 and the quote standing where "=" belongs is at 38. That fault
// comes before the cell left open, so it is the one named.
INSTANTIATE_TEST_SUITE_P(
    Workbook, MalformedWorksheetTest,
    ::testing::Values(
        MalformedSheet{"unclosed_row", "<worksheet><sheetData><row r=\"1\"></sheetData></worksheet>",
                       "end tag </sheetData> does not match start tag <row>"},
        MalformedSheet{"header_cell_twice",
                       "<worksheet><sheetData><row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/><c r=\"B1\"/></row></sheetData>"
                       "</worksheet>",
                       "cell B1 appears twice at line 1, column "},
        MalformedSheet{"attribute_without_equals_and_a_cell_left_open",
                       "<worksheet><sheetData><row r=\"2\"><c r\"C2\"></c><c r=\"A2\"></row></sheetData></worksheet>",
                       "attribute r of <c> has no value at line 1, column 38"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Strict files use other namespace addresses than the usual ones, and a file may choose its own
// prefixes. Reading must therefore go by what a prefix is bound to, not by "r:" or an absent
// prefix.
TEST_F(WorkbookTest, StrictNamespacesAndPrefixesAreUnderstood) {
    const std::string strict_rel = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
    XlsxBuilder b;
    b.sheet("unused", "");
    // The targets starting with a slash are counted from the package root, while "styles.xml"
    // further down is relative to the workbook's folder.
    b.part("_rels/.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"R1\" Type=\"" +
               strict_rel +
               "officeDocument\" Target=\"/xl/workbook.xml\"/>"
               "</Relationships>");
    // Also gives date1904 as "true", where other files write "1", and binds the relationship
    // identifier to the prefix rel.
    b.part("xl/workbook.xml",
           "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" "
           "xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\">"
           "<x:workbookPr date1904=\"true\"/><x:sheets><x:sheet name=\"Strict\" sheetId=\"1\" rel:id=\"R7\"/>"
           "</x:sheets></x:workbook>");
    b.part("xl/_rels/workbook.xml.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"R7\" Type=\"" +
               strict_rel +
               "worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"R8\" Type=\"" +
               strict_rel + "styles\" Target=\"styles.xml\"/></Relationships>");
    b.part("xl/worksheets/sheet1.xml",
           "<x:worksheet xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:sheetData>"
           "<x:row r=\"1\"><x:c r=\"A1\" s=\"1\"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>");
    b.styles(testing::date_styles_xml());
    const std::string path = write(b);
    auto workbook = Workbook::open(path);
    Worksheet& sheet = workbook->worksheet("Strict");
    // Needs several things at once: the sheet found through rel:id, the cell's style looked up in
    // the styles part, and the 1904 date system taken from the prefixed workbookPr.
    EXPECT_EQ(sheet.read(1, 1), CellValue::date_time(DateTime::from_parts(1904, 1, 2)));

    // A changed strict workbook keeps its prefix on the added calcPr.
    sheet.store(2, 1, CellValue::integer(1));
    workbook->save(dir.file("out.xlsx"));
    // The part declares no default namespace, so a calcPr written without x: would belong to no
    // namespace at all.
    EXPECT_NE(part_of(dir.file("out.xlsx"), "xl/workbook.xml").find("<x:calcPr fullCalcOnLoad=\"1\"/></x:workbook>"),
              std::string::npos);
}

TEST_F(WorkbookTest, DateSystemComesFromTheWorkbook) {
    for (bool date1904 : {false, true}) {
        XlsxBuilder b;
        b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>1</v></c></row>").styles(testing::date_styles_xml());
        if (date1904) b.date1904();
        auto workbook = Workbook::open(write(b, date1904 ? "1904.xlsx" : "1900.xlsx"));
        // The same serial number 1 stands for different days: the 1900 system calls 1 January 1900
        // day 1, while the 1904 system calls 1 January 1904 day 0 and so reaches 2 January.
        EXPECT_EQ(workbook->worksheet("Sheet1").read(1, 1),
                  CellValue::date_time(date1904 ? DateTime::from_parts(1904, 1, 2) : DateTime::from_parts(1900, 1, 1)));
    }
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST_F(WorkbookTest, UnchangedWorkbookIsCopiedEntryForEntry) {
    SHEETMERGE_NEEDS_PYTHON();
    const std::string path = write(two_sheet_book());
    const std::string original = read_bytes(path);
    auto workbook = Workbook::open(path);
    // Reading a cell must not count as a change; otherwise the sheet and the workbook part would
    // be written anew.
    workbook->worksheet("Sheet1").read(1, 1);
    workbook->save(dir.file("copy.xlsx"));
    EXPECT_EQ(read_bytes(path), original);

    Archive before = Archive::from_bytes(original, path);
    Archive after = Archive::read_file(dir.file("copy.xlsx"));
    ASSERT_EQ(after.entries().size(), before.entries().size());
    for (std::size_t i = 0; i < before.entries().size(); ++i) {
        EXPECT_EQ(after.entries()[i].name, before.entries()[i].name);
        // Equal compressed bytes mean that the entry was carried over as stored, since compressing
        // the text again could give other bytes for the same content.
        EXPECT_EQ(after.entries()[i].compressed, before.entries()[i].compressed) << before.entries()[i].name;
        EXPECT_EQ(after.entries()[i].crc32, before.entries()[i].crc32);
        EXPECT_EQ(after.entries()[i].dos_time, before.entries()[i].dos_time);
    }
    EXPECT_TRUE(python_zipfile_accepts(dir.file("copy.xlsx")));
}

TEST_F(WorkbookTest, ChangedSheetIsRewrittenAndEverythingElseCopied) {
    SHEETMERGE_NEEDS_PYTHON();
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    workbook->worksheet("Prices").store(2, 1, CellValue::text("new"));
    // Merely opening a sheet must not cause it to be rewritten; the loop below would see it as a
    // changed entry.
    workbook->worksheet("Sheet1");  // opened, unchanged
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);

    Archive before = Archive::read_file(path);
    Archive after = Archive::read_file(out);
    ASSERT_EQ(after.entries().size(), before.entries().size());
    for (std::size_t i = 0; i < before.entries().size(); ++i) {
        const std::string& name = before.entries()[i].name;
        EXPECT_EQ(after.entries()[i].name, name);
        // The workbook part changes too, because it now asks for recalculation. The shared strings
        // are not on the list, so the new text has to be stored in the sheet itself and not added
        // to that table.
        const bool rewritten = name == "xl/worksheets/sheet2.xml" || name == "xl/workbook.xml";
        // Checks both directions: the two rewritten parts must differ from the original, and the
        // others must be equal to it.
        EXPECT_EQ(after.entries()[i].compressed == before.entries()[i].compressed, !rewritten) << name;
    }
    EXPECT_TRUE(python_zipfile_accepts(out));
    EXPECT_TRUE(openpyxl_loads(out));
    auto reread = Workbook::open(out);
    EXPECT_EQ(reread->worksheet("Prices").read(2, 1), CellValue::text("new"));
    EXPECT_EQ(reread->worksheet("Prices").read(1, 1), CellValue::integer(7));
    EXPECT_EQ(reread->worksheet("Sheet1").read(1, 1), CellValue::text("Key"));
}

// Where fullCalcOnLoad goes, for the workbook parts Excel and others write.
struct CalcCase {
    const char* label;
    const char* after_sheets;  // the workbook's XML after </sheets>
    const char* expected;      // the same after the save
};

// The schema fixes the order of the workbook's children, so calcPr has to go after definedNames
// but before oleSize, pivotCaches and extLst. If one is there already, it is amended where it
// stands: the attribute is added at its end, or a value of 0 is turned to 1 without moving it.
const CalcCase calc_cases[] = {
    {"nothing_after_sheets", "", "<calcPr fullCalcOnLoad=\"1\"/>"},
    {"after_defined_names", "<definedNames><definedName name=\"x\">Sheet1!$A$1</definedName></definedNames>",
     "<definedNames><definedName name=\"x\">Sheet1!$A$1</definedName></definedNames><calcPr fullCalcOnLoad=\"1\"/>"},
    {"before_ext_lst", "<extLst><ext uri=\"{A}\"/></extLst>",
     "<calcPr fullCalcOnLoad=\"1\"/><extLst><ext uri=\"{A}\"/></extLst>"},
    {"before_ole_size_and_later", "<definedNames/><oleSize ref=\"A1:B2\"/><fileRecoveryPr repairLoad=\"1\"/>",
     "<definedNames/><calcPr fullCalcOnLoad=\"1\"/><oleSize ref=\"A1:B2\"/><fileRecoveryPr repairLoad=\"1\"/>"},
    {"before_pivot_caches", "<pivotCaches><pivotCache cacheId=\"1\" r:id=\"rId9\"/></pivotCaches>",
     "<calcPr fullCalcOnLoad=\"1\"/><pivotCaches><pivotCache cacheId=\"1\" r:id=\"rId9\"/></pivotCaches>"},
    {"existing_calc_pr", "<calcPr calcId=\"191029\"/><extLst/>",
     "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/><extLst/>"},
    {"existing_calc_pr_turned_off", "<calcPr fullCalcOnLoad=\"0\" calcId=\"1\"/>",
     "<calcPr fullCalcOnLoad=\"1\" calcId=\"1\"/>"},
};

class CalcOnLoadTest : public WorkbookTest, public ::testing::WithParamInterface<CalcCase> {};

TEST_P(CalcOnLoadTest, ChangedWorkbookAsksForRecalculation) {
    SHEETMERGE_NEEDS_PYTHON();
    XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").workbook_extra(GetParam().after_sheets);
    auto workbook = Workbook::open(write(b));
    // Some cell has to change, because a save without changes copies the workbook part as it was.
    workbook->worksheet("Sheet1").store(1, 2, CellValue::integer(5));
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);
    const std::string xml = part_of(out, "xl/workbook.xml");
    // The text from </sheets> to </workbook> is matched as one run, so a second calcPr, or one in
    // the wrong place, fails the case.
    EXPECT_NE(xml.find(std::string("</sheets>") + GetParam().expected + "</workbook>"), std::string::npos) << xml;
    EXPECT_TRUE(openpyxl_loads(out));
}

INSTANTIATE_TEST_SUITE_P(Workbook, CalcOnLoadTest, ::testing::ValuesIn(calc_cases),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// A1 holds the book's only formula and B1 a plain number. Overwriting one or the other decides
// whether the calculation chain still fits the sheet.
XlsxBuilder book_with_calc_chain() {
    XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><f>B1*2</f><v>4</v></c><c r=\"B1\"><v>2</v></c></row>").calc_chain();
    return b;
}

TEST_F(WorkbookTest, ReplacingAFormulaDropsTheCalcChainEverywhere) {
    SHEETMERGE_NEEDS_PYTHON();
    auto workbook = Workbook::open(write(book_with_calc_chain()));
    workbook->worksheet("Sheet1").store(1, 1, CellValue::integer(9));
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);
    Archive saved = Archive::read_file(out);
    // The part, its content type and its relationship have to go together; a reference left behind
    // would point at a part that is no longer in the package.
    EXPECT_EQ(saved.find("xl/calcChain.xml"), nullptr);
    EXPECT_EQ(part_of(out, "[Content_Types].xml").find("calcChain"), std::string::npos);
    EXPECT_EQ(part_of(out, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    // Removing one relationship must leave the others, without which the sheet could not be found.
    EXPECT_NE(part_of(out, "xl/_rels/workbook.xml.rels").find("worksheets/sheet1.xml"), std::string::npos);
    EXPECT_TRUE(openpyxl_loads(out));
    EXPECT_EQ(Workbook::open(out)->worksheet("Sheet1").read(1, 1), CellValue::integer(9));
}

TEST_F(WorkbookTest, CalcChainStaysWhenNoFormulaWasReplaced) {
    const std::string path = write(book_with_calc_chain());
    auto workbook = Workbook::open(path);
    // B1 feeds the formula but holds none, so A1 keeps its formula and the chain's entry for it
    // stays right.
    workbook->worksheet("Sheet1").store(1, 2, CellValue::integer(3));
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);
    EXPECT_NE(Archive::read_file(out).find("xl/calcChain.xml"), nullptr);
    EXPECT_EQ(part_of(out, "[Content_Types].xml"), part_of(path, "[Content_Types].xml"));
    EXPECT_EQ(part_of(out, "xl/_rels/workbook.xml.rels"), part_of(path, "xl/_rels/workbook.xml.rels"));
}

TEST_F(WorkbookTest, SavingTwiceGivesTheSameParts) {
    auto workbook = Workbook::open(write(book_with_calc_chain()));
    workbook->worksheet("Sheet1").store(1, 1, CellValue::integer(9));
    // The fill adds a styles change to the dropped calculation chain, so the two saves cover
    // several rewritten parts.
    workbook->worksheet("Sheet1").fill(1, 1);
    workbook->save(dir.file("one.xlsx"));
    // A save must work from the opened parts and the pending changes without altering either. If
    // it kept its own edits, the second file could get a further style or lose more than the
    // chain.
    workbook->save(dir.file("two.xlsx"));
    Archive one = Archive::read_file(dir.file("one.xlsx"));
    Archive two = Archive::read_file(dir.file("two.xlsx"));
    ASSERT_EQ(one.entries().size(), two.entries().size());
    for (std::size_t i = 0; i < one.entries().size(); ++i) {
        EXPECT_EQ(one.entries()[i].name, two.entries()[i].name);
        EXPECT_EQ(one.inflate(one.entries()[i]), two.inflate(two.entries()[i])) << one.entries()[i].name;
    }
}

TEST_F(WorkbookTest, HighlightInAWorkbookWithoutStylesAddsTheStylesPart) {
    SHEETMERGE_NEEDS_PYTHON();
    XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").no_styles();
    auto workbook = Workbook::open(write(b));
    // A fill needs a cell style, and this book has no part to hold one.
    workbook->worksheet("Sheet1").fill(1, 1);
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);
    Archive saved = Archive::read_file(out);
    ASSERT_NE(saved.find("xl/styles.xml"), nullptr);
    // The new part goes last, so the entries already in the package keep their order.
    EXPECT_EQ(saved.entries().back().name, "xl/styles.xml");
    // The content type names the part from the package root, with a slash, while the relationship
    // below names it relative to xl/. Both are needed for a reader to find the styles and know
    // what they are.
    EXPECT_NE(part_of(out, "[Content_Types].xml")
                  .find("<Override PartName=\"/xl/styles.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"),
              std::string::npos);
    EXPECT_NE(part_of(out, "xl/_rels/workbook.xml.rels").find(std::string(rel_type) + "styles\" Target=\"styles.xml\""),
              std::string::npos);
    EXPECT_TRUE(python_zipfile_accepts(out));
    EXPECT_TRUE(openpyxl_loads(out));
    EXPECT_NO_THROW(Workbook::open(out)->worksheet("Sheet1"));
}

TEST_F(WorkbookTest, HighlightRewritesTheExistingStylesPart) {
    SHEETMERGE_NEEDS_PYTHON();
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    workbook->worksheet("Sheet1").fill(1, 2);
    const std::string out = dir.file("out.xlsx");
    workbook->save(out);
    EXPECT_NE(part_of(out, "xl/styles.xml"), part_of(path, "xl/styles.xml"));
    // The styles part was declared already, so adding a second declaration or a second entry for
    // it would be wrong.
    EXPECT_EQ(part_of(out, "[Content_Types].xml"), part_of(path, "[Content_Types].xml"));
    EXPECT_EQ(Archive::read_file(out).entries().size(), Archive::read_file(path).entries().size());
    EXPECT_TRUE(openpyxl_loads(out));
}

TEST_F(WorkbookTest, SaveInPlaceReplacesTheOpenedFile) {
    const std::string path = write(two_sheet_book());
    auto workbook = Workbook::open(path);
    workbook->worksheet("Sheet1").store(3, 1, CellValue::real(2.5));
    workbook->save(path);
    // The new content is written beside the target first, and no trace of that may remain after a
    // save that succeeded.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
    EXPECT_EQ(Workbook::open(path)->worksheet("Sheet1").read(3, 1), CellValue::real(2.5));
}

TEST_F(WorkbookTest, FailedSaveLeavesTheTargetAsItWas) {
    const std::string path = write(two_sheet_book());
    const std::string original = read_bytes(path);
    auto workbook = Workbook::open(path);
    workbook->worksheet("Sheet1").store(3, 1, CellValue::integer(1));
    // Fails the last step, when the new content is already written, so the checks below cover both
    // the untouched target and the removal of the temporary. EACCES supplies the "Permission
    // denied" in the message.
    files::file_system_ops().rename = [](const char*, const char*) {
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(error_of([&] { workbook->save(path); }),
              "Cannot save to \"" + path + "\": replacing the file failed: Permission denied");
    EXPECT_EQ(read_bytes(path), original);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

// Two sheet names whose relationship is the same part: reading both is harmless, but each holds
// its own changes, and a save could keep only one of them.
TEST_F(WorkbookTest, ChangesThroughTwoNamesOfOnePartAreRefused) {
    XlsxBuilder b;
    b.sheet("Orders", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    // Both sheet elements carry r:id="rId1", so Orders and Notes lead to xl/worksheets/sheet1.xml.
    b.part("xl/workbook.xml",
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
           "<sheet name=\"Orders\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Notes\" sheetId=\"2\" r:id=\"rId1\"/>"
           "</sheets></workbook>");
    const std::string path = write(b);
    const std::string target = dir.file("out.xlsx");
    struct Case {
        bool change_orders, change_notes;
    };
    // The refused case has to stay last, since its check expects book.xlsx alone in the folder.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.change_orders) + std::to_string(c.change_notes));
        auto workbook = Workbook::open(path);
        Worksheet& orders = workbook->worksheet("Orders");
        Worksheet& notes = workbook->worksheet("Notes");
        if (c.change_orders) orders.store(1, 1, CellValue::integer(2));
        if (c.change_notes) notes.store(2, 1, CellValue::integer(3));
        const std::string error = error_of([&] { workbook->save(target); });
        if (c.change_orders && c.change_notes) {
            // Notes is named before Orders although the workbook lists Orders first and the test
            // also opens it first.
            EXPECT_EQ(error, "Cannot save to \"" + target + "\": worksheets \"Notes\" and \"Orders\" of file \"" +
                                 path + "\" share the part \"xl/worksheets/sheet1.xml\", and both were changed");
            EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
            continue;
        }
        EXPECT_EQ(error, "");
        auto saved = Workbook::open(target);
        // A change made through one name shows through the other after saving: A1 reads 2 from
        // Notes when Orders was changed, and otherwise keeps its 1.
        EXPECT_EQ(saved->worksheet("Notes").read(1, 1), CellValue::integer(c.change_orders ? 2 : 1));
        // An empty cell reads as a default CellValue, which is what row 2 holds unless Notes was
        // changed.
        EXPECT_EQ(saved->worksheet("Orders").read(2, 1), c.change_notes ? CellValue::integer(3) : CellValue());
        // Clears the way for the next case, and for the check that the refused save wrote nothing.
        std::remove(target.c_str());
    }
}

TEST_F(WorkbookTest, SaveToAFolderFailsAndWritesNothing) {
    auto workbook = Workbook::open(write(two_sheet_book()));
    // The two targets are refused for different reasons, a folder and an empty name, and neither
    // may leave a file behind.
    EXPECT_NE(error_of([&] { workbook->save(dir.path()); }).find("is a folder"), std::string::npos);
    EXPECT_NE(error_of([&] { workbook->save(""); }).find("no file name given"), std::string::npos);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(WorkbookTest, ReleaseFreesEverything) {
    auto workbook = Workbook::open(write(two_sheet_book()));
    // Leaves an unsaved change, so there is an opened worksheet with changes of its own to be
    // freed as well.
    workbook->worksheet("Sheet1").store(1, 1, CellValue::integer(1));
    workbook->release();
    // Only destruction may follow; the sanitizers check that it frees everything exactly once.
}

}  // namespace
}  // namespace sheetmerge::workbook
