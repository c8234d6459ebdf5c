// The worksheet façade: what the sheet holds once released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbook/worksheet.h"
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

}  // namespace
}  // namespace sheetmerge::workbook
