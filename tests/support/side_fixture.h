#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "shared_strings.h"
#include "side.h"
#include "styles.h"
#include "support/sheet_xml.h"
#include "worksheet.h"

namespace sheetmerge::testing {

// A side over a worksheet built from its XML, without a workbook file behind it.
struct TestSide {
    workbook::SharedStrings strings;
    workbook::Styles styles{date_styles_xml(), "xl/styles.xml"};
    std::unique_ptr<workbook::Worksheet> sheet;
    Side side;

    TestSide(const std::string& name, const std::string& xml, std::optional<std::string> join,
             std::optional<std::vector<std::string>> merge, std::int64_t max_rows = 10, std::int64_t max_columns = 10,
             bool verbose = true, bool debug = false)
        : side(name, std::move(join), std::move(merge), max_rows, max_columns, verbose, debug) {
        sheet =
            std::make_unique<workbook::Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles, false);
        side.sheet = sheet.get();
    }
    TestSide(const std::string& name, const SheetXml& xml, std::optional<std::string> join,
             std::optional<std::vector<std::string>> merge, std::int64_t max_rows = 10, std::int64_t max_columns = 10,
             bool verbose = true, bool debug = false)
        : TestSide(name, xml.str(), std::move(join), std::move(merge), max_rows, max_columns, verbose, debug) {}
};

// What the sides write to standard output during `body`.
template <typename Body>
std::string captured_stdout(Body body) {
    flush_log();
    ::testing::internal::CaptureStdout();
    body();
    flush_log();
    return ::testing::internal::GetCapturedStdout();
}

// Text cells holding this marker become cells that cannot be read: a date-time cell whose text is
// no date.
inline const char* const unreadable = "#unreadable#";

inline std::string with_unreadable_cells(std::string xml) {
    const std::string text_cell =
        std::string(" t=\"inlineStr\"><is><t xml:space=\"preserve\">") + unreadable + "</t></is>";
    const std::string bad_cell = " t=\"d\"><v>garbage</v>";
    for (auto at = xml.find(text_cell); at != std::string::npos; at = xml.find(text_cell, at))
        xml.replace(at, text_cell.size(), bad_cell);
    return xml;
}

}  // namespace sheetmerge::testing
