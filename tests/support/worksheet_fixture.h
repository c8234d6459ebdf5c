#pragma once

// The worksheet tests' shared fixture: a stylesheet and shared string table with known entries, the
// worksheet XML around given rows, a test class that opens and reopens sheets, and the check of a
// refused malformed sheet.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "cell_value.h"
#include "error.h"
#include "shared_strings.h"
#include "styles.h"
#include "worksheet.h"

namespace sheetmerge::testing {

constexpr std::string_view main_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Cell formats: 0 General, 1 a date (numFmt 14), 2 an elapsed time ([h]:mm), 3 "0.00", 4 "0%",
// 5 "#,##0", 6 a date-time (numFmt 22).
std::string styles_xml();
// Shared strings 0 "alpha", 1 "beta" (two runs), 2 " ".
std::string shared_strings_xml();
// A worksheet around the given <sheetData> content, with `before` between the root and <sheetData>.
std::string sheet(std::string_view rows, std::string_view before = "");

// The same small sheet in the strict namespace, and one with prefixed element names.
inline const std::string strict_sheet =
    "<worksheet xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
    "t=\"s\"><v>0</v></c></row></sheetData></worksheet>";
inline const std::string prefixed_sheet =
    "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData><x:row "
    "r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:r><x:t>pre</x:t></x:r><x:r><x:t>fixed</x:t></x:r></x:is></x:c>"
    "</x:row></x:sheetData></x:worksheet>";

class WorksheetTest : public ::testing::Test {
protected:
    workbook::SharedStrings strings{shared_strings_xml(), "xl/sharedStrings.xml"};
    workbook::Styles styles{styles_xml(), "xl/styles.xml"};

    std::unique_ptr<workbook::Worksheet> open(const std::string& xml, bool date1904 = false) {
        return std::make_unique<workbook::Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles,
                                                     date1904);
    }
    // Saves and opens the result, as the next run would see it: with the stylesheet read back from
    // what it saves, so that the formats this run added are formats of the file.
    std::unique_ptr<workbook::Worksheet> reopen(const workbook::Worksheet& sheet_before, bool date1904 = false) {
        saved_styles.emplace_back(styles.serialize(), "xl/styles.xml");
        return std::make_unique<workbook::Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", sheet_before.serialize(),
                                                     strings, saved_styles.back(), date1904);
    }
    std::deque<workbook::Styles> saved_styles;  // the reopened sheets' stylesheets
};

// Same kind and same value (CellValue's == lets 12 equal 12.0).
::testing::AssertionResult same(const CellValue& actual, const CellValue& expected);
// The XML of cell `ref` in an unprefixed sheet: from "<c r=ref" to its end.
std::string cell_xml(const std::string& xml, const std::string& ref);
CellValue date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int us = 0);

// Malformed XML anywhere and faults in the sheet's structure (rows, <sheetData>, the document, an
// unordered row) are found when the sheet is opened; other faults inside an ordered row's cells (a
// cell reference that names no cell) when decoding the row reaches them: reading a cell at or after
// them, or changing the row.
enum class FoundWhen { opening, reading };

struct MalformedCase {
    const char* name;
    std::string xml;
    const char* detail;
    FoundWhen when;
};

class MalformedWorksheets : public WorksheetTest, public ::testing::WithParamInterface<MalformedCase> {};

}  // namespace sheetmerge::testing
