// Times the merge engine's own steps on the benchmark workbooks, through Side as the merge run
// uses it: open both workbooks, the column lookups, the export on one thread and on all, the
// destination's key index built and freed on its own, the export with the key index built beside
// it (as the merge run does), then the absorb (with that index). The save is left out.
//
// usage: bench_stages DEST.xlsx SRC.xlsx [MERGE_COLUMN...]   (join column SKU; default columns
// Price Qty Supplier, highlighting on, as in bench/run.sh). Prints "step seconds" lines on standard
// error; the absorb's log lines go to standard output.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "join_index.h"
#include "parallel_tasks.h"
#include "side.h"
#include "thread_count.h"
#include "workbook.h"
#include "worksheet.h"

namespace {

using Clock = std::chrono::steady_clock;

class Steps {
public:
    void done(const char* step) {
        const auto now = Clock::now();
        std::fprintf(stderr, "%-24s %8.3f s\n", step, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    Clock::time_point last_ = Clock::now();
};

void open_side(sheetmerge::Side& side) {
    side.workbook = sheetmerge::workbook::Workbook::open(side.name);
    side.sheet = &side.workbook->worksheet("Sheet1");
}

}  // namespace

int main(int argc, char** argv) {
    using sheetmerge::Side;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEST.xlsx SRC.xlsx [MERGE_COLUMN...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> columns(argv + 3, argv + argc);
    if (columns.empty()) columns = {"Price", "Qty", "Supplier"};
    try {
        Steps steps;
        Side first(argv[1], "SKU", columns, 10, 10, false, false);
        Side second(argv[2], "SKU", columns, 10, 10, false, false);
        open_side(first);
        steps.done("open destination");
        open_side(second);
        steps.done("open source");
        first.find_join_id();
        second.find_join_id();
        first.find_merge_cells_id();
        second.find_merge_cells_id();
        steps.done("column lookups");
        sheetmerge::ExportedRows rows = second.export_all_cells(1);
        steps.done("export, 1 thread");
        rows = sheetmerge::ExportedRows();
        steps.done("free the export");
        rows = second.export_all_cells();
        steps.done("export");
        rows = sheetmerge::ExportedRows();
        steps.done("free the export");
        {
            const sheetmerge::JoinIndex index(*first.sheet, *first.join_column_id, first.max_erow);
            steps.done("key index build");
        }
        steps.done("key index free");
        const unsigned threads = sheetmerge::usable_threads();
        sheetmerge::run_first_then_second([&] { rows = second.export_all_cells(threads > 1 ? threads - 1 : 1); },
                                          [&] { first.build_key_index(); }, true);
        steps.done("export beside key index");
        second.workbook.reset();
        steps.done("free the source");
        first.absorbe(rows, false, true);
        std::fflush(stdout);
        steps.done("absorb (index built)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_stages: %s\n", e.what());
        return 1;
    }
    return 0;
}
