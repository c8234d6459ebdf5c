#include "workbook/worksheet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "workbook/shared_strings.h"
#include "workbook/styles.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::string_view main_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Cell formats: 0 General, 1 a date (numFmt 14), 2 an elapsed time ([h]:mm), 3 "0.00", 4 "0%",
// 5 "#,##0", 6 a date-time (numFmt 22).
std::string styles_xml() {
    return "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"[h]:mm\"/></numFmts>"
           "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"7\">"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"9\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "</cellXfs></styleSheet>";
}

std::string shared_strings_xml() {
    return std::string("<sst xmlns=\"") + std::string(main_namespace) +
           "\"><si><t>alpha</t></si><si><r><t>be</t></r><r><t>ta</t></r></si><si><t xml:space=\"preserve\"> </t>"
           "</si></sst>";
}

// A worksheet around the given <sheetData> content, with `before` between the root and <sheetData>.
std::string sheet(std::string_view rows, std::string_view before = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
           std::string(main_namespace) +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships\">" +
           std::string(before) + "<sheetData>" + std::string(rows) +
           "</sheetData><pageMargins left=\"0.7\" "
           "right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
           "header=\"0.3\" footer=\"0.3\"/></worksheet>";
}

class WorksheetTest : public ::testing::Test {
protected:
    SharedStrings strings{shared_strings_xml(), "xl/sharedStrings.xml"};
    Styles styles{styles_xml(), "xl/styles.xml"};

    std::unique_ptr<Worksheet> open(const std::string& xml, bool date1904 = false) {
        return std::make_unique<Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles, date1904);
    }
    // Saves and opens the result, as the next run would see it.
    std::unique_ptr<Worksheet> reopen(const Worksheet& sheet_before, bool date1904 = false) {
        return open(sheet_before.serialize(), date1904);
    }
};

// Same kind and same value (CellValue's == lets 12 equal 12.0).
::testing::AssertionResult same(const CellValue& actual, const CellValue& expected) {
    if (actual.kind() == expected.kind() && actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.render() << " (kind " << static_cast<int>(actual.kind())
                                         << "), expected " << expected.render() << " (kind "
                                         << static_cast<int>(expected.kind()) << ")";
}

// The XML of cell `ref` in an unprefixed sheet: from "<c r=ref" to its end.
std::string cell_xml(const std::string& xml, const std::string& ref) {
    const std::size_t begin = xml.find("<c r=\"" + ref + "\"");
    if (begin == std::string::npos) return {};
    const std::size_t tag_end = xml.find('>', begin);
    if (xml[tag_end - 1] == '/') return xml.substr(begin, tag_end + 1 - begin);
    const std::size_t end = xml.find("</c>", tag_end);
    return xml.substr(begin, end + 4 - begin);
}

CellValue date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
    return CellValue::date_time(DateTime::from_parts(y, m, d, hh, mm, ss, us));
}

struct ReadCase {
    const char* name;
    std::string xml;
    std::int64_t row;
    std::int64_t column;
    CellValue expected;
};

class WorksheetReads : public WorksheetTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WorksheetReads, TheCellAsItsKind) {
    const auto worksheet = open(GetParam().xml);
    EXPECT_TRUE(same(worksheet->read(GetParam().row, GetParam().column), GetParam().expected));
}

const std::string strict_sheet =
    "<worksheet xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
    "t=\"s\"><v>0</v></c></row></sheetData></worksheet>";
const std::string prefixed_sheet =
    "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData><x:row "
    "r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:r><x:t>pre</x:t></x:r><x:r><x:t>fixed</x:t></x:r></x:is></x:c>"
    "</x:row></x:sheetData></x:worksheet>";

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
        ReadCase{"UnknownFormatIsANumber", sheet("<row r=\"1\"><c r=\"A1\" s=\"99\"><v>3</v></c></row>"), 1, 1,
                 CellValue::integer(3)},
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
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c></row>"), true);
    EXPECT_TRUE(same(worksheet->read(1, 1), date(1904, 1, 1)));
}

TEST_F(WorksheetTest, ReadsManyCellsOfOneRowAndJumpsBetweenRows) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
                   "<row r=\"2\"><c r=\"A2\"><v>3</v></c></row>"
                   "<row r=\"9\"><c r=\"Z9\"><v>4</v></c></row>"));
    EXPECT_TRUE(same(worksheet->read(9, 26), CellValue::integer(4)));
    EXPECT_TRUE(same(worksheet->read(1, 2), CellValue::integer(2)));
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue::integer(1)));
    EXPECT_TRUE(same(worksheet->read(2, 1), CellValue::integer(3)));
    EXPECT_TRUE(same(worksheet->read(2, 2), CellValue()));
    EXPECT_EQ(worksheet->last_row(), 9);
    EXPECT_EQ(worksheet->last_column(1), 2);
    EXPECT_EQ(worksheet->last_column(9), 26);
    EXPECT_EQ(worksheet->last_column(5), 0);
}

TEST_F(WorksheetTest, EmptySheetHasNoRows) {
    const auto worksheet = open(sheet(""));
    EXPECT_EQ(worksheet->last_row(), 0);
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue()));
    const auto self_closing = open("<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/></worksheet>");
    EXPECT_EQ(self_closing->last_row(), 0);
}

// Faults in the sheet's structure (rows, <sheetData>, the document) are found when the sheet is
// opened; faults inside a row's cells when decoding the row reaches them: reading a cell at or after
// them, or changing the row and saving.
enum class FoundWhen { opening, reading };

struct MalformedCase {
    const char* name;
    std::string xml;
    const char* detail;
    FoundWhen when;
};

class MalformedWorksheets : public WorksheetTest, public ::testing::WithParamInterface<MalformedCase> {};

void expect_malformed(const Error& error, const char* detail) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("worksheet \"Sheet1\" (xl/worksheets/sheet1.xml) is malformed: ", 0), 0u) << message;
    EXPECT_NE(message.find(detail), std::string::npos) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
}

TEST_P(MalformedWorksheets, AreRefusedNamingSheetAndPart) {
    std::unique_ptr<Worksheet> worksheet;
    try {
        worksheet = open(GetParam().xml);
    } catch (const Error& error) {
        EXPECT_EQ(GetParam().when, FoundWhen::opening) << error.what();
        expect_malformed(error, GetParam().detail);
        return;
    }
    EXPECT_EQ(GetParam().when, FoundWhen::reading) << "opened";
    try {
        for (std::int64_t row = 1; row <= 3; ++row)
            for (std::int64_t column = 1; column <= 3; ++column) worksheet->read(row, column);
        worksheet->store(1, Worksheet::max_columns, CellValue::integer(1));
        worksheet->serialize();
        FAIL() << "read and saved without error";
    } catch (const Error& error) {
        expect_malformed(error, GetParam().detail);
    }
}

std::string deeply_nested() {
    std::string inner;
    for (int i = 0; i < 300; ++i) inner = "<a>" + inner + "</a>";
    return sheet("<row r=\"1\"><c r=\"A1\"><extLst>" + inner + "</extLst></c></row>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedWorksheets,
    ::testing::Values(
        MalformedCase{"UnclosedCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></row>"), "does not match",
                      FoundWhen::reading},
        MalformedCase{"UnclosedValue", sheet("<row r=\"1\"><c r=\"A1\"><v>1</c></row>"), "does not match",
                      FoundWhen::reading},
        MalformedCase{"UnclosedRoot", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/>",
                      "is not closed", FoundWhen::opening},
        MalformedCase{"UnclosedSheetData", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData>",
                      "is not closed", FoundWhen::opening},
        MalformedCase{"CellInsideCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></x><c r=\"B1\"><v>2</v></c></row>"),
                      "a cell starts inside another cell", FoundWhen::reading},
        MalformedCase{"WrongEndOfCell", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></x></c></row>"), "</x>",
                      FoundWhen::reading},
        MalformedCase{"UnterminatedQuote", sheet("<row r=\"1\"><c r=\"A1><v>1</v></c></row>"), "value of attribute r",
                      FoundWhen::opening},
        MalformedCase{"UnterminatedComment", sheet("<row r=\"1\"><!-- </row>"), "unterminated comment",
                      FoundWhen::opening},
        MalformedCase{"UnterminatedCdata", sheet("<row r=\"1\"><c><v><![CDATA[1</v></c></row>"), "unterminated CDATA",
                      FoundWhen::opening},
        MalformedCase{"UnknownEntity", sheet("<row r=\"1\"><c t=\"str\"><v>&nbsp;</v></c></row>"), "unknown entity",
                      FoundWhen::reading},
        MalformedCase{"BareAmpersand", sheet("<row r=\"1\"><c t=\"str\"><v>a & b</v></c></row>"), "'&'",
                      FoundWhen::reading},
        MalformedCase{"BadCharacterReference", sheet("<row r=\"1\"><c t=\"str\"><v>&#1;</v></c></row>"),
                      "does not allow", FoundWhen::reading},
        MalformedCase{"LessThanInText", sheet("<row r=\"1\"><c t=\"str\"><v>1 < 2</v></c></row>"), "starts no element",
                      FoundWhen::reading},
        MalformedCase{"DigitsBeforeLetters", sheet("<row r=\"1\"><c r=\"1A\"/></row>"), "\"1A\"", FoundWhen::opening},
        MalformedCase{"RowZero", sheet("<row r=\"1\"><c r=\"B0\"/></row>"), "\"B0\"", FoundWhen::opening},
        MalformedCase{"BadReferenceBeforeTheLastCell", sheet("<row r=\"1\"><c r=\"1A\"/><c r=\"C1\"/></row>"), "\"1A\"",
                      FoundWhen::reading},
        MalformedCase{"RowInsideRow", sheet("<row r=\"1\"><c r=\"A1\"><row r=\"2\"/></c></row>"), "a row inside row 1",
                      FoundWhen::opening},
        MalformedCase{"LowerCaseColumn", sheet("<row r=\"1\"><c r=\"b1\"/></row>"), "\"b1\"", FoundWhen::opening},
        MalformedCase{"AnchoredReference", sheet("<row r=\"1\"><c r=\"$A$1\"/></row>"), "\"$A$1\"", FoundWhen::opening},
        MalformedCase{"ColumnBeyondLimit", sheet("<row r=\"1\"><c r=\"XFE1\"/></row>"), "\"XFE1\"", FoundWhen::opening},
        MalformedCase{"RowBeyondLimit", sheet("<row r=\"1048577\"/>"), "\"1048577\"", FoundWhen::opening},
        MalformedCase{"ImplicitRowBeyondLimit", sheet("<row r=\"1048576\"/><row/>"), "more rows", FoundWhen::opening},
        MalformedCase{"ImplicitCellBeyondLimit", sheet("<row r=\"1\"><c r=\"XFD1\"/><c/></row>"), "more cells",
                      FoundWhen::reading},
        MalformedCase{"BadRowNumber", sheet("<row r=\"x\"/>"), "\"x\"", FoundWhen::opening},
        MalformedCase{"RowZeroNumber", sheet("<row r=\"0\"/>"), "\"0\"", FoundWhen::opening},
        MalformedCase{"RowsOutOfOrder", sheet("<row r=\"3\"/><row r=\"2\"/>"), "row 2 comes after row 3",
                      FoundWhen::opening},
        MalformedCase{"DuplicateRow", sheet("<row r=\"2\"/><row r=\"2\"/>"), "row 2 appears twice", FoundWhen::opening},
        MalformedCase{"ImplicitRowDuplicates", sheet("<row/><row r=\"1\"/>"), "row 1 appears twice",
                      FoundWhen::opening},
        MalformedCase{"CellInOtherRow", sheet("<row r=\"2\"><c r=\"A3\"/></row>"), "cell A3 is inside row 2",
                      FoundWhen::opening},
        MalformedCase{"CellsOutOfOrder", sheet("<row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/></row>"),
                      "cell A1 comes after cell B1", FoundWhen::reading},
        MalformedCase{"DuplicateCell", sheet("<row r=\"1\"><c r=\"B1\"/><c r=\"B1\"/></row>"), "cell B1 appears twice",
                      FoundWhen::reading},
        MalformedCase{"BadArrayRange", sheet("<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:\">1</f></c></row>"),
                      "\"A1:\"", FoundWhen::opening},
        MalformedCase{"BadSharedIndex",
                      sheet("<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"x\">1</f></c></row>"), "\"x\"",
                      FoundWhen::opening},
        MalformedCase{"NoSheetData", "<worksheet xmlns=\"" + std::string(main_namespace) + "\"/>", "no <sheetData>",
                      FoundWhen::opening},
        MalformedCase{"TwoSheetData",
                      "<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/><sheetData/></worksheet>",
                      "second <sheetData>", FoundWhen::opening},
        MalformedCase{"NotAWorksheet", "<chartsheet xmlns=\"" + std::string(main_namespace) + "\"/>", "<chartsheet>",
                      FoundWhen::opening},
        MalformedCase{"Doctype", "<!DOCTYPE worksheet [<!ENTITY e \"x\">]>" + sheet(""), "document type",
                      FoundWhen::opening},
        MalformedCase{"TextAfterRoot", sheet("") + "x", "text after the root", FoundWhen::opening},
        MalformedCase{"Empty", "", "no root element", FoundWhen::opening},
        MalformedCase{"Utf16", "\xFF\xFE<\0w\0", "UTF-8", FoundWhen::opening},
        MalformedCase{"NestedTooDeeply", deeply_nested(), "nested too deeply", FoundWhen::reading},
        MalformedCase{"MismatchOutsideSheetData", sheet("", "<sheetViews><sheetView></sheetViews>"), "does not match",
                      FoundWhen::opening}),
    [](const ::testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, ReadNamesSheetCellAndIndexOfAMissingSharedString) {
    const auto worksheet = open(sheet("<row r=\"4\"><c r=\"C4\" t=\"s\"><v>7</v></c></row>"));
    try {
        worksheet->read(4, 3);
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "worksheet \"Sheet1\" (xl/worksheets/sheet1.xml): cell C4 refers to shared string 7, but the "
                     "shared string table has 3 strings");
    }
}

TEST_F(WorksheetTest, ReadRefusesValuesThatDoNotFitTheirType) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\"><v>abc</v></c><c r=\"B1\" t=\"b\"><v>2</v></c>"
                   "<c r=\"C1\" t=\"d\"><v>2024-02-30</v></c><c r=\"D1\" t=\"q\"><v>1</v></c>"
                   "<c r=\"E1\" t=\"s\"><v>-1</v></c><c r=\"F1\" s=\"x\"><v>1</v></c>"
                   "<c r=\"G1\"><f t=\"shared\" si=\"5\"/></c></row>"));
    for (std::int64_t column = 1; column <= 7; ++column) {
        try {
            worksheet->read(1, column);
            ADD_FAILURE() << "column " << column << " read without error";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("worksheet \"Sheet1\" (xl/worksheets/sheet1.xml)", 0), 0u)
                << error.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Storing

struct StoreCase {
    const char* name;
    CellValue value;
};

class StoredValues : public WorksheetTest, public ::testing::WithParamInterface<StoreCase> {
protected:
    // A sheet with rows 2 and 4 (row 2 has A2 and C2); a store can hit an existing cell (C2),
    // a new cell in an existing row (B2, D2), a new row between rows (3), before all (1) or after all (9).
    const std::string xml = sheet(
        "<row r=\"2\" spans=\"1:3\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"C2\" s=\"3\" t=\"str\" cm=\"1\" vm=\"1\" "
        "ph=\"1\"><f>A2</f><v>alpha</v></c></row>\n<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>",
        "<dimension ref=\"A2:C4\"/>");

    void check_round_trip(std::int64_t row, std::int64_t column) {
        const CellValue& value = GetParam().value;
        const auto worksheet = open(xml);
        worksheet->store(row, column, value);
        EXPECT_TRUE(same(worksheet->read(row, column), value)) << "same run";
        const auto saved = reopen(*worksheet);
        EXPECT_TRUE(same(saved->read(row, column), value)) << "after saving:\n" << worksheet->serialize();
        // The neighbours are untouched.
        EXPECT_TRUE(same(saved->read(2, 1), CellValue::text("alpha")));
        EXPECT_TRUE(same(saved->read(4, 1), CellValue::integer(4)));
    }
};

TEST_P(StoredValues, IntoAnExistingFormulaCell) { check_round_trip(2, 3); }
TEST_P(StoredValues, IntoANewCellBetweenCells) { check_round_trip(2, 2); }
TEST_P(StoredValues, IntoANewCellAfterTheLast) { check_round_trip(2, 4); }
TEST_P(StoredValues, IntoANewRowBetweenRows) { check_round_trip(3, 2); }
TEST_P(StoredValues, IntoANewFirstRow) { check_round_trip(1, 1); }
TEST_P(StoredValues, IntoANewLastRow) { check_round_trip(9, 5); }

TEST_P(StoredValues, IntoASelfClosingSheetData) {
    const CellValue& value = GetParam().value;
    const auto worksheet = open("<worksheet xmlns=\"" + std::string(main_namespace) + "\"><sheetData/></worksheet>");
    worksheet->store(3, 2, value);
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(3, 2), value)) << worksheet->serialize();
}

TEST_P(StoredValues, IntoTheSameCellTwice) {
    const auto worksheet = open(xml);
    worksheet->store(2, 3, CellValue::text("first"));
    worksheet->store(2, 3, GetParam().value);
    EXPECT_TRUE(same(worksheet->read(2, 3), GetParam().value));
    EXPECT_TRUE(same(reopen(*worksheet)->read(2, 3), GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoredValues,
    ::testing::Values(StoreCase{"Integer", CellValue::integer(12)}, StoreCase{"Negative", CellValue::integer(-3)},
                      StoreCase{"Large", CellValue::integer(9007199254740993)},
                      StoreCase{"Int64Min", CellValue::integer(INT64_MIN)}, StoreCase{"Real", CellValue::real(2.5)},
                      StoreCase{"WholeReal", CellValue::real(12.0)}, StoreCase{"Tiny", CellValue::real(1.5e-300)},
                      StoreCase{"Huge", CellValue::real(1e16)}, StoreCase{"Third", CellValue::real(1.0 / 3)},
                      StoreCase{"NegativeZero", CellValue::real(-0.0)}, StoreCase{"True", CellValue::boolean(true)},
                      StoreCase{"False", CellValue::boolean(false)}, StoreCase{"Text", CellValue::text("hello")},
                      StoreCase{"EmptyText", CellValue::text("")}, StoreCase{"Blank", CellValue::text(" ")},
                      StoreCase{"Padded", CellValue::text("  two  spaces ")},
                      StoreCase{"Markup", CellValue::text("<b>&amp;</b> \"q\" 'a'")},
                      StoreCase{"LineEnds", CellValue::text("a\r\nb\rc\n")},
                      StoreCase{"Controls", CellValue::text(std::string("\x01\x02\x1f\t", 4))},
                      StoreCase{"LiteralEscape", CellValue::text("_x000D_ and _x005F_")},
                      StoreCase{"LooksLikeFormula", CellValue::text("=A1+1")},
                      StoreCase{"Unicode", CellValue::text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
                      StoreCase{"Date", date(2024, 1, 31)}, StoreCase{"DateTime", date(2024, 1, 31, 12, 30, 15)},
                      StoreCase{"Micros", date(2024, 1, 31, 23, 59, 59, 999999)},
                      StoreCase{"BeforeSerials", date(1899, 12, 31, 6)}, StoreCase{"LeapBug", date(1900, 2, 28)},
                      StoreCase{"AncientDate", date(1, 1, 1)}, StoreCase{"LastDate", date(9999, 12, 31, 23, 59, 59)},
                      StoreCase{"Empty", CellValue()}),
    [](const ::testing::TestParamInfo<StoreCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, StoredCellKeepsReferenceAndFormatAndDropsWhatDescribedTheOldValue) {
    const auto worksheet =
        open(sheet("<row r=\"2\"><c r=\"C2\" s=\"3\" t=\"str\" cm=\"1\" vm=\"2\" ph=\"1\" x14ac:kept=\"k\" "
                   "xmlns:x14ac=\"urn:x\"><f>A2</f><v>alpha</v></c></row>"));
    worksheet->store(2, 3, CellValue::integer(5));
    EXPECT_EQ(cell_xml(worksheet->serialize(), "C2"),
              "<c r=\"C2\" x14ac:kept=\"k\" xmlns:x14ac=\"urn:x\" s=\"3\"><v>5</v></c>");
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_TRUE(worksheet->changed());
}

TEST_F(WorksheetTest, StoredTextIsAnInlineString) {
    const auto worksheet = open(sheet(""));
    worksheet->store(1, 1, CellValue::text(" a&b\r"));
    worksheet->store(1, 2, CellValue::text("_x0041_"));
    worksheet->store(1, 3, CellValue::text("plain"));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"),
              "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a&amp;b_x000D_</t></is></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\" t=\"inlineStr\"><is><t>_x005F_x0041_</t></is></c>");
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\" t=\"inlineStr\"><is><t>plain</t></is></c>");
    EXPECT_FALSE(worksheet->removed_formula());
}

TEST_F(WorksheetTest, StoredNumbersAndBooleans) {
    const auto worksheet = open(sheet(""));
    worksheet->store(1, 1, CellValue::integer(-12));
    worksheet->store(1, 2, CellValue::real(0.1));
    worksheet->store(1, 3, CellValue::real(3.0));
    worksheet->store(1, 4, CellValue::boolean(true));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\"><v>-12</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><v>0.1</v></c>");
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\"><v>3.0</v></c>");
    EXPECT_EQ(cell_xml(out, "D1"), "<c r=\"D1\" t=\"b\"><v>1</v></c>");
}

TEST_F(WorksheetTest, StoringRefusesNonFiniteNumbersAndCellsBeyondTheSheet) {
    const auto worksheet = open(sheet(""));
    EXPECT_THROW(worksheet->store(1, 1, CellValue::real(std::numeric_limits<double>::infinity())), Error);
    EXPECT_THROW(worksheet->store(1, 1, CellValue::real(std::numeric_limits<double>::quiet_NaN())), Error);
    EXPECT_THROW(worksheet->store(Worksheet::max_rows + 1, 1, CellValue::integer(1)), Error);
    EXPECT_THROW(worksheet->store(1, Worksheet::max_columns + 1, CellValue::integer(1)), Error);
    EXPECT_THROW(worksheet->fill(0, 1), Error);
    EXPECT_FALSE(worksheet->changed());
}

TEST_F(WorksheetTest, DateTimeGetsADateFormatAndNumberLosesIt) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45000</v></c><c r=\"B1\" s=\"3\"><v>1</v>"
                   "</c><c r=\"C1\" s=\"6\"><v>1</v></c></row>"));
    worksheet->store(1, 1, CellValue::integer(7));      // date format -> number format
    worksheet->store(1, 2, date(2024, 5, 6, 7, 8, 9));  // number format -> date format
    worksheet->store(1, 3, date(2024, 5, 6));           // keeps its own date format
    worksheet->store(1, 4, date(2024, 5, 6));           // new cell
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + std::to_string(styles.for_number(1)) + "\"><v>7</v></c>");
    EXPECT_EQ(cell_xml(out, "C1"), "<c r=\"C1\" s=\"6\"><v>45418</v></c>");
    EXPECT_TRUE(styles.is_date(styles.for_date_time(3, DateTime::from_parts(2024, 5, 6, 7, 8, 9))));
    EXPECT_EQ(cell_xml(out, "B1").find("s=\"" + std::to_string(styles.for_date_time(3, DateTime::from_parts(2024, 5, 6, 7, 8, 9))) + "\""), 10u);
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::integer(7)));
    EXPECT_TRUE(same(saved->read(1, 2), date(2024, 5, 6, 7, 8, 9)));
    EXPECT_TRUE(same(saved->read(1, 3), date(2024, 5, 6)));
    EXPECT_TRUE(same(saved->read(1, 4), date(2024, 5, 6)));
}

TEST_F(WorksheetTest, DateTimesIn1904Workbooks) {
    const auto worksheet = open(sheet(""), true);
    worksheet->store(1, 1, date(1904, 1, 1));
    worksheet->store(1, 2, date(1903, 12, 31));
    EXPECT_EQ(cell_xml(worksheet->serialize(), "A1").find("<v>0</v>") != std::string::npos, true);
    const auto saved = reopen(*worksheet, true);
    EXPECT_TRUE(same(saved->read(1, 1), date(1904, 1, 1)));
    EXPECT_TRUE(same(saved->read(1, 2), date(1903, 12, 31)));
}

TEST_F(WorksheetTest, StoringEmptyKeepsOnlyReferenceAndFormat) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" s=\"3\" t=\"s\" cm=\"1\"><v>0</v></c>"
                   "<c r=\"B1\" t=\"s\"><v>0</v></c><c><v>3</v></c></row>"));
    worksheet->store(1, 1, CellValue());
    worksheet->store(1, 2, CellValue());
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue()));
    EXPECT_TRUE(same(worksheet->read(1, 2), CellValue()));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"3\"/>");
    EXPECT_EQ(out.find("r=\"B1\""), std::string::npos);
    // The cell without r after the dropped one keeps its place.
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 2), CellValue()));
    EXPECT_TRUE(same(saved->read(1, 3), CellValue::integer(3)));
}

TEST_F(WorksheetTest, StoringEmptyWhereNothingIsChangesNothing) {
    const std::string xml = sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "<dimension ref=\"A1\"/>");
    const auto worksheet = open(xml);
    worksheet->store(1, 5, CellValue());
    worksheet->store(7, 1, CellValue());
    EXPECT_FALSE(worksheet->changed());
    EXPECT_EQ(worksheet->serialize(), xml);
}

struct UnchangedStoreCase {
    const char* name;
    const char* cell;
    CellValue value;
};

class StoringTheValueACellHolds : public WorksheetTest, public ::testing::WithParamInterface<UnchangedStoreCase> {};

// The merge stores a value even where the cell already holds it: such a store must leave the file alone.
TEST_P(StoringTheValueACellHolds, ChangesNothing) {
    const std::string xml = sheet(std::string("<row r=\"1\">") + GetParam().cell + "</row>");
    const auto worksheet = open(xml);
    worksheet->store(1, 1, GetParam().value);
    EXPECT_FALSE(worksheet->changed());
    EXPECT_EQ(worksheet->serialize(), xml);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoringTheValueACellHolds,
    ::testing::Values(UnchangedStoreCase{"SharedString", "<c r=\"A1\" t=\"s\"><v>0</v></c>", CellValue::text("alpha")},
                      UnchangedStoreCase{"Integer", "<c r=\"A1\" s=\"3\"><v>4</v></c>", CellValue::integer(4)},
                      UnchangedStoreCase{"Real", "<c r=\"A1\"><v>2.50</v></c>", CellValue::real(2.5)},
                      UnchangedStoreCase{"Date", "<c r=\"A1\" s=\"1\"><v>45000</v></c>", date(2023, 3, 15)},
                      UnchangedStoreCase{"Boolean", "<c r=\"A1\" t=\"b\"><v>1</v></c>", CellValue::boolean(true)},
                      UnchangedStoreCase{"ErrorText", "<c r=\"A1\" t=\"e\"><v>#N/A</v></c>", CellValue::text("#N/A")}),
    [](const ::testing::TestParamInfo<UnchangedStoreCase>& case_info) { return std::string(case_info.param.name); });

// A workbook as Mac Excel 16 writes a dynamic array (B13 spills =UNIQUE(A13:A21) over B13:B17, cm
// points at the cell metadata), with shared and plain formulas, an equal value of another kind and a
// rich-value error (vm) beside it.
const std::string formula_rows =
    "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c>"
    "<c r=\"C1\"><f>A1*12</f><v>12</v></c><c r=\"D1\" t=\"b\"><f>A1&gt;0</f><v>1</v></c><c r=\"E1\"><v>12.0</v>"
    "</c><c r=\"F1\"><f>SUM(A1:A3)</f></c><c r=\"G1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
    "<row r=\"13\"><c r=\"A13\"><v>3</v></c><c r=\"B13\" cm=\"1\"><f t=\"array\" ref=\"B13:B17\" aca=\"false\">"
    "_xlfn.UNIQUE(A13:A21)</f><v>3</v></c></row>"
    "<row r=\"16\"><c r=\"B16\"><v>4</v></c></row>";

struct EqualStoreCase {
    const char* name;
    std::int64_t row;
    std::int64_t column;
    CellValue value;
};

class StoringWhatAFormulaCellReads : public WorksheetTest, public ::testing::WithParamInterface<EqualStoreCase> {};

// Merging a workbook into itself stores what every cell reads: formulas, arrays and their attributes stay.
TEST_P(StoringWhatAFormulaCellReads, KeepsTheCellExactly) {
    const std::string xml = sheet(formula_rows);
    const auto worksheet = open(xml);
    const EqualStoreCase& c = GetParam();
    worksheet->store(c.row, c.column, c.value);
    EXPECT_TRUE(worksheet->read(c.row, c.column) == c.value);
    EXPECT_FALSE(worksheet->changed());
    EXPECT_FALSE(worksheet->removed_formula());
    EXPECT_EQ(worksheet->serialize(), xml);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoringWhatAFormulaCellReads,
    ::testing::Values(EqualStoreCase{"SharedMaster", 1, 2, CellValue::integer(2)},
                      EqualStoreCase{"SharedDependent", 2, 2, CellValue::real(4.0)},
                      EqualStoreCase{"PlainFormula", 1, 3, CellValue::real(12.0)},
                      EqualStoreCase{"TrueEqualsOne", 1, 4, CellValue::integer(1)},
                      EqualStoreCase{"IntegerOverEqualReal", 1, 5, CellValue::integer(12)},
                      EqualStoreCase{"FormulaWithoutCachedValue", 1, 6, CellValue::text("=SUM(A1:A3)")},
                      EqualStoreCase{"RichValueError", 1, 7, CellValue::text("#VALUE!")},
                      EqualStoreCase{"DynamicArrayMaster", 13, 2, CellValue::integer(3)},
                      EqualStoreCase{"DynamicArraySpilledCell", 16, 2, CellValue::integer(4)},
                      EqualStoreCase{"EmptyCellOfTheArray", 17, 2, CellValue()}),
    [](const ::testing::TestParamInfo<EqualStoreCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, EqualStoreWithHighlightChangesOnlyTheFormat) {
    const auto worksheet = open(sheet(formula_rows));
    for (const auto& [row, column] : {std::pair{13, 2}, std::pair{16, 2}, std::pair{2, 2}}) {
        worksheet->store(row, column, worksheet->read(row, column));
        worksheet->fill(row, column);
    }
    EXPECT_FALSE(worksheet->removed_formula());
    const std::string s = std::to_string(styles.highlighted(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B13"), "<c r=\"B13\" cm=\"1\" s=\"" + s +
                                        "\"><f t=\"array\" ref=\"B13:B17\" aca=\"false\">_xlfn.UNIQUE(A13:A21)</f>"
                                        "<v>3</v></c>");
    EXPECT_EQ(cell_xml(out, "B16"), "<c r=\"B16\" s=\"" + s + "\"><v>4</v></c>");
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + s + "\"><f t=\"shared\" si=\"0\"/><v>4</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(16, 2), CellValue::integer(4)));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::integer(4)));
}

TEST_F(WorksheetTest, DifferentValueOverAFormulaReplacesIt) {
    const auto worksheet = open(sheet(formula_rows));
    worksheet->store(1, 3, CellValue::integer(13));
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "C1"), "<c r=\"C1\"><v>13</v></c>");
    EXPECT_THROW(worksheet->store(16, 2, CellValue::integer(5)), Error);
    EXPECT_TRUE(same(worksheet->read(16, 2), CellValue::integer(4)));
}

TEST_F(WorksheetTest, SerializeWithoutChangesGivesTheOriginalBytes) {
    const std::string xml = "\xEF\xBB\xBF" + sheet(
                                                 "\n  <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\"><c r=\"A1\">"
                                                 "<v>1</v></c></row><!-- c --><row r=\"2\"/>\n",
                                                 "<dimension ref=\"A1:B2\"/><cols><col min=\"1\" max=\"2\" "
                                                 "width=\"9\"/></cols>");
    const auto worksheet = open(xml);
    worksheet->read(1, 1);
    EXPECT_EQ(worksheet->serialize(), xml);
}

TEST_F(WorksheetTest, UnchangedRowsAndCellsKeepTheirBytes) {
    const std::string row1 = "<row r=\"1\" ht=\"20\" customHeight=\"1\"><c r='A1' t=\"s\" ><v>0</v></c></row>";
    const std::string row2_head = "<row r=\"2\">\n  ";
    const std::string a2 = "<c r=\"A2\"><!-- note --><v> 2 </v></c>";
    const std::string c2 = "<c r=\"C2\" s=\"3\"><v>3</v></c>";
    const std::string row2_tail = "\n  <extLst/></row>";
    const std::string row3 = "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row>";
    const std::string xml = sheet(row1 + row2_head + a2 + "\n  " + c2 + row2_tail + row3);
    const auto worksheet = open(xml);
    worksheet->store(2, 2, CellValue::integer(22));
    worksheet->store(2, 3, CellValue::integer(33));
    const std::string expected = sheet(row1 + row2_head + a2 + "<c r=\"B2\"><v>22</v></c>\n  " +
                                       "<c r=\"C2\" s=\"3\"><v>33</v></c>" + row2_tail + row3);
    EXPECT_EQ(worksheet->serialize(), expected);
}

TEST_F(WorksheetTest, CellsAfterTheLastChangeOfARowKeepTheirBytes) {
    const std::string tail = "<c r='C1'  ><!-- </c> --><v>3</v></c>\n<c><v>4</v></c><extLst><ext uri=\"u\"/></extLst>";
    const auto worksheet =
        open(sheet("<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c>" + tail + "</row>"));
    worksheet->store(1, 1, CellValue::integer(10));
    worksheet->fill(1, 2);
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find("<row r=\"1\" spans=\"1:4\"><c r=\"A1\"><v>10</v></c><c r=\"B1\" s=\"" +
                       std::to_string(styles.highlighted(0)) + "\"><v>2</v></c>" + tail + "</row>"),
              std::string::npos)
        << out;
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 4), CellValue::integer(4)));
}

TEST_F(WorksheetTest, NewElementsUseThePrefixOfSheetData) {
    const auto worksheet = open(prefixed_sheet);
    worksheet->store(2, 1, CellValue::text("new"));
    worksheet->store(5, 3, CellValue::integer(5));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find("<x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t>new</x:t></x:is></x:c><x:c r=\"B2\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("</x:row><x:row r=\"5\"><x:c r=\"C5\"><x:v>5</x:v></x:c></x:row></x:sheetData>"),
              std::string::npos)
        << out;
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(2, 1), CellValue::text("new")));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::text("prefixed")));
    EXPECT_TRUE(same(saved->read(5, 3), CellValue::integer(5)));
}

TEST_F(WorksheetTest, StrictSheetsStayStrict) {
    const auto worksheet = open(strict_sheet);
    worksheet->store(1, 2, CellValue::boolean(false));
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::text("alpha")));
    EXPECT_TRUE(same(saved->read(1, 2), CellValue::boolean(false)));
}

struct DimensionCase {
    const char* name;
    const char* before;
    std::int64_t row;
    std::int64_t column;
    const char* expected;  // the ref afterwards
};

class DimensionGrowth : public WorksheetTest, public ::testing::WithParamInterface<DimensionCase> {};

TEST_P(DimensionGrowth, OnlyWhenTheUsedRangeGrows) {
    const std::string rows = "<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>";
    const auto worksheet = open(sheet(rows, std::string("<dimension ref=\"") + GetParam().before + "\"/>"));
    worksheet->store(GetParam().row, GetParam().column, CellValue::integer(1));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find(std::string("<dimension ref=\"") + GetParam().expected + "\"/>"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DimensionGrowth,
    ::testing::Values(DimensionCase{"Grows", "A1:C3", 7, 5, "A1:E7"}, DimensionCase{"Inside", "A1:C3", 2, 3, "A1:C3"},
                      DimensionCase{"UpAndLeft", "B2:C3", 1, 1, "A1:C3"},
                      DimensionCase{"FromOneCell", "B2", 4, 2, "B2:B4"}, DimensionCase{"SameCell", "B2", 2, 2, "B2"},
                      DimensionCase{"Unparsable", "bogus", 9, 9, "bogus"}),
    [](const ::testing::TestParamInfo<DimensionCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(WorksheetTest, SpansAreKeptWhileRightAndDroppedOtherwise) {
    const auto worksheet =
        open(sheet("<row r=\"1\" spans=\"1:3\" ht=\"9\"><c r=\"A1\"><v>1</v></c></row>"
                   "<row r=\"2\" spans=\"1:3\"><c r=\"A2\"><v>1</v></c></row>"));
    worksheet->store(1, 3, CellValue::integer(3));
    worksheet->store(2, 4, CellValue::integer(4));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find("<row r=\"1\" spans=\"1:3\" ht=\"9\">"), std::string::npos) << out;
    EXPECT_NE(out.find("<row r=\"2\">"), std::string::npos) << out;
}

TEST_F(WorksheetTest, SelfClosingRowGainsCells) {
    const auto worksheet = open(sheet("<row r=\"1\" ht=\"9\"/><row r=\"2\"/>"));
    worksheet->store(1, 2, CellValue::integer(2));
    const std::string out = worksheet->serialize();
    EXPECT_NE(out.find("<row r=\"1\" ht=\"9\"><c r=\"B1\"><v>2</v></c></row><row r=\"2\"/>"), std::string::npos) << out;
    EXPECT_TRUE(same(reopen(*worksheet)->read(1, 2), CellValue::integer(2)));
}

TEST_F(WorksheetTest, LastRowAndColumnCoverStores) {
    const auto worksheet = open(sheet("<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>"));
    worksheet->store(2, 7, CellValue::integer(1));
    worksheet->store(12, 3, CellValue::integer(1));
    EXPECT_EQ(worksheet->last_row(), 12);
    EXPECT_GE(worksheet->last_column(2), 7);
    EXPECT_GE(worksheet->last_column(12), 3);
}

// ---------------------------------------------------------------------------------------------
// Formulas

const std::string shared_group_rows =
    "<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c></row>"
    "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
    "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/></c></row>"
    "<row r=\"4\"><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>8</v></c></row>";

TEST_F(WorksheetTest, OverwrittenSharedMasterHandsItsFormulaOn) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->store(1, 2, CellValue::integer(100));
    EXPECT_TRUE(worksheet->removed_formula());
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\"><f t=\"shared\" si=\"0\" ref=\"B2:B4\">A2*2</f><v>4</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><v>100</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(3, 2), CellValue::text("=A3*2")));
    EXPECT_TRUE(same(saved->read(2, 2), CellValue::integer(4)));
}

TEST_F(WorksheetTest, HandoffSkipsOverwrittenMembersAndShrinksTheRange) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->store(4, 2, CellValue::integer(0));
    worksheet->store(1, 2, CellValue::integer(0));
    worksheet->store(2, 2, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\"><f t=\"shared\" si=\"0\" ref=\"B3\">A3*2</f></c>");
    EXPECT_TRUE(same(reopen(*worksheet)->read(3, 2), CellValue::text("=A3*2")));
}

TEST_F(WorksheetTest, HandoffKeepsAFillOnTheNewMaster) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->fill(2, 2);
    worksheet->store(1, 2, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + std::to_string(styles.highlighted(0)) +
                                       "\"><f t=\"shared\" si=\"0\" ref=\"B2:B4\">A2*2</f><v>4</v></c>");
}

TEST_F(WorksheetTest, HandoffAcrossATwoDimensionalGroupTranslatesBothWays) {
    const auto worksheet = open(
        sheet("<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:C2\" si=\"3\">$A1+A$1&amp;\"B1\"</f><v>1</v></c>"
              "<c r=\"C1\"><f t=\"shared\" si=\"3\"/><v>1</v></c></row>"
              "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"3\"/><v>1</v></c><c r=\"C2\"><f t=\"shared\" si=\"3\"/>"
              "<v>1</v></c></row>"));
    worksheet->store(1, 2, CellValue::integer(0));
    worksheet->store(1, 3, CellValue::integer(0));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B2"),
              "<c r=\"B2\"><f t=\"shared\" si=\"3\" ref=\"B2:C2\">$A2+A$1&amp;\"B1\"</f><v>1</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(2, 3), CellValue::integer(1)));
}

TEST_F(WorksheetTest, OverwritingADependentLeavesTheMasterAlone) {
    const std::string xml = sheet(shared_group_rows);
    const auto worksheet = open(xml);
    worksheet->store(3, 2, CellValue::integer(0));
    EXPECT_TRUE(worksheet->removed_formula());
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c>");
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\"><v>0</v></c>");
}

TEST_F(WorksheetTest, FillingAFormulaCellKeepsTheFormula) {
    const auto worksheet = open(sheet(shared_group_rows));
    worksheet->fill(1, 2);
    EXPECT_FALSE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "B1"),
              "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(0)) +
                  "\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c>");
}

const std::string array_rows =
    "<row r=\"2\"><c r=\"C2\"><f t=\"array\" ref=\"C2:C4\">A2:A4*2</f><v>1</v></c><c r=\"D2\"><f t=\"array\" "
    "ref=\"D2\">SUM(A2:A4)</f><v>6</v></c><c r=\"E2\"><f t=\"dataTable\" ref=\"E2:E3\" dt2D=\"0\" dtr=\"0\" "
    "r1=\"A1\"/><v>0</v></c></row>"
    "<row r=\"3\"><c r=\"C3\"><v>2</v></c></row>";

TEST_F(WorksheetTest, StoringIntoPartOfAnArrayFormulaIsRefused) {
    const auto worksheet = open(sheet(array_rows));
    struct Refused {
        std::int64_t row;
        std::int64_t column;
        const char* message;
    };
    for (const Refused& refused :
         {Refused{3, 3, "cannot change cell C3 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{2, 3, "cannot change cell C2 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{4, 3, "cannot change cell C4 of worksheet \"Sheet1\": it is part of the array formula C2:C4"},
          Refused{3, 5, "cannot change cell E3 of worksheet \"Sheet1\": it is part of the data table E2:E3"}}) {
        try {
            worksheet->store(refused.row, refused.column, CellValue::integer(99));
            ADD_FAILURE() << refused.message;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), refused.message);
        }
    }
    EXPECT_FALSE(worksheet->changed());
    // Filling is harmless: it changes no value.
    worksheet->fill(3, 3);
    EXPECT_TRUE(same(worksheet->read(3, 3), CellValue::integer(2)));
}

TEST_F(WorksheetTest, SingleCellArrayFormulaIsReplaced) {
    const auto worksheet = open(sheet(array_rows));
    worksheet->store(2, 4, CellValue::text("x"));
    EXPECT_TRUE(worksheet->removed_formula());
    EXPECT_EQ(cell_xml(worksheet->serialize(), "D2"), "<c r=\"D2\" t=\"inlineStr\"><is><t>x</t></is></c>");
    EXPECT_TRUE(same(worksheet->read(2, 4), CellValue::text("x")));
}

// ---------------------------------------------------------------------------------------------
// Filling

TEST_F(WorksheetTest, FillKeepsValueAndFormatCloneOfTheCell) {
    const auto worksheet =
        open(sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45000</v>"
                   "</c></row>"));
    worksheet->fill(1, 1);
    worksheet->fill(1, 2);
    EXPECT_TRUE(worksheet->changed());
    EXPECT_TRUE(same(worksheet->read(1, 1), CellValue::text("alpha")));
    EXPECT_TRUE(same(worksheet->read(1, 2), date(2023, 3, 15)));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"),
              "<c r=\"A1\" t=\"s\" s=\"" + std::to_string(styles.highlighted(0)) + "\"><v>0</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"), "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(1)) + "\"><v>45000</v></c>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 2), date(2023, 3, 15)));
}

TEST_F(WorksheetTest, FillAfterStoreAndStoreAfterFill) {
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c></row>"));
    worksheet->store(1, 1, CellValue::integer(5));
    worksheet->fill(1, 1);
    worksheet->fill(1, 2);
    worksheet->store(1, 2, CellValue::text("t"));
    const std::string highlighted = std::to_string(styles.highlighted(3));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + highlighted + "\"><v>5</v></c>");
    EXPECT_EQ(cell_xml(out, "B1"),
              "<c r=\"B1\" s=\"" + std::to_string(styles.highlighted(0)) + "\" t=\"inlineStr\"><is><t>t</t></is></c>");
}

TEST_F(WorksheetTest, FilledNewCellStartsFromTheFormatItShowed) {
    const auto worksheet =
        open(sheet("<row r=\"1\" s=\"4\" customFormat=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                   "<row r=\"2\" s=\"4\"><c r=\"A2\"><v>1</v></c></row>",
                   "<cols><col min=\"1\" max=\"1\" width=\"5\"/><col min=\"3\" max=\"5\" style=\"5\" "
                   "width=\"9\"/></cols>"));
    worksheet->fill(1, 4);  // row format wins
    worksheet->fill(2, 4);  // row without customFormat: the column's
    worksheet->fill(2, 2);  // no row or column format
    worksheet->fill(7, 5);  // new row: the column's
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "D1"), "<c r=\"D1\" s=\"" + std::to_string(styles.highlighted(4)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "D2"), "<c r=\"D2\" s=\"" + std::to_string(styles.highlighted(5)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "B2"), "<c r=\"B2\" s=\"" + std::to_string(styles.highlighted(0)) + "\"/>");
    EXPECT_EQ(cell_xml(out, "E7"), "<c r=\"E7\" s=\"" + std::to_string(styles.highlighted(5)) + "\"/>");
    const auto saved = reopen(*worksheet);
    EXPECT_TRUE(same(saved->read(1, 4), CellValue()));
    EXPECT_TRUE(same(saved->read(1, 1), CellValue::integer(1)));
}

TEST_F(WorksheetTest, StoredValueInANewCellTakesTheFormatItShowed) {
    const auto worksheet =
        open(sheet("<row r=\"1\" s=\"1\" customFormat=\"1\"/>", "<cols><col min=\"2\" max=\"2\" style=\"3\"/></cols>"));
    worksheet->store(1, 1, CellValue::integer(45000));  // a date row: the number must stay a number
    worksheet->store(3, 2, CellValue::real(1.5));
    const std::string out = worksheet->serialize();
    EXPECT_EQ(cell_xml(out, "A1"), "<c r=\"A1\" s=\"" + std::to_string(styles.for_number(1)) + "\"><v>45000</v></c>");
    EXPECT_EQ(cell_xml(out, "B3"), "<c r=\"B3\" s=\"3\"><v>1.5</v></c>");
    EXPECT_TRUE(same(reopen(*worksheet)->read(1, 1), CellValue::integer(45000)));
}

TEST_F(WorksheetTest, ReleaseFreesTheSheet) {
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
    worksheet->release();
    EXPECT_EQ(worksheet->last_row(), 0);
    EXPECT_EQ(worksheet->name(), "Sheet1");
}

}  // namespace
}  // namespace sheetmerge::workbook
