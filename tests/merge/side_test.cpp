/*
 * Tests one side of a merge, from logging and finding columns to looking up keys, exporting rows
 * and absorbing them into a sheet. Small sheets are built in memory, the side runs on them, and
 * its printed lines and the cells left behind are compared with what is expected. Most tests set
 * join_column_id and merge_cells_id by hand, in place of the find_ calls that would fill them
 * before a lookup, export or absorb. Key lookups are also held against a plain cell-by-cell scan
 * kept here, which defines the right answer for hits, misses and unreadable cells.
 */
#include "side.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "error.h"
#include "support/sheet_xml.h"
#include "support/side_fixture.h"
#include "support/test_files.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

using testing::captured_stdout;
using testing::SheetXml;
using testing::TestSide;
using testing::unreadable;
using testing::with_unreadable_cells;

CellValue T(const char* s) { return CellValue::text(s); }
CellValue I(std::int64_t v) { return CellValue::integer(v); }
CellValue R(double v) { return CellValue::real(v); }
CellValue B(bool v) { return CellValue::boolean(v); }
// A default-constructed value is the empty cell, which differs from the empty text T("").
const CellValue E;

SheetXml header_row(const std::vector<CellValue>& headers) {
    SheetXml xml;
    // Columns count from 1, so headers[0] lands in A1 and headers[2] in C1.
    for (std::size_t i = 0; i < headers.size(); ++i) xml.set(1, static_cast<std::int64_t>(i) + 1, headers[i]);
    return xml;
}

TEST(SideLogTest, FilterTable) {
    struct Case {
        bool verbose, debug, forced;
        int severity;
        bool shown;
    };
    // Forced lines pass at whatever severity the table tries. Otherwise verbose lets 6 through but
    // not 7, debug lets 7 through as well, and with neither flag a line of severity 4 is dropped.
    const Case cases[] = {
        {false, false, false, 4, false}, {false, false, true, 4, true}, {false, false, true, 7, true},
        {true, false, false, 4, true},   {true, false, false, 6, true}, {true, false, false, 7, false},
        {false, true, false, 7, true},   {false, true, false, 4, true}, {true, true, false, 9, true},
    };
    for (const auto& c : cases) {
        Side side("dir/book.xlsx", std::nullopt, std::nullopt, 10, 10, c.verbose, c.debug);
        const auto out = captured_stdout([&] { side.log("a\tb", c.forced, c.severity); });
        // The file name is printed as given, directory included, and the tab inside the message is
        // kept as it is.
        EXPECT_EQ(out, c.shown ? "dir/book.xlsx\ta\tb\n" : "") << c.verbose << c.debug << c.forced << c.severity;
    }
}

TEST(SideLookupTest, HeaderScanTable) {
    struct Case {
        const char* what;
        std::vector<CellValue> headers;
        std::int64_t max_columns;
        std::optional<std::string> name;
        std::optional<std::int64_t> column;  // nullopt: not found
    };
    // The limit counts empty cells over the whole scan and a hit does not need them to be
    // adjacent. With limit 2 and Code, gap, Price, gap, Qty, the second gap in column 4 ends the
    // scan, so Price in column 3 is found and Qty in column 5 is not. An absent name matches the
    // first empty cell, even the one just right of the last header. With the huge limit, a scan
    // that really read every empty column would take far too long.
    const Case cases[] = {
        {"first column", {T("Code"), T("Price")}, 10, "Code", 1},
        {"limit 0 reads nothing", {T("Code")}, 0, "Code", std::nullopt},
        {"negative limit reads nothing", {T("Code")}, -5, "Code", std::nullopt},
        {"gaps count in all", {T("Code"), E, T("Price"), E, T("Qty")}, 2, "Qty", std::nullopt},
        {"gaps: before the limit", {T("Code"), E, T("Price"), E, T("Qty")}, 2, "Price", 3},
        {"gaps: limit 3 reaches it", {T("Code"), E, T("Price"), E, T("Qty")}, 3, "Qty", 5},
        {"limit 1 stops at the first gap", {T("Code"), E, T("Price")}, 1, "Price", std::nullopt},
        {"present twice: first wins", {T("Price"), T("Qty"), T("Price")}, 10, "Price", 1},
        {"case counts", {T("price")}, 10, "Price", std::nullopt},
        {"trailing blank counts", {T("Price ")}, 10, "Price", std::nullopt},
        {"leading blank in the name", {T("Price")}, 10, " Price", std::nullopt},
        {"number header is no text", {I(12)}, 10, "12", std::nullopt},
        {"true header is no text", {B(true)}, 10, "True", std::nullopt},
        {"absent name: first empty cell", {T("Code"), T("Price"), E, T("Qty")}, 10, std::nullopt, 3},
        {"absent name: right of the last cell", {T("Code"), T("Price")}, 10, std::nullopt, 3},
        {"absent name, limit 0", {T("Code")}, 0, std::nullopt, std::nullopt},
        {"empty text matches only empty text", {E, T("")}, 10, "", 2},
        {"huge limit, missing name", {T("Code")}, 2'000'000'000, "Nope", std::nullopt},
    };
    for (const auto& c : cases) {
        TestSide t("dest.xlsx", header_row(c.headers), std::nullopt, std::nullopt, 10, c.max_columns);
        if (c.column) {
            EXPECT_EQ(t.side.col_id(c.name), *c.column) << c.what;
        } else {
            // A missing column is an Error and not a return value, so the call must throw;
            // reaching ADD_FAILURE means that some column was returned. An absent name shows up as
            // None in the message.
            try {
                t.side.col_id(c.name);
                ADD_FAILURE() << c.what << ": found";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Column \"" + (c.name ? *c.name : std::string("None")) + "\" not found in file \"dest.xlsx\"")
                    << c.what;
            }
        }
    }
}

TEST(SideLookupTest, FoundLinesAndMergeListOrder) {
    TestSide t("d.xlsx", header_row({T("SKU"), T("Price"), T("Qty")}), "SKU",
               std::vector<std::string>{"Qty", "SKU", "Qty"});
    // The merge list is looked up entry by entry: order and repeats are kept, and the join column
    // may be in it. Qty, SKU, Qty therefore gives 3, 1, 3 and three lines, with nothing sorted or
    // dropped.
    const auto out = captured_stdout([&] {
        t.side.find_join_id();
        t.side.find_merge_cells_id();
    });
    EXPECT_EQ(out,
              "d.xlsx\tFound join column \"SKU\" at position #1\n"
              "d.xlsx\tFound merge column \"Qty\" at position #3\n"
              "d.xlsx\tFound merge column \"SKU\" at position #1\n"
              "d.xlsx\tFound merge column \"Qty\" at position #3\n");
    EXPECT_EQ(t.side.merge_cells_id, (std::vector<std::int64_t>{3, 1, 3}));
}

TEST(SideLookupTest, AbsentJoinNameRendersAsNone) {
    TestSide t("d.xlsx", header_row({T("SKU"), E, T("Qty")}), std::nullopt, std::nullopt);
    // With no join name the first empty header cell, B1, is taken as the join column, so this
    // lookup succeeds at position 2.
    EXPECT_EQ(captured_stdout([&] { t.side.find_join_id(); }), "d.xlsx\tFound join column \"None\" at position #2\n");
}

TEST(SideLookupTest, AbsentMergeListFailsAfterTheJoinLookup) {
    TestSide t("d.xlsx", header_row({T("SKU")}), "SKU", std::nullopt);
    // This must succeed without a merge list; only the next call needs one and throws.
    t.side.find_join_id();
    EXPECT_THROW(t.side.find_merge_cells_id(), Error);
}

TEST(SideLookupTest, KeyScanTable) {
    struct Case {
        const char* what;
        std::vector<CellValue> column;  // from row 1
        std::int64_t max_rows;
        CellValue key;
        std::optional<std::int64_t> row;
    };
    // Row 1 is searched like the others, so a key equal to the header text finds the header.
    // Numbers and booleans match by value across kinds, while text never matches a number here.
    // Empty cells add up as in the header scan: with limit 2, A in row 3 is found past one gap,
    // but the second gap in row 4 hides B in row 5.
    const Case cases[] = {
        {"header row takes part", {T("SKU"), T("A")}, 10, T("SKU"), 1},
        {"first match wins", {T("SKU"), T("A"), T("B"), T("A")}, 10, T("A"), 2},
        {"12 finds 12.0", {T("SKU"), R(12.0)}, 10, I(12), 2},
        {"12.0 finds 12", {T("SKU"), I(12)}, 10, R(12.0), 2},
        {"true finds 1", {T("SKU"), I(1)}, 10, B(true), 2},
        {"number does not find text", {T("SKU"), T("12")}, 10, I(12), std::nullopt},
        {"text does not find number", {T("SKU"), I(12)}, 10, T("12"), std::nullopt},
        {"limit 0", {T("SKU"), T("A")}, 0, T("SKU"), std::nullopt},
        {"negative limit", {T("SKU"), T("A")}, -1, T("A"), std::nullopt},
        {"limit 1 stops at first empty", {T("SKU"), E, T("A")}, 1, T("A"), std::nullopt},
        {"limit 2 passes one gap", {T("SKU"), E, T("A")}, 2, T("A"), 3},
        {"gaps count in all", {T("SKU"), E, T("A"), E, T("B")}, 2, T("B"), std::nullopt},
        {"huge limit, missing key", {T("SKU"), T("A")}, 2'000'000'000, T("Z"), std::nullopt},
    };
    for (const auto& c : cases) {
        SheetXml xml;
        for (std::size_t i = 0; i < c.column.size(); ++i) xml.set(static_cast<std::int64_t>(i) + 1, 1, c.column[i]);
        TestSide t("d.xlsx", xml, "SKU", std::nullopt, c.max_rows);
        t.side.join_column_id = 1;
        std::optional<std::int64_t> row;
        // Unlike col_id, a missing key does not throw: join_row returns no row and prints a
        // warning, so that the caller can go on with its next key.
        const auto out = captured_stdout([&] { row = t.side.join_row(c.key); });
        EXPECT_EQ(row, c.row) << c.what;
        EXPECT_EQ(
            out,
            c.row ? "" : "d.xlsx\tWARNING, cell with content \"" + c.key.render() + "\" not found in file \"d.xlsx\"\n")
            << c.what;
    }
}

// What a key lookup gave: a row, no row, or the message of its failure.
template <typename Lookup>
std::string lookup_outcome(Lookup&& lookup) {
    // Turning a row, a miss and a failure into one string lets a single comparison check which of
    // them happened and, for a failure, its exact message.
    try {
        const std::optional<std::int64_t> row = lookup();
        return row ? "row " + std::to_string(*row) : "no row";
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

// A join column in B, from row 1.
SheetXml key_column(const std::vector<CellValue>& cells) {
    SheetXml xml;
    // Empty entries are left out, but the row number still follows the index, so they become gaps:
    // SKU, empty, A fills B1 and B3.
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (!cells[i].is_empty()) xml.set(static_cast<std::int64_t>(i) + 1, 2, cells[i]);
    return xml;
}

// The row the key scan finds, read cell by cell exactly as described: from row 1, the limit
// compared before each read, equality before emptiness, the empty count never reset.
std::optional<std::int64_t> literal_key_scan(const workbook::Worksheet& sheet, std::int64_t column,
                                             std::int64_t max_rows, const CellValue& key) {
    std::int64_t empty_count = 0;
    // The loop has no last row. Past the sheet's content each cell reads as empty and uses up the
    // limit, which is what ends it, so keep the limits given here small. A limit of zero or less
    // returns before the first read, and an unreadable cell throws out of the loop.
    for (std::int64_t row = 1; empty_count < max_rows; ++row) {
        const CellValue value = sheet.read(row, column);
        // Tested before emptiness, so an empty key finds the first gap and is not counted as a
        // miss: SKU, gap gives row 2 even with limit 1.
        if (value == key) return row;
        if (value.is_empty()) ++empty_count;
    }
    return std::nullopt;
}

// The outcome the side's lookup must give: the literal scan's, its failure naming the file.
std::string literal_outcome(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_rows,
                            const CellValue& key) {
    std::string outcome = lookup_outcome([&] { return literal_key_scan(sheet, column, max_rows, key); });
    // The scan reads the sheet directly and its error lacks the file prefix that the side adds.
    // "error: " is 7 characters long, so the prefix goes right behind it.
    if (outcome.starts_with("error: ")) outcome.insert(7, "File \"d.xlsx\": ");
    return outcome;
}

TEST(SideLookupTest, UnreadableCellFailsOnlyTheScansThatReachIt) {
    const CellValue bad = T(unreadable);
    struct Case {
        const char* what;
        std::vector<CellValue> column;  // from row 1
        std::int64_t max_rows;
        CellValue key;
        // The exact outcome, or nullptr where an error is expected; its full text is then compared
        // with the literal scan's, and only the start is checked here.
        const char* outcome;
    };
    const std::string failure = "error: File \"d.xlsx\": ";
    // A bad cell may fail only a scan that would have read it. For SKU, gap, bad with limit 1, the
    // gap in row 2 brings the count to 1 and the scan ends, so row 3 is not read and the result is
    // "no row". With limit 10 the empty key stops at that same gap, in row 2.
    const Case cases[] = {
        {"match above it", {T("SKU"), T("A"), bad, T("B")}, 10, T("A"), "row 2"},
        {"header row above it", {T("SKU"), bad}, 10, T("SKU"), "row 1"},
        {"match below it", {T("SKU"), T("A"), bad, T("B")}, 10, T("B"), nullptr},
        {"missing key reaches it", {T("SKU"), T("A"), bad}, 10, T("Z"), nullptr},
        {"limit reached above it", {T("SKU"), E, bad}, 1, T("Z"), "no row"},
        {"empty key found above it", {T("SKU"), E, bad}, 10, E, "row 2"},
        {"empty key reaches it", {T("SKU"), bad}, 10, E, nullptr},
        {"first of two bad cells", {T("SKU"), bad, T("A"), bad}, 10, T("A"), nullptr},
        {"limit 0 reads nothing", {bad}, 0, T("A"), "no row"},
    };
    for (const auto& c : cases) {
        TestSide t("d.xlsx", with_unreadable_cells(key_column(c.column).str()), "SKU", std::nullopt, c.max_rows, 10,
                   false, false);
        t.side.join_column_id = 2;
        const std::string got = lookup_outcome([&] { return t.side.join_row(c.key); });
        // The table's own outcomes are checked after this, so that a mistake shared by the scan
        // and the side would still show.
        const std::string expected = literal_outcome(*t.sheet, 2, c.max_rows, c.key);
        EXPECT_EQ(got, expected) << c.what;
        if (c.outcome) {
            EXPECT_EQ(got, c.outcome) << c.what;
        } else {
            EXPECT_TRUE(got.starts_with(failure)) << c.what << ": " << got;
        }
    }
}

TEST(SideLookupTest, IndexAgreesWithTheLiteralScan) {
    // A fixed seed gives the same sheets in every run, so a failing round can be repeated.
    std::mt19937 random(20261218);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The pool holds values that are easy to confuse: 12 and 12.0, 1 and true, 0 and -0.0, and
    // long texts that differ only in their last byte. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold; comparing it through double would round it to 9007199254740992 and give a false
    // match. The values around the int64 limits test the same edge at the far ends.
    const std::vector<CellValue> pool = {T("A"),
                                         T("a"),
                                         T("12"),
                                         T(""),
                                         T(" "),
                                         I(12),
                                         R(12.0),
                                         R(12.5),
                                         I(1),
                                         I(0),
                                         B(true),
                                         B(false),
                                         R(1e16),
                                         I(-3),
                                         CellValue::date_time(DateTime::from_parts(2024, 1, 2, 3, 4, 5)),
                                         R(-0.0),
                                         R(0.5),
                                         R(-12.5),
                                         R(9.3e18),
                                         I(INT64_MAX),
                                         I(INT64_MIN),
                                         R(-9223372036854775808.0),
                                         T("a key longer than fifteen bytes"),
                                         T("a key longer than fifteen byteZ"),
                                         I(9007199254740993),
                                         R(9007199254740992.0),
                                         I(9007199254740992),
                                         T("a_x0000_b")};
    std::vector<CellValue> keys = pool;
    // NaN and the empty value are only looked up and never drawn as cells. The empty key should
    // find the first gap that the limit allows.
    keys.push_back(R(std::nan("")));
    keys.push_back(E);
    // What the cell T("a_x0000_b") reads as, and a text that differs from it after the NUL.
    keys.push_back(CellValue::text(std::string("a\0b", 3)));
    // The length 3 is given because a string built from the bare literal would end at the NUL, and
    // both keys would shrink to "a".
    keys.push_back(CellValue::text(std::string("a\0c", 3)));
    for (int round = 0; round < 300; ++round) {
        SheetXml xml;
        const int rows = 1 + pick(40);
        // One round in three has unreadable cells; the others keep plain hits and misses from
        // being hidden behind failures.
        const bool with_unreadable = round % 3 == 0;
        for (int row = 1; row <= rows; ++row) {
            if (pick(4) == 0) continue;  // a gap
            if (with_unreadable && pick(10) == 0) {
                xml.set(row, 2, T(unreadable));
                continue;
            }
            xml.set(row, 2, pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]);
        }
        // Gives -1 to 6. The two lowest read nothing, and the others often run out inside the
        // column, since about one row in four is a gap.
        const std::int64_t limit = pick(8) - 1;
        TestSide t("d.xlsx", with_unreadable_cells(xml.str()), "K", std::nullopt, limit, 10, false, false);
        t.side.join_column_id = 2;
        // Every key goes through the same side, so a lookup, even a failed one, must not change
        // what a later lookup gives.
        for (const auto& key : keys) {
            EXPECT_EQ(lookup_outcome([&] { return t.side.join_row(key); }), literal_outcome(*t.sheet, 2, limit, key))
                << "round " << round << " key " << key.render() << " limit " << limit;
        }
    }
}

// Thousands of keys: long probe runs in the table, and more keys in flight than the build holds.
TEST(SideLookupTest, IndexAgreesWithTheLiteralScanOnALongColumn) {
    SheetXml xml;
    for (int row = 1; row <= 2000; ++row) {
        // Leaves a gap at each multiple of 97. With the limit of 15 set below, the scan ends at
        // the fifteenth gap, row 1455, so keys stored only further down must be reported as
        // missing.
        if (row % 97 == 0) continue;
        // 7919 and 1500 share no factor, so n takes each value from 0 to 1499 once in 1500 rows,
        // in scattered order. Row 1 gives 7919 % 1500 = 419, and as 419 % 3 is 2, it holds the
        // real 419.25.
        const int n = row * 7919 % 1500;
        xml.set(row, 2, n % 3 == 0 ? T(("k" + std::to_string(n)).c_str()) : n % 3 == 1 ? I(n) : R(n + 0.25));
    }
    TestSide t("d.xlsx", xml, "K", std::nullopt, 15, 10, false, false);
    t.side.join_column_id = 2;
    // Goes past 1499, the largest n stored, so that the last lookups are certain misses. R(n) asks
    // for a whole real, which must also find an integer cell of the same value.
    for (int n = 0; n < 1600; n += 29) {
        for (const auto& key : {T(("k" + std::to_string(n)).c_str()), I(n), R(n + 0.25), R(n)}) {
            EXPECT_EQ(lookup_outcome([&] { return t.side.join_row(key); }), literal_outcome(*t.sheet, 2, 15, key))
                << key.render();
        }
    }
}

TEST(SideExportTest, EmptyKeysCountInAllAndEveryVisitedRowIsLogged) {
    SheetXml xml;
    xml.set(1, 1, T("SKU")).set(1, 2, T("Price"));
    for (int row : {2, 4, 6, 8, 10}) xml.set(row, 1, I(row)).set(row, 2, R(row + 0.5));
    xml.set(3, 2, T("orphan"));
    // The limit of 3 counts rows with an empty key. Rows 3, 5 and 7 use it up, so the export ends
    // after row 7 and never reaches the keys in rows 8 and 10.
    TestSide t("src.xlsx", xml, "SKU", std::vector<std::string>{"Price"}, 3, 10, false, true);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2};
    ExportedRows rows;
    const auto out = captured_stdout([&] { rows = t.side.export_all_cells(); });
    // Lines are printed for visited rows, not just exported ones: row 3 has a value but no key and
    // is logged as "orphan", yet it is missing from the result. Row 7, which ends the scan, is
    // logged too.
    EXPECT_EQ(out,
              "src.xlsx\tRow #2 exported the following cells: 2.5\n"
              "src.xlsx\tRow #3 exported the following cells: orphan\n"
              "src.xlsx\tRow #4 exported the following cells: 4.5\n"
              "src.xlsx\tRow #5 exported the following cells: \n"
              "src.xlsx\tRow #6 exported the following cells: 6.5\n"
              "src.xlsx\tRow #7 exported the following cells: \n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows, (ExportedRows{{I(2), R(2.5)}, {I(4), R(4.5)}, {I(6), R(6.5)}}));
}

TEST(SideExportTest, EmptyValuesRenderAsNothingBetweenSeparators) {
    SheetXml xml;
    xml.set(1, 1, T("K")).set(1, 2, T("A")).set(1, 3, T("B")).set(1, 4, T("C"));
    xml.set(2, 1, T("k")).set(2, 2, T("a")).set(2, 4, I(12));
    TestSide t("s.xlsx", xml, "K", std::vector<std::string>{"A", "B", "C"}, 1, 10, false, true);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2, 3, 4};
    const auto out = captured_stdout([&] { t.side.export_all_cells(); });
    // An empty cell keeps its place between the commas, so the values still line up with the merge
    // columns. Row 3 is the one empty key the limit allows and is still logged, as three empty
    // values.
    EXPECT_EQ(out,
              "s.xlsx\tRow #2 exported the following cells: a, , 12\n"
              "s.xlsx\tRow #3 exported the following cells: , , \n");
}

TEST(SideExportTest, LimitZeroVisitsNothing) {
    SheetXml xml;
    xml.set(1, 1, T("K")).set(2, 1, T("k"));
    TestSide t("s.xlsx", xml, "K", std::vector<std::string>{"K"}, 0, 10, true, true);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {1};
    ExportedRows rows;
    // Even with verbose and debug on nothing is printed, because the limit is checked before the
    // first row is visited.
    EXPECT_EQ(captured_stdout([&] { rows = t.side.export_all_cells(); }), "");
    EXPECT_TRUE(rows.empty());
}

TEST(SideExportTest, HugeLimitWithoutDebugEndsAtTheLastRow) {
    SheetXml xml;
    xml.set(1, 1, T("K")).set(2, 1, T("k")).set(9, 1, T("m"));
    // Without debug no line is due for an empty row, so ending at row 9 gives the same result as
    // counting two billion empty keys, without the wait.
    TestSide t("s.xlsx", xml, "K", std::vector<std::string>{"K"}, 2'000'000'000, 10, true, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {1};
    const auto rows = t.side.export_all_cells();
    ASSERT_EQ(rows.size(), 2u);
    // Exported rows count from 0, so this is the second one, from row 9; the gap between rows 2
    // and 9 leaves no entry.
    EXPECT_EQ(rows.key(1), T("m"));
}

// Destination: SKU | Price | Note ; one absorb of one exported row.
struct AbsorbCase {
    const char* what;
    CellValue existing;
    CellValue incoming;
    bool override;
    // The cell expected afterwards, its kind included.
    CellValue after;
    // True when the absorb should print a SKIP line and leave the cell alone.
    bool skipped;
};

TEST(SideAbsorbTest, OneCellTable) {
    // An empty cell takes the value, an equal one is left as it is, and a different one is
    // replaced only with override. Emptiness on the incoming side gets no special treatment: over
    // "x" it is refused without override, and with override it clears the cell. Without override,
    // 12 over 12.0 prints no SKIP line because the values are equal, while text "12" over the
    // number 12 does.
    const AbsorbCase cases[] = {
        {"empty cell is written", E, I(5), false, I(5), false},
        {"different value is protected", I(4), I(5), false, I(4), true},
        {"override writes", I(4), I(5), true, I(5), false},
        {"equal value of another kind keeps the cell", R(12.0), I(12), false, R(12.0), false},
        {"true over one keeps the cell", I(1), B(true), false, I(1), false},
        {"text 12 over number 12 is protected", I(12), T("12"), false, I(12), true},
        {"empty over empty", E, E, false, E, false},
        {"empty over value is protected", T("x"), E, false, T("x"), true},
        {"empty over value with override empties", T("x"), E, true, E, false},
        {"empty text over empty", E, T(""), false, T(""), false},
    };
    for (const auto& c : cases) {
        SheetXml xml;
        xml.set(1, 1, T("SKU")).set(1, 2, T("Price")).set(2, 1, T("A"));
        if (!c.existing.is_empty()) xml.set(2, 2, c.existing);
        TestSide t("d.xlsx", xml, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
        t.side.join_column_id = 1;
        t.side.merge_cells_id = {2};
        const auto out = captured_stdout([&] { t.side.absorbe({{T("A"), c.incoming}}, c.override, true); });
        EXPECT_EQ(t.sheet->read(2, 2), c.after) << c.what;
        // Equality alone is not enough, since 12 equals 12.0: the kind shows whether the real was
        // kept or replaced by the incoming integer.
        EXPECT_EQ(t.sheet->read(2, 2).kind(), c.after.kind()) << c.what;
        const std::string skip = "d.xlsx\tSKIP ROW 2 on col \"Price\" because override attempt (\"" +
                                 c.incoming.render() + "\" over \"" + c.existing.render() + "\")\n";
        EXPECT_EQ(out, c.skipped ? skip : "") << c.what;
    }
}

TEST(SideAbsorbTest, KeysMetTwice) {
    SheetXml xml;
    xml.set(1, 1, T("SKU")).set(1, 2, T("Price"));
    xml.set(2, 1, T("A")).set(3, 1, T("A"));
    TestSide t("d.xlsx", xml, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2};
    // Both source rows reach row 2, the first destination row with key A. The second of them meets
    // the 1 stored just before it and is refused like a conflict with an original cell, and the
    // duplicate key in row 3 receives nothing.
    const auto out = captured_stdout([&] { t.side.absorbe({{T("A"), I(1)}, {T("A"), I(2)}}, false, false); });
    EXPECT_EQ(t.sheet->read(2, 2), I(1));
    EXPECT_TRUE(t.sheet->read(3, 2).is_empty());
    EXPECT_EQ(out, "d.xlsx\tSKIP ROW 2 on col \"Price\" because override attempt (\"2\" over \"1\")\n");

    // Override lifts the same refusal: 3 replaces the 1 left by the call above, and no SKIP line
    // is printed.
    const auto quiet = captured_stdout([&] { t.side.absorbe({{T("A"), I(3)}}, true, false); });
    EXPECT_EQ(t.sheet->read(2, 2), I(3));
    EXPECT_EQ(quiet, "");
}

TEST(SideAbsorbTest, HeaderRowMatchAndJoinColumnAsMergeColumn) {
    SheetXml xml;
    xml.set(1, 1, T("SKU")).set(1, 2, T("Price")).set(2, 1, R(7.0));
    TestSide t("d.xlsx", xml, "SKU", std::vector<std::string>{"SKU", "Price"}, 10, 10, false, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {1, 2};
    const auto out = captured_stdout([&] {
        // Key 7 finds the real 7.0 in A2, and key "SKU" finds the header row itself. The values
        // for columns that already agree, the join column among them, are neither stored nor
        // reported, so only B2 changes.
        t.side.absorbe({{I(7), I(7), I(70)}, {T("SKU"), T("SKU"), T("Price")}}, false, true);
    });
    EXPECT_EQ(t.sheet->read(2, 1), I(7));  // the key reads equal already: the cell keeps its own 7.0
    EXPECT_EQ(t.sheet->read(2, 1).kind(), CellValue::Kind::real);
    EXPECT_EQ(t.sheet->read(2, 2), I(70));
    EXPECT_EQ(t.sheet->read(1, 2), T("Price"));
    EXPECT_EQ(out, "");
}

// B2 spills an array formula over B2:B3: the value it shows is kept, a different one is refused
// with the key of the source row that asked for it.
TEST(SideAbsorbTest, ArrayCellTakesItsOwnValueAndRefusesAnother) {
    const std::string xml =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Price"
        "</t></is></c></row><row r=\"2\"><c r=\"A2\"><v>10</v></c><c r=\"B2\" cm=\"1\"><f t=\"array\" "
        "ref=\"B2:B3\">A2:A3*2</f><v>20</v></c></row><row r=\"3\"><c r=\"A3\"><v>11</v></c><c r=\"B3\"><v>22</v>"
        "</c></row></sheetData></worksheet>";
    TestSide t("d.xlsx", xml, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2};
    // Override is on, yet 20.0 and 22 equal what B2 and B3 show, so nothing is stored and the
    // array formula stays. B3 has no formula of its own but lies inside the range B2:B3.
    const auto out = captured_stdout([&] { t.side.absorbe({{I(10), R(20.0)}, {I(11), I(22)}}, true, true); });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(t.sheet->removed_formula());
    EXPECT_EQ(t.sheet->read(3, 2), I(22));
    // A different value would have to break up the array, so it ends in an error that names the
    // cell, the range, the value and the source key, enough to find the row that caused it.
    const std::string message = testing::error_of([&] { t.side.absorbe({{I(11), T("x")}}, true, false); });
    EXPECT_EQ(message,
              "File \"d.xlsx\": cannot change cell B3 of worksheet \"Sheet1\": it is part of the array formula B2:B3 "
              "(storing \"x\" for the source row with key \"11\")");
}

TEST(SideAbsorbTest, GuardStopsWithStatusOne) {
    SheetXml xml;
    xml.set(1, 1, T("SKU")).set(1, 2, T("Price")).set(2, 1, T("A"));
    TestSide t("d.xlsx", xml, "SKU", std::vector<std::string>{"Price"}, 10, 10, false, false);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = {2};
    std::string out;
    try {
        // Two values come for a single merge column. Value #0 is stored in B2 before value #1
        // finds no column and stops the run, so the stop does not undo the first store.
        out = captured_stdout([&] { t.side.absorbe({{T("A"), I(1), I(2)}}, false, false); });
        ADD_FAILURE() << "no stop";
    } catch (const RunStopped& stop) {
        // The exception left captured_stdout before it could return its text, so the capture is
        // still open. The log is flushed first so that the ERROR line is in it, and then the
        // capture is ended by hand.
        flush_log();
        out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(stop.status(), 1);
    }
    EXPECT_EQ(out, "d.xlsx\tERROR, no merge cell #1, total merge cells are 1\n");
    EXPECT_EQ(t.sheet->read(2, 2), I(1));
}

}  // namespace
}  // namespace sheetmerge
