// The export in chunks against a literal reading of the scan (row after row from row 2, the key
// and then each merge value read, an empty key counted, the scan over at the limit): random sheets
// with empty keys, cells that cannot be read above and below where the scan ends, any limit, chunk
// size and thread count; then the side's export on one thread and many, on a sheet large enough
// to be split.

#include "chunked_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "side.h"
#include "support/export_outcome.h"
#include "support/sheet_xml.h"
#include "support/side_fixture.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

using testing::SheetXml;
using testing::TestSide;

using testing::export_outcome;

// The scan, cell by cell through read().
ExportedRows literal_scan(const workbook::Worksheet& sheet, const std::string& file, std::int64_t key_column,
                          const std::vector<std::int64_t>& merge_columns, std::int64_t limit) {
    ExportedRows rows(merge_columns.size() + 1);
    const auto read = [&](std::int64_t row, std::int64_t column) {
        return in_file(file, [&] { return sheet.read(row, column); });
    };
    std::int64_t empty_keys = 0;
    for (std::int64_t row = 2; empty_keys < limit && row <= sheet.last_row(); ++row) {
        CellValue key = read(row, key_column);
        std::vector<CellValue> values;
        for (const std::int64_t column : merge_columns) values.push_back(read(row, column));
        if (key.is_empty()) {
            ++empty_keys;
        } else {
            rows.append(std::move(key), values);
        }
    }
    return rows;
}

// One cell of a random source row: none in `empty_in_ten` of ten, now and then one that cannot be read.
std::optional<CellValue> random_cell(std::mt19937& random, std::int64_t row, unsigned empty_in_ten) {
    const unsigned roll = random() % 40;
    if (roll == 0) return CellValue::text(testing::unreadable);
    if (roll <= 4 * empty_in_ten) return std::nullopt;
    if (roll % 2 == 0) return CellValue::integer(row);
    return CellValue::text(fmt::format("v{}", row));
}

// A source sheet: a header, then keys in column A (many empty) and values in B and C.
std::string random_sheet(std::mt19937& random, std::int64_t rows) {
    SheetXml xml;
    xml.set(1, 1, CellValue::text("K")).set(1, 2, CellValue::text("P")).set(1, 3, CellValue::text("Q"));
    for (std::int64_t row = 2; row <= rows; ++row) {
        for (std::int64_t column = 1; column <= 3; ++column)
            if (const auto cell = random_cell(random, row, column == 1 ? 3 : 2)) xml.set(row, column, *cell);
    }
    return testing::with_unreadable_cells(xml.str());
}

TEST(ChunkedExportTest, AgreesWithTheScanOnOneThread) {
    std::mt19937 random(20261218);
    const std::int64_t limits[] = {-1, 0, 1, 2, 3, 5, 1000};
    const std::vector<std::vector<std::int64_t>> merge_lists = {{2, 3}, {3, 1, 2}, {2}};
    for (int round = 0; round < 300; ++round) {
        const std::int64_t last = 1 + static_cast<std::int64_t>(random() % 60);
        const std::int64_t limit = limits[random() % std::size(limits)];
        TestSide t("src.xlsx", random_sheet(random, last), "K", std::vector<std::string>{"P"}, limit, 10, false, false);
        t.side.join_column_id = 1;
        t.side.merge_cells_id = merge_lists[random() % merge_lists.size()];
        const std::string expected =
            export_outcome([&] { return literal_scan(*t.sheet, t.side.name, 1, t.side.merge_cells_id, limit); });
        std::vector<std::int64_t> columns{1};
        columns.insert(columns.end(), t.side.merge_cells_id.begin(), t.side.merge_cells_id.end());
        for (const std::int64_t chunk_rows : {1, 2, 3, 7, 64}) {
            for (const unsigned threads : {1u, 2u, 4u}) {
                const ExportScan scan{*t.sheet, t.side.name, 2, t.sheet->last_row(), columns, limit};
                EXPECT_EQ(export_outcome([&] { return export_in_chunks(scan, threads, chunk_rows); }), expected)
                    << "round " << round << ", chunks of " << chunk_rows << ", " << threads << " threads";
            }
        }
    }
}

// Large enough to be split: the side's export on one thread and on many is the scan.
TEST(ChunkedExportTest, SideGivesTheSameOnOneThreadAndMany) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> empty_keys;  // rows whose key is missing
        std::int64_t unreadable_row;           // 0: none
        std::int64_t limit;
    };
    const Case cases[] = {
        {"empty keys below the limit", {5, 4100, 8200, 12000}, 0, 10},
        {"the limit ends the scan in a later chunk", {5, 4100, 8200, 12000}, 0, 3},
        {"an unreadable cell below the end is never reached", {7, 9000}, 10000, 2},
        {"an unreadable cell above the end fails the export", {7, 11000}, 10000, 2},
    };
    for (const auto& c : cases) {
        SheetXml xml;
        xml.set(1, 1, CellValue::text("K")).set(1, 2, CellValue::text("P"));
        for (std::int64_t row = 2; row <= 13000; ++row) {
            if (std::find(c.empty_keys.begin(), c.empty_keys.end(), row) == c.empty_keys.end())
                xml.set(row, 1, CellValue::text(fmt::format("k{}", row)));
            xml.set(row, 2, row == c.unreadable_row ? CellValue::text(testing::unreadable) : CellValue::integer(row));
        }
        TestSide t("src.xlsx", testing::with_unreadable_cells(xml.str()), "K", std::vector<std::string>{"P"}, c.limit,
                   10, false, false);
        t.side.join_column_id = 1;
        t.side.merge_cells_id = {2};
        const std::string expected =
            export_outcome([&] { return literal_scan(*t.sheet, "src.xlsx", 1, {2}, c.limit); });
        EXPECT_EQ(export_outcome([&] { return t.side.export_all_cells(1); }), expected) << c.what;
        EXPECT_EQ(export_outcome([&] { return t.side.export_all_cells(8); }), expected) << c.what;
        EXPECT_NE(expected, "") << c.what;
    }
}

}  // namespace
}  // namespace sheetmerge
