// The export that releases the source's XML behind it gives what the export without it gives:
// texts that outlive the released blocks, a shared formula read through a master in a block long
// passed, and the line and column of a malformed cell far below, on one thread and many.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chunked_export.h"
#include "error.h"
#include "support/export_outcome.h"
#include "support/side_fixture.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

using testing::TestSide;

std::string outcome_of(const ExportScan& scan, unsigned threads, std::int64_t chunk_rows) {
    return testing::export_outcome([&] { return export_in_chunks(scan, threads, chunk_rows); });
}

// About 4 MB of rows, one a line: a key in A, a long text in B, in C a shared formula whose master
// is in row 2 (without a cached value below row 15000), and `last_cell` ending the last row.
std::string large_sheet(const std::string& last_cell) {
    std::string xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n<sheetData>\n";
    xml += "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>K</t></is></c></row>\n";
    const std::string filler(150, 'f');
    for (int row = 2; row <= 20000; ++row) {
        xml += fmt::format(
            "<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t>k{0}</t></is></c>"
            "<c r=\"B{0}\" t=\"inlineStr\"><is><t>{1}{0}</t></is></c>",
            row, filler);
        if (row == 2)
            xml += "<c r=\"C2\" t=\"str\"><f t=\"shared\" ref=\"C2:C20000\" si=\"0\">A2&amp;\"x\"</f><v>k2x</v></c>";
        else if (row < 15000)
            xml += fmt::format("<c r=\"C{0}\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>k{0}x</v></c>", row);
        else
            xml += fmt::format("<c r=\"C{0}\"><f t=\"shared\" si=\"0\"/></c>", row);
        if (row == 20000) xml += last_cell;
        xml += "</row>\n";
    }
    return xml + "</sheetData>\n</worksheet>\n";
}

TEST(ChunkedExportReleaseTest, GivesWhatTheExportWithoutReleaseGives) {
    struct Case {
        const char* what;
        std::string last_cell;
        bool fails;
    };
    const Case cases[] = {
        {"every row read", "", false},
        {"a malformed cell in the last row", "<c r=\"D20000\" s=\"x\"><v>1</v></c>", true},
    };
    for (const auto& c : cases) {
        const std::string xml = large_sheet(c.last_cell);
        TestSide kept("src.xlsx", xml, "K", std::vector<std::string>{"P"}, 10, 10, false, false);
        const std::vector<std::int64_t> with_d = {1, 2, 3, 4};
        const ExportScan whole{*kept.sheet, "src.xlsx", 2, kept.sheet->last_row(), with_d, 10};
        const std::string expected = outcome_of(whole, 1, 4096);
        ASSERT_EQ(expected.starts_with("fails: "), c.fails) << c.what << ": " << expected.substr(0, 300);
        if (c.fails) {
            EXPECT_NE(expected.find("line 20002, column 313"), std::string::npos) << expected;
        }
        for (const unsigned threads : {1u, 3u, 7u}) {
            for (const std::int64_t chunk_rows : {64, 4096}) {
                TestSide released("src.xlsx", xml, "K", std::vector<std::string>{"P"}, 10, 10, false, false);
                const ExportScan scan{*released.sheet,     "src.xlsx", 2, released.sheet->last_row(), with_d, 10,
                                      released.sheet.get()};
                EXPECT_EQ(outcome_of(scan, threads, chunk_rows), expected)
                    << c.what << ", " << threads << " threads, chunks of " << chunk_rows;
            }
        }
    }
}

}  // namespace
}  // namespace sheetmerge
