// The absorb against a literal reading of its algorithm: every exported row in source order, its
// key scanned for row by row from row 1, each value read, tested, and stored (and filled) or
// skipped with its line. Random sheets and export lists with keys met twice on either side,
// missing keys, conflicts, empty values, unreadable key cells, array formulas that refuse a store,
// and the guard: the lines, the way the absorb ends and the saved sheet and styles must agree,
// with the key index built at the first lookup or ahead of the absorb.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "formula.h"
#include "side.h"
#include "support/sheet_xml.h"
#include "support/side_fixture.h"
#include "thread_count.h"

namespace sheetmerge {
namespace {

using testing::captured_stdout;
using testing::SheetXml;
using testing::TestSide;

// The algorithm step by step, on the side's worksheet and fields, writing what the side would.
class LiteralAbsorb {
public:
    explicit LiteralAbsorb(const Side& side) : side_(side) {}

    void run(const ExportedRows& rows, bool override, bool highlight) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::span<const CellValue> exported = rows.row(i);
            const std::optional<std::int64_t> row = key_scan(exported.front());
            if (!row) {
                log(fmt::format("WARNING, cell with content \"{}\" not found in file \"{}\"", exported.front().render(),
                                side_.name),
                    false);
                continue;
            }
            for (std::size_t k = 0; k + 1 < exported.size(); ++k) {
                if (k >= side_.merge_cells_id.size()) {
                    log(fmt::format("ERROR, no merge cell #{}, total merge cells are {}", k,
                                    side_.merge_cells_id.size()),
                        true);
                    throw RunStopped(1);
                }
                const std::int64_t column = side_.merge_cells_id[k];
                const CellValue& incoming = exported[k + 1];
                const CellValue existing = in_file(side_.name, [&] { return side_.sheet->read(*row, column); });
                if (!existing.is_empty() && !override && !(existing == incoming)) {
                    log(fmt::format("SKIP ROW {} on col \"{}\" because override attempt (\"{}\" over \"{}\")", *row,
                                    (*side_.merge_cell)[k], incoming.render(), existing.render()),
                        true);
                    continue;
                }
                try {
                    in_file(side_.name, [&] { side_.sheet->store(*row, column, incoming); });
                } catch (const Error& error) {
                    throw Error(fmt::format("{} (storing \"{}\" for the source row with key \"{}\")", error.what(),
                                            incoming.render(), exported.front().render()));
                }
                if (highlight) in_file(side_.name, [&] { side_.sheet->fill(*row, column); });
            }
        }
    }

    const std::string& out() const { return out_; }

private:
    std::optional<std::int64_t> key_scan(const CellValue& key) {
        std::int64_t empty_count = 0;
        for (std::int64_t row = 1; empty_count < side_.max_erow; ++row) {
            const CellValue value = in_file(side_.name, [&] { return side_.sheet->read(row, *side_.join_column_id); });
            if (value == key) return row;
            if (value.is_empty()) ++empty_count;
        }
        return std::nullopt;
    }

    void log(const std::string& message, bool forced) {
        if (forced || side_.verbose || side_.debug) out_ += side_.name + "\t" + message + "\n";
    }

    const Side& side_;
    std::string out_;
};

// How an absorb ended.
template <typename Body>
std::string ending_of(Body&& body) {
    try {
        body();
        return "done";
    } catch (const RunStopped& stop) {
        return "stopped with status " + std::to_string(stop.status());
    } catch (const Error& error) {
        return std::string("failed: ") + error.what();
    }
}

// A random merge: the destination's sheet, the merge list and the export list.
struct Merge {
    std::string sheet_xml;
    std::vector<std::string> merge_names;
    std::vector<std::int64_t> merge_columns;
    ExportedRows rows;
    std::int64_t max_rows;
    bool override, highlight, verbose, debug;
};

const std::vector<std::string> headers = {"K", "P", "Q", "R"};  // columns A to D; K is the join column

class MergeMaker {
public:
    explicit MergeMaker(unsigned seed) : random_(seed) {}

    Merge make(bool with_failures) {
        Merge merge;
        merge.sheet_xml = sheet(with_failures);
        for (int i = 0, n = 1 + pick(3); i < n; ++i) {
            const auto column = static_cast<std::size_t>(pick(4));
            merge.merge_names.push_back(headers[column]);
            merge.merge_columns.push_back(static_cast<std::int64_t>(column) + 1);
        }
        merge.rows = ExportedRows(merge.merge_names.size() + 1);
        for (int i = 0, n = pick(30); i < n; ++i) add_exported_row(merge.rows, merge.merge_names);
        if (with_failures && pick(6) == 0) merge.merge_columns.pop_back();  // the guard's case
        const std::int64_t limits[] = {-1, 0, 1, 2, 3, 10};
        merge.max_rows = limits[pick(6)];
        merge.override = pick(2) == 0;
        merge.highlight = pick(2) == 0;
        merge.verbose = pick(2) == 0;
        merge.debug = pick(4) == 0;
        return merge;
    }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
    template <typename Item>
    const Item& one_of(const std::vector<Item>& items) {
        return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
    }

    std::string sheet(bool with_failures) {
        SheetXml xml;
        for (std::size_t i = 0; i < headers.size(); ++i)
            xml.set(1, static_cast<std::int64_t>(i) + 1, CellValue::text(headers[i]));
        std::vector<std::int64_t> array_rows;
        const int last = 2 + pick(25);
        for (int row = 2; row <= last; ++row) {
            if (with_failures && pick(25) == 0) {
                xml.set(row, 1, CellValue::text(testing::unreadable));
            } else if (pick(6) != 0) {
                xml.set(row, 1, one_of(keys_));
            }
            for (std::int64_t column = 2; column <= 4; ++column) {
                const CellValue& value = one_of(values_);
                if (!value.is_empty()) xml.set(row, column, value);
            }
            if (with_failures && row < last && pick(6) == 0) {
                array_rows.push_back(row);
                for (int cell = 0; cell < 4; ++cell) xml.set(row + cell / 2, 3 + cell % 2, CellValue::integer(2));
                ++row;
            }
        }
        std::string text = testing::with_unreadable_cells(xml.str());
        for (const std::int64_t row : array_rows) {
            // C{row}:D{row+1} becomes one array formula, which refuses a store into any of its cells.
            const std::string master = fmt::format("<c r=\"C{}\"><v>2</v></c>", row);
            const auto at = text.find(master);
            if (at == std::string::npos) continue;
            text.replace(
                at, master.size(),
                fmt::format("<c r=\"C{}\"><f t=\"array\" ref=\"C{}:D{}\">1+1</f><v>2</v></c>", row, row, row + 1));
        }
        return text;
    }

    void add_exported_row(ExportedRows& rows, const std::vector<std::string>& names) {
        CellValue key = one_of(source_keys_);
        std::vector<CellValue> values;
        for (const std::string& name : names) values.push_back(name == "K" ? key : one_of(values_));
        rows.append(std::move(key), values);
    }

    std::mt19937 random_;
    const std::vector<CellValue> keys_ = {CellValue::text("a"),  CellValue::text("b"), CellValue::text("c"),
                                          CellValue::integer(7), CellValue::real(7.5), CellValue::boolean(true)};
    // The source's keys: the destination's, equal ones of another kind, and ones it lacks.
    const std::vector<CellValue> source_keys_ = {CellValue::text("a"),  CellValue::text("b"), CellValue::text("c"),
                                                 CellValue::real(7.0),  CellValue::real(7.5), CellValue::integer(1),
                                                 CellValue::text("zz"), CellValue::text("7")};
    const DateTime day = DateTime::from_parts(2024, 3, 1);
    const std::vector<CellValue> values_ = {CellValue(),
                                            CellValue(),
                                            CellValue::integer(5),
                                            CellValue::real(5.0),
                                            CellValue::real(2.5),
                                            CellValue::text("x"),
                                            CellValue::text(""),
                                            CellValue::boolean(false),
                                            CellValue::date_time(day),
                                            CellValue::date_time(DateTime::from_parts(2024, 3, 1, 12, 30))};
};

struct Outcome {
    std::string out, ending, sheet, styles;
};

template <typename Absorb>
Outcome absorbed(const Merge& merge, Absorb&& absorb) {
    TestSide t("d.xlsx", merge.sheet_xml, "K", merge.merge_names, merge.max_rows, 10, merge.verbose, merge.debug);
    t.side.join_column_id = 1;
    t.side.merge_cells_id = merge.merge_columns;
    Outcome outcome;
    outcome.out = captured_stdout([&] { outcome.ending = ending_of([&] { absorb(t.side); }); });
    if (outcome.ending == "done") {  // after a failure nothing is saved
        outcome.sheet = t.sheet->serialize();
        outcome.styles = t.styles.serialize();
    }
    return outcome;
}

void expect_same(const Outcome& got, const Outcome& literal, const std::string& what) {
    EXPECT_EQ(got.ending, literal.ending) << what;
    EXPECT_EQ(got.out, literal.out) << what;
    EXPECT_EQ(got.sheet, literal.sheet) << what;
    EXPECT_EQ(got.styles, literal.styles) << what;
}

Outcome literal_outcome(const Merge& merge) {
    return absorbed(merge, [&](Side& s) {
        LiteralAbsorb absorb(s);
        try {
            absorb.run(merge.rows, merge.override, merge.highlight);
        } catch (...) {
            std::fputs(absorb.out().c_str(), stdout);
            throw;
        }
        std::fputs(absorb.out().c_str(), stdout);
    });
}

// The side's absorb, with its key index built at the first lookup and built ahead, as the merge
// run builds it beside the export.
void expect_same_as_literal(const Merge& merge, const std::string& what) {
    const Outcome side = absorbed(merge, [&](Side& s) { s.absorbe(merge.rows, merge.override, merge.highlight); });
    const Outcome ahead = absorbed(merge, [&](Side& s) {
        s.build_key_index();
        s.absorbe(merge.rows, merge.override, merge.highlight);
    });
    const Outcome literal = literal_outcome(merge);
    expect_same(side, literal, what);
    expect_same(ahead, literal, what + ", index built ahead");
}

// The side's absorb on several threads, its rows cut into ranges of two and its lookups into
// chunks of three, with the key index built ahead as the merge run builds it.
void expect_same_as_literal_on_threads(const Merge& merge, const std::string& what) {
    const Outcome literal = literal_outcome(merge);
    for (const unsigned threads : {2u, 3u, 7u, usable_threads()}) {
        const Outcome side = absorbed(merge, [&](Side& s) {
            s.build_key_index();
            s.absorbe(merge.rows, merge.override, merge.highlight, threads, AbsorbCut{2, 1, 3});
        });
        expect_same(side, literal, what + fmt::format(", {} threads", threads));
    }
}

TEST(AbsorbOrderTest, AgreesWithTheLiteralAlgorithm) {
    MergeMaker maker(20261218);
    for (int round = 0; round < 400; ++round) expect_same_as_literal(maker.make(false), fmt::format("round {}", round));
}

TEST(AbsorbOrderTest, StopsWhereTheLiteralAlgorithmStops) {
    MergeMaker maker(4242);
    for (int round = 0; round < 400; ++round) expect_same_as_literal(maker.make(true), fmt::format("round {}", round));
}

}  // namespace
}  // namespace sheetmerge

namespace sheetmerge {
namespace {

TEST(AbsorbOrderTest, AgreesWithTheLiteralAlgorithmOnAnyThreadCount) {
    MergeMaker maker(20261219);
    for (int round = 0; round < 300; ++round)
        expect_same_as_literal_on_threads(maker.make(round % 2 == 1), fmt::format("round {}", round));
}

}  // namespace
}  // namespace sheetmerge
