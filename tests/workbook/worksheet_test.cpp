// The worksheet façade: what the sheet holds once released.
#include "worksheet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worksheet_fixture.h"

namespace sheetmerge::workbook {
namespace {

using namespace ::sheetmerge::testing;

TEST_F(WorksheetTest, ReleaseFreesTheSheet) {
    const auto worksheet = open(sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
    worksheet->release();
    EXPECT_EQ(worksheet->last_row(), 0);
    EXPECT_EQ(worksheet->name(), "Sheet1");
}

// Prefetching is a hint only: any row number, on any sheet, changes nothing of what reads give.
TEST_F(WorksheetTest, PrefetchingAnyRowChangesNothing) {
    const auto empty = open(sheet(""));
    const auto rows =
        open(sheet("<row r=\"2\"><c r=\"A2\"><v>1</v></c></row><row r=\"5\"><c r=\"B5\"><v>2</v></c></row>"));
    for (const auto* worksheet : {empty.get(), rows.get()}) {
        for (const std::int64_t row : {-1LL, 0LL, 1LL, 2LL, 3LL, 5LL, 6LL, 1048576LL, 1LL << 40}) {
            worksheet->prefetch_entry(row);
            worksheet->prefetch_cells(row);
        }
    }
    EXPECT_TRUE(same(rows->read(2, 1), CellValue::integer(1)));
    EXPECT_TRUE(same(rows->read(5, 2), CellValue::integer(2)));
    EXPECT_TRUE(same(empty->read(1, 1), CellValue()));
}

}  // namespace
}  // namespace sheetmerge::workbook
