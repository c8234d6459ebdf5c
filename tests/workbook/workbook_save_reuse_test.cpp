// Saving a large sheet with a few changes carries the original's compressed blocks over where it
// kept the original's bytes: what is read back is what was stored, and the saved entry's bytes
// begin as the original's did up to the first change.
#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "workbook.h"
#include "worksheet.h"
#include "zip_reader.h"

namespace sheetmerge::workbook {
namespace {

using testing::TempDir;

constexpr const char* sheet_part = "xl/worksheets/sheet1.xml";

std::string many_rows(int count) {
    std::string rows;
    for (int row = 1; row <= count; ++row) {
        const std::string r = std::to_string(row);
        rows += "<row r=\"" + r + "\" spans=\"1:3\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r + "\"><v>" +
                std::to_string(row * 7919 % 100003) + "." + std::to_string(row % 97) + "</v></c><c r=\"C" + r +
                "\" t=\"inlineStr\"><is><t>item " + std::to_string(row % 1000) + "</t></is></c></row>";
    }
    return rows;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

struct Changes {
    const char* label;
    std::vector<std::int64_t> rows;  // the rows whose column B is stored
    bool shares_prefix;              // the saved entry's bytes begin as the original's
};

class SaveReuseTest : public ::testing::TestWithParam<Changes> {};

TEST_P(SaveReuseTest, ReadsBackWhatWasStoredAndKeptTheRest) {
    TempDir dir;
    const int rows = 40000;  // over 4 MiB of XML
    testing::XlsxBuilder().sheet("Sheet1", many_rows(rows)).write(dir.file("book.xlsx"));
    const std::string out = dir.file("out.xlsx");
    std::string expected;
    {
        auto workbook = Workbook::open(dir.file("book.xlsx"));
        Worksheet& sheet = workbook->worksheet("Sheet1");
        for (const std::int64_t row : GetParam().rows) sheet.store(row, 2, CellValue::text("changed"));
        expected = sheet.serialize();
        workbook->save(out);
    }
    const Archive before = Archive::read_file(dir.file("book.xlsx"));
    const Archive after = Archive::read_file(out);
    const ArchiveEntry* original = before.find(sheet_part);
    const ArchiveEntry* saved = after.find(sheet_part);
    ASSERT_TRUE(original && saved);
    EXPECT_TRUE(after.inflate(*saved) == expected);
    if (GetParam().shares_prefix) {
        EXPECT_GT(common_prefix(saved->compressed, original->compressed), original->compressed.size() / 2);
    }
    auto reread = Workbook::open(out);
    Worksheet& sheet = reread->worksheet("Sheet1");
    for (const std::int64_t row : GetParam().rows) EXPECT_EQ(sheet.read(row, 2), CellValue::text("changed")) << row;
    for (const std::int64_t row : {std::int64_t{1}, std::int64_t{rows / 3}, std::int64_t{rows}})
        EXPECT_EQ(sheet.read(row, 1), CellValue::integer(row)) << row;
}

INSTANTIATE_TEST_SUITE_P(Changes, SaveReuseTest,
                         ::testing::Values(Changes{"NearTheEnd", {39990}, true},
                                           Changes{"LastRowAndANewOne", {40000, 40001}, true},
                                           Changes{"Spread", {2, 5000, 5001, 20000, 39000}, false},
                                           Changes{"FirstRow", {1}, false}),
                         [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace sheetmerge::workbook
