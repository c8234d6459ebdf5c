// One cell read as a CellValue: every cell type, dates by number format and date system, and the
// errors of values that do not fit their type.
#include "cell_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/worksheet_fixture.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

// One sheet, the cell to read from it and the value that must come back. Each case stands alone,
// so a row of the table can be added or removed without touching the others.
struct ReadCase {
    // Becomes the last part of the test's name through the lambda that ends the table. GoogleTest
    // accepts only letters, digits and underscores there, and two cases must not have the same
    // name.
    const char* name;
    // The worksheet's whole XML. `sheet()` wraps the rows for most cases; the strict-namespace and
    // prefixed cases pass a complete document instead, since it is the elements around and above
    // the cells that differ there.
    std::string xml;
    // One-based, as is the column: row 1, column 2 is B1. Values past the sheet's limits are
    // allowed and expect an empty cell, not an error.
    std::int64_t row;
    std::int64_t column;
    // A default `CellValue()` stands for an empty cell, which is not the same as empty text:
    // `<v></v>` without a type expects the former, an inline string holding `<t/>` expects
    // `text("")`.
    CellValue expected;
};

// `WithParamInterface` adds only the parameter. `TestWithParam` would bring in a second
// `::testing::Test` base beside the one that `WorksheetTest` already has.
class WorksheetReads : public WorksheetTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WorksheetReads, TheCellAsItsKind) {
    // The cases rely on the shared strings and styles that the fixture supplies: strings 0, 1 and
    // 2 are "alpha", "beta" and a single space, style 1 is a date format, style 6 shows date and
    // time, and style 2 is elapsed time. Changing them in the fixture changes what these cases
    // mean. Without a second argument, serials count in the 1900 system, so 45000 is 15 March
    // 2023.
    const auto worksheet = open(GetParam().xml);
    EXPECT_TRUE(same(worksheet->read(GetParam().row, GetParam().column), GetParam().expected));
}

// The spelling of a number picks its kind: 12 is an integer, 12.0 and 1E3 are reals, and
// 9223372036854775808, one past the 64-bit maximum, turns real. A formula yields its cached value,
// or its own text after "=" when that value is missing or empty. B2 shares the formula A1*2 of B1
// one row up, so it reads as =A2*2. Escapes are decoded once: _x005F_ gives an underscore, and the
// _x0041_ this forms stays as it is. Rows and cells without a reference follow their predecessor,
// so a bare cell after C1 is column 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorksheetReads,
    ::testing::Values(
        ReadCase{"Integer", sheet("<row r=\"1\"><c r=\"A1\"><v>42</v></c></row>"), 1, 1, CellValue::integer(42)},
        ReadCase{"TypedNumber", sheet("<row r=\"1\"><c r=\"A1\" t=\"n\"><v>-7</v></c></row>"), 1, 1,
                 CellValue::integer(-7)},
        ReadCase{"PlusSign", sheet("<row r=\"1\"><c r=\"A1\"><v>+5</v></c></row>"), 1, 1, CellValue::integer(5)},
        ReadCase{"PaddedNumber", sheet("<row r=\"1\"><c r=\"A1\"><v> 12\n</v></c></row>"), 1, 1,
                 CellValue::integer(12)},
        ReadCase{"Fraction", sheet("<row r=\"1\"><c r=\"A1\"><v>2.5</v></c></row>"), 1, 1, CellValue::real(2.5)},
        ReadCase{"WholeFraction", sheet("<row r=\"1\"><c r=\"A1\"><v>12.0</v></c></row>"), 1, 1, CellValue::real(12.0)},
        ReadCase{"Exponent", sheet("<row r=\"1\"><c r=\"A1\"><v>1E3</v></c></row>"), 1, 1, CellValue::real(1000)},
        ReadCase{"SmallExponent", sheet("<row r=\"1\"><c r=\"A1\"><v>1.5e-05</v></c></row>"), 1, 1,
                 CellValue::real(1.5e-05)},
        ReadCase{"BeyondInt64", sheet("<row r=\"1\"><c r=\"A1\"><v>9223372036854775808</v></c></row>"), 1, 1,
                 CellValue::real(9223372036854775808.0)},
        ReadCase{"Int64Max", sheet("<row r=\"1\"><c r=\"A1\"><v>9223372036854775807</v></c></row>"), 1, 1,
                 CellValue::integer(9223372036854775807)},
        ReadCase{"SharedString", sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"), 1, 1,
                 CellValue::text("alpha")},
        ReadCase{"RichSharedString", sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>"), 1, 1,
                 CellValue::text("beta")},
        ReadCase{"BlankSharedString", sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c></row>"), 1, 1,
                 CellValue::text(" ")},
        ReadCase{"InlineString", sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>hi</t></is></c></row>"), 1, 1,
                 CellValue::text("hi")},
        ReadCase{"InlineRichText",
                 sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>Bo</t></r><r><t>ld</t></r>"
                       "<rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></is></c></row>"),
                 1, 1, CellValue::text("Bold")},
        ReadCase{"WhiteSpaceOnly",
                 sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">  </t></is></c></row>"),
                 1, 1, CellValue::text("  ")},
        ReadCase{"EmptyInlineString", sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t/></is></c></row>"), 1, 1,
                 CellValue::text("")},
        ReadCase{"EscapedCarriageReturn",
                 sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a_x000D_b</t></is></c></row>"), 1, 1,
                 CellValue::text("a\rb")},
        ReadCase{"EscapedUnderscore",
                 sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>_x005F_x0041_</t></is></c></row>"), 1, 1,
                 CellValue::text("_x0041_")},
        ReadCase{"References",
                 sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&amp;&#65;&#x42;&lt;</t></is></c></row>"), 1, 1,
                 CellValue::text("&AB<")},
        ReadCase{"Cdata", sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[<b>]]></t></is></c></row>"),
                 1, 1, CellValue::text("<b>")},
        ReadCase{"RawLineEnds", sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a\r\nb</t></is></c></row>"), 1,
                 1, CellValue::text("a\nb")},
        ReadCase{"FormulaString", sheet("<row r=\"1\"><c r=\"A1\" t=\"str\"><f>A2&amp;\"x\"</f><v>bx</v></c></row>"), 1,
                 1, CellValue::text("bx")},
        ReadCase{"FormulaEmptyString", sheet("<row r=\"1\"><c r=\"A1\" t=\"str\"><f>\"\"</f><v></v></c></row>"), 1, 1,
                 CellValue::text("")},
        ReadCase{"True", sheet("<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c></row>"), 1, 1, CellValue::boolean(true)},
        ReadCase{"False", sheet("<row r=\"1\"><c r=\"A1\" t=\"b\"><v>0</v></c></row>"), 1, 1,
                 CellValue::boolean(false)},
        ReadCase{"Error", sheet("<row r=\"1\"><c r=\"A1\" t=\"e\"><v>#N/A</v></c></row>"), 1, 1,
                 CellValue::text("#N/A")},
        ReadCase{"IsoDate", sheet("<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-02-29</v></c></row>"), 1, 1,
                 date(2024, 2, 29)},
        ReadCase{"IsoDateTime", sheet("<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-02-29T13:45:30</v></c></row>"), 1, 1,
                 date(2024, 2, 29, 13, 45, 30)},
        ReadCase{"IsoFraction", sheet("<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-02-29T13:45:30.25Z</v></c></row>"), 1,
                 1, date(2024, 2, 29, 13, 45, 30, 250000)},
        ReadCase{"DateFormat", sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45000</v></c></row>"), 1, 1,
                 date(2023, 3, 15)},
        ReadCase{"DateTimeFormat", sheet("<row r=\"1\"><c r=\"A1\" s=\"6\"><v>45000.75</v></c></row>"), 1, 1,
                 date(2023, 3, 15, 18)},
        ReadCase{"DateFormatOutOfCalendar", sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>-1</v></c></row>"), 1, 1,
                 CellValue::integer(-1)},
        ReadCase{"ElapsedTimeIsANumber", sheet("<row r=\"1\"><c r=\"A1\" s=\"2\"><v>1.5</v></c></row>"), 1, 1,
                 CellValue::real(1.5)},
        ReadCase{"FormulaCachedValue", sheet("<row r=\"1\"><c r=\"A1\"><f>1+2</f><v>3</v></c></row>"), 1, 1,
                 CellValue::integer(3)},
        ReadCase{"FormulaWithoutValue", sheet("<row r=\"1\"><c r=\"A1\"><f>SUM(B1:B3)</f></c></row>"), 1, 1,
                 CellValue::text("=SUM(B1:B3)")},
        ReadCase{"FormulaWithEmptyValue", sheet("<row r=\"1\"><c r=\"A1\"><f>B1</f><v/></c></row>"), 1, 1,
                 CellValue::text("=B1")},
        ReadCase{"FormulaReferences", sheet("<row r=\"1\"><c r=\"A1\"><f>B1&lt;C1</f></c></row>"), 1, 1,
                 CellValue::text("=B1<C1")},
        ReadCase{"SharedFormulaDependent",
                 sheet("<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c></row>"
                       "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"0\"/></c></row>"),
                 2, 2, CellValue::text("=A2*2")},
        ReadCase{"EmptyCell", sheet("<row r=\"1\"><c r=\"A1\"/></row>"), 1, 1, CellValue()},
        ReadCase{"StyledEmptyCell", sheet("<row r=\"1\"><c r=\"A1\" s=\"3\"></c></row>"), 1, 1, CellValue()},
        ReadCase{"EmptyValue", sheet("<row r=\"1\"><c r=\"A1\"><v></v></c></row>"), 1, 1, CellValue()},
        ReadCase{"MissingCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c></row>"), 1, 2,
                 CellValue()},
        ReadCase{"MissingRow", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"3\"/>"), 2, 1, CellValue()},
        ReadCase{"BeyondLastRow", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"), Worksheet::max_rows + 1, 1,
                 CellValue()},
        ReadCase{"BeyondLastColumn", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"), 1,
                 Worksheet::max_columns + 1, CellValue()},
        ReadCase{"LastCell", sheet("<row r=\"1048576\"><c r=\"XFD1048576\"><v>9</v></c></row>"), Worksheet::max_rows,
                 Worksheet::max_columns, CellValue::integer(9)},
        ReadCase{"RowsWithoutNumbers", sheet("<row><c><v>1</v></c></row><row><c/><c><v>2</v></c></row>"), 2, 2,
                 CellValue::integer(2)},
        ReadCase{"RowAfterNumberedRow", sheet("<row r=\"5\"><c r=\"A5\"/></row><row><c><v>6</v></c></row>"), 6, 1,
                 CellValue::integer(6)},
        ReadCase{"CellAfterNumberedCell", sheet("<row r=\"1\"><c r=\"C1\"><v>3</v></c><c><v>4</v></c></row>"), 1, 4,
                 CellValue::integer(4)},
        ReadCase{"SingleQuotes", sheet("<row r='1'><c r='A1' t='s'><v>0</v></c></row>"), 1, 1,
                 CellValue::text("alpha")},
        ReadCase{"GreaterThanInAttribute",
                 sheet("<row r=\"1\"><c r=\"A1\" x:y=\"a>b\" xmlns:x=\"u\"><v>1</v></c></row>"), 1, 1,
                 CellValue::integer(1)},
        ReadCase{"CommentsAndInstructions",
                 sheet("<!--<row r=\"1\">--><row r=\"1\"><?pi <c r=\"A1\"><v>9</v></c>?><!-- c --><c r=\"A1\"><v>1<!-- "
                       "--></v></c></row>"),
                 1, 1, CellValue::integer(1)},
        ReadCase{"CdataNumber", sheet("<row r=\"1\"><c r=\"A1\"><v><![CDATA[42]]></v></c></row>"), 1, 1,
                 CellValue::integer(42)},
        ReadCase{"ReferenceInNumber", sheet("<row r=\"1\"><c r=\"A1\"><v>&#52;2</v></c></row>"), 1, 1,
                 CellValue::integer(42)},
        ReadCase{"ExtensionChildren",
                 sheet("<row r=\"1\"><c r=\"A1\"><v>1</v><extLst><ext uri=\"u\"><v>2</v></ext></extLst></c>"
                       "<extLst/></row>"),
                 1, 1, CellValue::integer(1)},
        ReadCase{"StrictNamespace", strict_sheet, 1, 1, CellValue::text("alpha")},
        ReadCase{"PrefixedElements", prefixed_sheet, 2, 2, CellValue::text("prefixed")},
        ReadCase{"ForeignElementsAreNotCells",
                 sheet("<row r=\"1\"><o:c r=\"A1\" xmlns:o=\"urn:other\"><v>1</v></o:c></row>"), 1, 1, CellValue()}),
    [](const ::testing::TestParamInfo<ReadCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, DatesFollowThe1904System) {
    // `true` selects the 1904 date system. Style 1 is the date format that the table above reads
    // in the 1900 system, so only the starting day differs.
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c></row>"), true);
    // Serial 0 is the first day itself in this system. The two systems lie 1462 days apart, so
    // using the wrong one gives a date about four years off.
    EXPECT_TRUE(same(worksheet->read(1, 1), date(1904, 1, 1)));
}

// Checks the message word for word, because it is what leads a user to the faulty cell: sheet
// name, part path, cell reference, index and table size.
TEST_F(WorksheetTest, ReadNamesSheetCellAndIndexOfAMissingSharedString) {
    // Index 7 lies past a table of three strings, whose last index is 2. Opening the sheet must
    // still succeed: it happens outside the `try`, so an error thrown here would end the test as a
    // failure.
    const auto worksheet = open(sheet("<row r=\"4\"><c r=\"C4\" t=\"s\"><v>7</v></c></row>"));
    try {
        // Row 4, column 3 is C4. The two numbers differ on purpose of the check: swapped, they
        // would name D3, which the sheet lacks, and the read would return an empty cell without
        // throwing.
        worksheet->read(4, 3);
        // Reached only when the read returns normally; without it, a missing error would pass
        // unnoticed.
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): cell C4 refers to shared string 7, but the "
                     "shared string table has 3 strings");
    }
}

// One cell for each refusal: text that is no number, a boolean other than 0 or 1, 30 February, an
// unknown cell type, a negative shared string index, a style index that is no number, and a member
// of shared formula group 5, which has no master in the sheet.
TEST_F(WorksheetTest, ReadRefusesValuesThatDoNotFitTheirType) {
    // All seven cells share one worksheet, so the test also shows that a refused read leaves it
    // usable for the next one.
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\"><v>abc</v></c><c r=\"B1\" t=\"b\"><v>2</v></c>"
                   "<c r=\"C1\" t=\"d\"><v>2024-02-30</v></c><c r=\"D1\" t=\"q\"><v>1</v></c>"
                   "<c r=\"E1\" t=\"s\"><v>-1</v></c><c r=\"F1\" s=\"x\"><v>1</v></c>"
                   "<c r=\"G1\"><f t=\"shared\" si=\"5\"/></c></row>"));
    // The bound must match the number of cells above. An eighth cell would go unread, while a
    // larger bound would read an empty cell and be reported as a failure.
    for (std::int64_t column = 1; column <= 7; ++column) {
        try {
            worksheet->read(1, column);
            // Unlike `FAIL()`, this does not leave the function, so the remaining columns are
            // still checked.
            ADD_FAILURE() << "column " << column << " read without error";
        } catch (const Error& error) {
            // Searching backwards from position 0 can match only at the start, so the result is 0
            // exactly when the message begins with this prefix. The rest of the message differs
            // from cell to cell and is left open.
            EXPECT_EQ(std::string(error.what()).rfind("worksheet \"Sheet1\" (xl/worksheets/sheet1.xml)", 0), 0u)
                << error.what();
        }
    }
}

// The shared formula group a cell is a member of, as reading its formula, handing a group on and
// overwriting a master all take it: the t and si of the cell's <f>, si a 32-bit index.
struct MembershipCase {
    // A lone cell element, with the prefix `x` that the test binds in the start tag it puts in
    // front.
    const char* cell;
    // True as soon as the cell's own `<f>` has the type "shared", even if its index cannot be
    // used.
    bool shared;
    // Empty both for a cell without a shared formula and for one whose index is missing or
    // unreadable; `shared` tells the two apart.
    std::optional<std::uint32_t> group;
};

class SharedMembership : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(SharedMembership, IsTheSiOfASharedFormula) {
    // The root is never closed: one start tag and the cell are all that gets parsed. The text is
    // kept in a variable because the scanner's position is an offset that `parse_cell` applies to
    // the same string.
    const std::string xml = std::string("<worksheet xmlns:x=\"u\">") + GetParam().cell;
    xml::Scanner scanner(xml);
    // `next()` has to run before the position is taken below, as it moves the scanner past the
    // root's start tag to the cell. Only `x` is bound to the namespace "u", so an `<f>` without
    // the prefix does not count as the cell's formula.
    const xml::NamespacePrefixes main(scanner.next(), {"u"});
    const ParsedCell cell = parse_cell(xml, scanner.position(), main);
    EXPECT_EQ(has_shared_formula(cell), GetParam().shared);
    // Compares optionals, so group 0 is a real group and not equal to having none.
    EXPECT_EQ(shared_group(cell), GetParam().group);
}

// The index must be plain digits within 32 bits: 4294967295 is accepted and 4294967296 is not, nor
// is " 1" with its leading space, although a cell's `<v>` may be padded. A `t` or `si` on the cell
// itself, or an `si` on an array formula, makes no membership. With no name generator, GoogleTest
// numbers these cases by position, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cells, SharedMembership,
    ::testing::Values(MembershipCase{"<x:c r=\"A1\"><x:v>1</x:v></x:c>", false, std::nullopt},
                      MembershipCase{"<x:c r=\"A1\"><x:f>B1</x:f></x:c>", false, std::nullopt},
                      MembershipCase{"<x:c r=\"A1\"><x:f t=\"array\" ref=\"A1\" si=\"0\">B1</x:f></x:c>", false,
                                     std::nullopt},
                      MembershipCase{"<x:c r=\"A1\" t=\"shared\" si=\"1\"><x:f>B1</x:f></x:c>", false, std::nullopt},
                      MembershipCase{"<x:c r=\"A1\"><f t=\"shared\" si=\"1\"/></x:c>", false, std::nullopt},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\"3\"/></x:c>", true, 3u},
                      MembershipCase{"<x:c r=\"A1\"><x:f t=\"shared\" ref=\"A1:A4\" si=\"0\">B1</x:f></x:c>", true, 0u},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\"4294967295\"/></x:c>", true, 4294967295u},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\"/></x:c>", true, std::nullopt},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\"x\"/></x:c>", true, std::nullopt},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\"-1\"/></x:c>", true, std::nullopt},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\" 1\"/></x:c>", true, std::nullopt},
                      MembershipCase{"<x:c r=\"A2\"><x:f t=\"shared\" si=\"4294967296\"/></x:c>", true, std::nullopt}));

}  // namespace
}  // namespace sheetmerge::workbook
