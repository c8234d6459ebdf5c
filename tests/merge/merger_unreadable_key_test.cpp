// A whole merge over a destination whose join column holds a cell that cannot be read (an ISO
// date cell holding "garbage") below the row a key matches: only a key whose scan reaches that
// cell fails the run, and then nothing is saved.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "merger.h"
#include "support/side_fixture.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "workbook.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

std::string text_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

TEST(UnreadableKeyRunTest, OnlyAScanThatReachesTheCellFails) {
    struct Case {
        const char* what;
        const char* source_key;
        const char* error;  // nullptr: the merge succeeds
    };
    const Case cases[] = {
        {"key above the cell", "A", nullptr},
        {"key below the cell", "B", "cell A3 holds \"garbage\""},
        {"key missing", "Z", "cell A3 holds \"garbage\""},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const std::string dest = dir.file("dest.xlsx");
        const std::string source = dir.file("source.xlsx");
        testing::XlsxBuilder()
            .sheet("Sheet1", "<row r=\"1\">" + text_cell("A1", "SKU") + text_cell("B1", "Price") + "</row>" +
                                 "<row r=\"2\">" + text_cell("A2", "A") + "</row>" +
                                 "<row r=\"3\"><c r=\"A3\" t=\"d\"><v>garbage</v></c></row>" + "<row r=\"4\">" +
                                 text_cell("A4", "B") + "</row>")
            .write(dest);
        testing::XlsxBuilder()
            .sheet("Sheet1", "<row r=\"1\">" + text_cell("A1", "SKU") + text_cell("B1", "Price") + "</row>" +
                                 "<row r=\"2\">" + text_cell("A2", c.source_key) + "<c r=\"B2\"><v>7</v></c></row>")
            .write(source);
        const std::string before = testing::read_bytes(dest);
        std::string error;
        testing::captured_stdout([&] {
            error = testing::error_of([&] {
                merge(dest, source, "Sheet1", "Sheet1", "SKU", std::vector<std::string>{"Price"}, 10, 10, std::nullopt,
                      false, false, false, false, false);
            });
        });
        if (!c.error) {
            EXPECT_EQ(error, "") << c.what;
            auto saved = workbook::Workbook::open(dest);
            EXPECT_EQ(saved->worksheet("Sheet1").read(2, 2), CellValue::integer(7)) << c.what;
        } else {
            EXPECT_NE(error.find("File \"" + dest + "\""), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            EXPECT_EQ(testing::read_bytes(dest), before) << c.what;
        }
    }
}

}  // namespace
}  // namespace sheetmerge
