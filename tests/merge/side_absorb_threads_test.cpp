// The absorb cut into ranges of destination rows merged side by side, against the absorb on one
// thread: the lines, how it ends, and the sheet and styles it leaves (after a failure too) must be
// the same on 2, 3, 7 and all the machine's threads. The ranges are a few rows each, so that small
// sheets have many of them and source rows reach them in an order of their own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "side.h"
#include "styles.h"
#include "support/side_fixture.h"
#include "thread_count.h"

namespace sheetmerge {
namespace {

using testing::captured_stdout;
using testing::TestSide;

CellValue T(const std::string& text) { return CellValue::text(text); }
CellValue I(std::int64_t value) { return CellValue::integer(value); }

// Cell formats: 0 plain, 1 a date, 2 "0.00", 3 another date, 4 a percentage, 5 bold, 6 a time.
std::string several_styles_xml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
           "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"7\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"10\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
           "<xf numFmtId=\"21\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
           "</styleSheet>";
}

// A destination sheet with headers SKU, P, Q, R in row 1 and rows 2 .. last below, each row's
// cells given by `row_xml` (the cells after A, or the whole row's content when it starts with '!').
std::string sheet_of(std::int64_t last, const std::function<std::string(std::int64_t)>& row_xml) {
    std::string xml =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:D2\"/>"
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>P</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>Q</t></is></c>"
        "<c r=\"D1\" t=\"inlineStr\"><is><t>R</t></is></c></row>";
    for (std::int64_t row = 2; row <= last; ++row) {
        const std::string cells = row_xml(row);
        if (!cells.empty() && cells.front() == '!')
            xml += fmt::format("<row r=\"{}\">{}</row>", row, cells.substr(1));
        else
            xml += fmt::format("<row r=\"{}\"><c r=\"A{}\"><v>{}</v></c>{}</row>", row, row, row * 10, cells);
    }
    return xml + "</sheetData></worksheet>";
}

// The key of destination row `row`: every row's A holds row * 10.
CellValue key_of(std::int64_t row) { return I(row * 10); }

struct AbsorbCase {
    std::string what;
    std::string sheet;
    std::vector<std::int64_t> merge_columns;  // of B, C, D: 2, 3, 4
    ExportedRows rows{0};
    bool override = false;
    bool highlight = true;
    bool verbose = false;
    bool debug = false;
};

struct Outcome {
    std::string out, ending, sheet, styles;
};

Outcome absorbed(const AbsorbCase& c, unsigned threads) {
    const std::vector<std::string> names = {"", "", "P", "Q", "R"};
    std::vector<std::string> merge_names;
    for (const std::int64_t column : c.merge_columns) merge_names.push_back(names[static_cast<std::size_t>(column)]);
    TestSide t("d.xlsx", c.sheet, "SKU", merge_names, 10, 10, c.verbose, c.debug);
    t.styles = workbook::Styles(several_styles_xml(), "xl/styles.xml");  // the sheet keeps using t.styles
    t.side.join_column_id = 1;
    t.side.merge_cells_id = c.merge_columns;
    Outcome outcome;
    outcome.out = captured_stdout([&] {
        try {
            t.side.absorbe(c.rows, c.override, c.highlight, threads, AbsorbCut{3, 1, 4});
            outcome.ending = "done";
        } catch (const RunStopped& stop) {
            outcome.ending = "stopped with status " + std::to_string(stop.status());
        } catch (const Error& error) {
            outcome.ending = std::string("failed: ") + error.what();
        }
    });
    // What was stored before a failure is compared too, as far as the sheet can be saved.
    try {
        outcome.sheet = t.sheet->serialize();
    } catch (const Error& error) {
        outcome.sheet = std::string("not saved: ") + error.what();
    }
    outcome.styles = t.styles.serialize();
    return outcome;
}

// The one-thread outcome, which every other thread count must give.
Outcome expect_same_on_all_thread_counts(const AbsorbCase& c) {
    const Outcome one = absorbed(c, 1);
    for (const unsigned threads : {2u, 3u, 7u, usable_threads()}) {
        const Outcome many = absorbed(c, threads);
        const std::string what = fmt::format("{}, {} threads", c.what, threads);
        EXPECT_EQ(many.ending, one.ending) << what;
        EXPECT_EQ(many.out, one.out) << what;
        EXPECT_EQ(many.sheet, one.sheet) << what;
        EXPECT_EQ(many.styles, one.styles) << what;
    }
    return one;
}

ExportedRows export_of(std::size_t width, const std::vector<std::vector<CellValue>>& rows) {
    ExportedRows list(width + 1);
    for (const std::vector<CellValue>& row : rows) {
        std::vector<CellValue> values(row.begin() + 1, row.end());
        list.append(CellValue(row.front()), values);
    }
    return list;
}

// Source rows reaching destination rows 2 .. last in an order that jumps between ranges.
std::vector<std::int64_t> scattered_rows(std::int64_t last) {
    std::vector<std::int64_t> rows;
    for (std::int64_t step = 0; step < 7; ++step)
        for (std::int64_t row = last - step; row >= 2; row -= 7) rows.push_back(row);
    return rows;
}

const std::int64_t last_row = 40;

std::string plain_row(std::int64_t row) { return fmt::format("<c r=\"B{}\"><v>{}</v></c>", row, row); }

TEST(AbsorbThreadsTest, SameAsOneThread) {
    std::vector<AbsorbCase> cases;
    {
        AbsorbCase c{"conflicts", sheet_of(last_row, plain_row), {2, 3}, ExportedRows(0), false, false};
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row))
            rows.push_back({key_of(row), I(row % 3 ? row : 1), I(5)});
        c.rows = export_of(2, rows);
        cases.push_back(c);
    }
    for (const auto& [verbose, debug] : {std::pair{false, false}, {true, false}, {false, true}}) {
        AbsorbCase c{fmt::format("keys not found, verbose {} debug {}", verbose, debug),
                     sheet_of(last_row, plain_row),
                     {3},
                     ExportedRows(0),
                     true,
                     true,
                     verbose,
                     debug};
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row))
            rows.push_back({row % 4 == 0 ? T("missing " + std::to_string(row)) : key_of(row), I(row + 1)});
        c.rows = export_of(1, rows);
        cases.push_back(c);
    }
    for (const bool override : {false, true}) {
        AbsorbCase c{fmt::format("duplicate source keys, override {}", override),
                     sheet_of(last_row, plain_row),
                     {2, 4},
                     ExportedRows(0),
                     override,
                     true};
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row)) {
            rows.push_back({key_of(row), I(row * 2), T("first")});
            if (row % 3 == 0) rows.push_back({key_of(45 - row), I(row * 3), T("second")});
        }
        c.rows = export_of(2, rows);
        cases.push_back(c);
    }
    {
        // Cells of every format, each kind of value stored into each: dates into numbers, numbers
        // into dates, text into percentages, and all of them highlighted, so that formats are added
        // in an order the source rows decide while many ranges ask for them.
        const auto styled_row = [](std::int64_t row) {
            return fmt::format("<c r=\"B{}\" s=\"{}\"><v>{}</v></c><c r=\"C{}\" s=\"{}\"><v>1</v></c>", row, row % 7,
                               row, row, (row / 3) % 7);
        };
        AbsorbCase c{"highlight over several cell formats",
                     sheet_of(last_row, styled_row),
                     {2, 3, 4},
                     ExportedRows(0),
                     true,
                     true};
        const CellValue day = CellValue::date_time(DateTime::from_parts(2024, 3, 1));
        const CellValue noon = CellValue::date_time(DateTime::from_parts(1899, 12, 30, 12, 0));
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row)) {
            const CellValue values[] = {I(row), day, T("t"), noon, CellValue::real(0.5)};
            rows.push_back({key_of(row), values[row % 5], values[(row + 2) % 5], values[(row + 4) % 5]});
        }
        c.rows = export_of(3, rows);
        cases.push_back(c);
    }
    {
        // B2:B40 is one shared formula group; its master and some dependents are overwritten.
        const auto formula_row = [](std::int64_t row) {
            if (row == 2)
                return std::string("<c r=\"B2\"><f t=\"shared\" ref=\"B2:B40\" si=\"0\">A2*2</f><v>40</v></c>");
            return fmt::format("<c r=\"B{}\"><f t=\"shared\" si=\"0\"/><v>{}</v></c>", row, row * 20);
        };
        AbsorbCase c{"formulas overwritten", sheet_of(last_row, formula_row), {2}, ExportedRows(0), true, true};
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row))
            if (row % 5 == 2 || row == 2) rows.push_back({key_of(row), I(-row)});
        c.rows = export_of(1, rows);
        cases.push_back(c);
    }
    {
        // Cells not in column order: changes there are rebuilt from the row's cells when saved.
        const auto unordered_row = [](std::int64_t row) {
            if (row % 2 == 0) return plain_row(row);
            return fmt::format("!<c r=\"D{}\"><v>4</v></c><c r=\"A{}\"><v>{}</v></c><c r=\"C{}\"><v>3</v></c>", row,
                               row, row * 10, row);
        };
        AbsorbCase c{
            "cells not in column order", sheet_of(last_row, unordered_row), {2, 3, 4}, ExportedRows(0), false, true};
        std::vector<std::vector<CellValue>> rows;
        for (const std::int64_t row : scattered_rows(last_row)) rows.push_back({key_of(row), I(row), I(3), T("d")});
        c.rows = export_of(3, rows);
        cases.push_back(c);
    }
    for (const auto& c : cases) expect_same_on_all_thread_counts(c);
}

// Stores that fail: the first failure in source order is the absorb's, whichever range meets one
// first, with the lines and stores before it and none after.
TEST(AbsorbThreadsTest, FirstFailureInSourceOrder) {
    // C{a}:D{a+1} is an array formula that refuses a store into C{a+1}; B{b} names a cell format
    // the workbook lacks, which refuses its read; D{c} holds a date that is no date; the key in
    // A{k} cannot be read, so that the key index fails every lookup it cannot settle above it.
    const auto failing_sheet = [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t k) {
        return sheet_of(last_row, [=](std::int64_t row) {
            if (row == k) return fmt::format("!<c r=\"A{}\" t=\"d\"><v>garbage</v></c>", row);
            std::string cells = plain_row(row);
            if (row == b) cells = fmt::format("<c r=\"B{}\" s=\"99\"><v>1</v></c>", row);
            if (row == a)
                cells +=
                    fmt::format("<c r=\"C{}\"><f t=\"array\" ref=\"C{}:D{}\">1+1</f><v>2</v></c>", row, row, row + 1);
            if (row == a + 1) cells += fmt::format("<c r=\"C{}\"><v>2</v></c>", row);
            if (row == c) cells += fmt::format("<c r=\"D{}\" t=\"d\"><v>garbage</v></c>", row);
            return cells;
        });
    };
    struct Failures {
        std::string what;
        std::int64_t array_row, bad_style_row, bad_date_row, bad_key_row;
    };
    const Failures table[] = {
        {"a refused store in a low range, met late", 4, 0, 0, 0},
        {"a refused store in a high range, met early", 37, 0, 0, 0},
        {"an unreadable format after formats were added", 0, 30, 0, 0},
        {"an unreadable format before any is added", 0, 40, 0, 0},
        {"an unreadable date and a refused store", 11, 0, 26, 0},
        {"a failed lookup after a refused store", 30, 0, 0, 20},
        {"a failed lookup before any other failure", 3, 0, 0, 36},
        {"all four", 20, 8, 33, 15},
    };
    for (const Failures& f : table) {
        for (const bool highlight : {false, true}) {
            AbsorbCase c{fmt::format("{}, highlight {}", f.what, highlight),
                         failing_sheet(f.array_row, f.bad_style_row, f.bad_date_row, f.bad_key_row),
                         {2, 3, 4},
                         ExportedRows(0),
                         true,
                         highlight};
            std::vector<std::vector<CellValue>> rows;
            for (const std::int64_t row : scattered_rows(last_row))
                rows.push_back({key_of(row), CellValue::date_time(DateTime::from_parts(2024, 1, 1)), I(row), T("x")});
            c.rows = export_of(3, rows);
            EXPECT_NE(expect_same_on_all_thread_counts(c).ending, "done") << c.what;
        }
    }
}

// More values than merge columns stop the absorb with its ERROR line, in the source row where one
// thread meets it.
TEST(AbsorbThreadsTest, GuardStopsWhereOneThreadStops) {
    AbsorbCase c{"the guard", sheet_of(last_row, plain_row), {2}, ExportedRows(0), false, true};
    std::vector<std::vector<CellValue>> rows;
    for (const std::int64_t row : scattered_rows(last_row)) rows.push_back({key_of(row), I(row), I(row)});
    c.rows = export_of(2, rows);
    EXPECT_EQ(expect_same_on_all_thread_counts(c).ending, "stopped with status 1");
}

}  // namespace
}  // namespace sheetmerge
