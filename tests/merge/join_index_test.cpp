// The key index answers what the literal key scan answers, for any thread count and wherever the
// chunks of its reading are cut: the first row of a key wins across chunk borders, the empty-cell
// limit counts over them, and an unreadable cell fails only the lookups whose scan reaches it.
#include "join_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "shared_strings.h"
#include "styles.h"
#include "support/sheet_xml.h"
#include "support/side_fixture.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

using namespace ::sheetmerge::testing;

CellValue T(const std::string& text) { return CellValue::text(text); }
CellValue I(std::int64_t value) { return CellValue::integer(value); }
CellValue R(double value) { return CellValue::real(value); }
const CellValue E;

template <typename Lookup>
std::string outcome_of(Lookup&& lookup) {
    try {
        const std::optional<std::int64_t> row = lookup();
        return row ? "row " + std::to_string(*row) : "no row";
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

// The key scan cell by cell: from row 1, the limit compared before each read, equality before
// emptiness, the empty count never reset.
std::optional<std::int64_t> literal_scan(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t limit,
                                         const CellValue& key) {
    std::int64_t empty_count = 0;
    for (std::int64_t row = 1; empty_count < limit; ++row) {
        const CellValue value = sheet.read(row, column);
        if (value == key) return row;
        if (value.is_empty()) ++empty_count;
    }
    return std::nullopt;
}

struct Sheet {
    workbook::SharedStrings strings;
    workbook::Styles styles{date_styles_xml(), "xl/styles.xml"};
    std::unique_ptr<workbook::Worksheet> sheet;

    explicit Sheet(const std::string& xml, const std::string& shared_strings = "") {
        if (!shared_strings.empty()) strings = workbook::SharedStrings(shared_strings, "xl/sharedStrings.xml");
        sheet =
            std::make_unique<workbook::Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles, false);
    }
};

const unsigned thread_counts[] = {1, 2, 3, 7, 32};

TEST(JoinIndexTest, AgreesWithTheLiteralScanForEveryThreadCountAndChunkCut) {
    std::mt19937 random(20261219);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Few distinct keys, so that most are met again in later rows, often across a chunk border.
    const std::vector<CellValue> pool = {T("A"),
                                         T("B"),
                                         T("a"),
                                         T("12"),
                                         T(""),
                                         I(12),
                                         R(12.0),
                                         R(0.5),
                                         I(1),
                                         CellValue::boolean(false),
                                         T(std::string(3000, 'x') + "1"),
                                         T(std::string(3000, 'x') + "2")};
    std::vector<CellValue> keys = pool;
    keys.push_back(E);
    keys.push_back(T("missing"));
    keys.push_back(R(std::nan("")));
    for (int round = 0; round < 60; ++round) {
        SheetXml xml;
        const int rows = 1 + pick(60);
        for (int row = 1; row <= rows; ++row) {
            if (pick(5) == 0) continue;  // a gap
            if (round % 2 == 0 && pick(25) == 0) {
                xml.set(row, 1, T(unreadable));
                continue;
            }
            xml.set(row, 1, pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]);
        }
        const std::int64_t limit = pick(9) - 1;
        const Sheet sheet(with_unreadable_cells(xml.str()));
        std::vector<std::string> expected;
        for (const auto& key : keys)
            expected.push_back(outcome_of([&] { return literal_scan(*sheet.sheet, 1, limit, key); }));
        for (const std::int64_t chunk_rows : {1, 2, 3, 7, 64}) {
            for (const unsigned threads : thread_counts) {
                const JoinIndex index(*sheet.sheet, 1, limit, threads, chunk_rows);
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    EXPECT_EQ(outcome_of([&] { return index.find(keys[k]); }), expected[k])
                        << "round " << round << ", limit " << limit << ", chunks of " << chunk_rows << ", " << threads
                        << " threads, key " << keys[k].render().substr(0, 20);
                }
            }
        }
    }
}

// Keys of thousands of characters, equal by value though the file holds them differently: decoded
// references, runs of rich text, shared strings, formula results, numbers written otherwise.
TEST(JoinIndexTest, LongKeysEqualByValueWhateverTheirBytes) {
    const std::string long_text(6000, 'q');
    const std::string shared =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"2\" uniqueCount=\"2\">"
        "<si><t>" +
        long_text + "&amp;1</t></si><si><r><t>" + long_text + "</t></r><r><t>=2</t></r></si></sst>";
    const auto inline_cell = [](int row, const std::string& content) {
        return "<c r=\"A" + std::to_string(row) + "\" t=\"inlineStr\"><is>" + content + "</is></c>";
    };
    std::string rows;
    const std::vector<std::string> cells = {
        inline_cell(1, "<t>K</t>"),
        inline_cell(2, "<t>" + long_text + "&amp;1</t>"),                   // "...&1", decoded
        "<c r=\"A3\" t=\"s\"><v>0</v></c>",                                 // "...&1", shared
        "<c r=\"A4\" t=\"s\"><v>1</v></c>",                                 // "...=2", shared, two runs
        inline_cell(5, "<r><t>" + long_text + "=</t></r><r><t>2</t></r>"),  // "...=2", runs
        "<c r=\"A6\" t=\"str\"><f>B6</f><v>" + long_text + "=2</v></c>",    // "...=2", in place
        inline_cell(7, "<t>" + long_text + "=3</t>"),                       // "...=3", in place
        "<c r=\"A8\" t=\"str\"><v>" + long_text + "&#61;3</v></c>",         // "...=3", a character reference
        "<c r=\"A9\"><v>12.0</v></c>",
        "<c r=\"A10\"><v>12</v></c>",
        inline_cell(11, "<t>12</t>"),
        "<c r=\"A12\" t=\"b\"><v>1</v></c>",
        "<c r=\"A13\"><v>1E0</v></c>",
        "<c r=\"A14\" s=\"1\"><v>45000.5</v></c>",
        "<c r=\"A15\" t=\"d\"><v>2023-03-15T12:00:00</v></c>",
    };
    for (std::size_t i = 0; i < cells.size(); ++i)
        rows += "<row r=\"" + std::to_string(i + 1) + "\">" + cells[i] + "</row>";
    const Sheet sheet("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                          rows + "</sheetData></worksheet>",
                      shared);
    struct Case {
        CellValue key;
        std::optional<std::int64_t> row;
    };
    const Case cases[] = {
        {T(long_text + "&1"), 2},
        {T(long_text + "=2"), 4},
        {T(long_text + "=3"), 7},
        {T(long_text + "=4"), std::nullopt},
        {T(long_text), std::nullopt},
        {I(12), 9},
        {R(12.0), 9},
        {T("12"), 11},
        {CellValue::boolean(true), 12},
        {I(1), 12},
        {CellValue::date_time(DateTime::from_parts(2023, 3, 15, 12)), 14},
    };
    for (const std::int64_t chunk_rows : {1, 2, 5, 8192}) {
        for (const unsigned threads : thread_counts) {
            const JoinIndex index(*sheet.sheet, 1, 10, threads, chunk_rows);
            for (const auto& c : cases) {
                EXPECT_EQ(index.find(c.key), c.row)
                    << c.key.render().substr(5990) << ", chunks of " << chunk_rows << ", " << threads << " threads";
                EXPECT_EQ(index.find(c.key), literal_scan(*sheet.sheet, 1, 10, c.key));
            }
        }
    }
}

// A cell naming a cell format the workbook does not have is noted when a scan reads it, and then
// no format may be added. The index reads ahead of the scan on several threads, but notes only
// the cell the scan reaches.
TEST(JoinIndexTest, NotesARefusedFormatOnlyWhereTheScanReachesIt) {
    std::string rows;
    for (int row = 1; row <= 40; ++row) {
        const std::string r = std::to_string(row);
        if (row == 5 || row == 6) continue;  // two empty cells end a scan with a limit of 2
        const std::string style = row == 30 ? " s=\"9\"" : "";
        rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\"" + style + "><v>" + r + "</v></c></row>";
    }
    for (const unsigned threads : thread_counts) {
        const Sheet sheet("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                          rows + "</sheetData></worksheet>");
        const JoinIndex index(*sheet.sheet, 1, 2, threads, 1);
        EXPECT_EQ(index.find(I(4)), 4);
        EXPECT_EQ(index.find(I(30)), std::nullopt);
        EXPECT_NO_THROW(sheet.sheet->fill(2, 1)) << threads << " threads";  // adds a highlighted format

        const Sheet reaching(
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<sheetData>" +
            rows + "</sheetData></worksheet>");
        const JoinIndex far(*reaching.sheet, 1, 40, threads, 1);
        EXPECT_EQ(far.find(I(29)), 29);
        EXPECT_THROW(far.find(I(31)), Error);
        EXPECT_THROW(reaching.sheet->fill(2, 1), Error) << threads << " threads";
    }
}

}  // namespace
}  // namespace sheetmerge
