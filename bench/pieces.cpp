// Times the steps of a merge through the workbook binding alone, to show where a run's time goes:
// open the workbook, select the worksheet, read the key column down to the last row, read three
// further columns, store a value (and a fill) into a few percent of the rows, save.
//
// usage: bench_pieces DEST.xlsx OUT.xlsx [SHEET] [PER_MILLE]
// Prints "step seconds peak-RSS-MB" lines.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "cell_value.h"
#include "workbook.h"
#include "worksheet.h"

namespace {

using Clock = std::chrono::steady_clock;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class Steps {
public:
    void done(const char* step) {
        const auto now = Clock::now();
        const double s = std::chrono::duration<double>(now - last_).count();
        std::printf("%-22s %8.3f s %8.1f MB\n", step, s, peak_rss_mb());
        std::fflush(stdout);
        total_ += s;
        last_ = now;
    }
    double total() const { return total_; }

private:
    Clock::time_point last_ = Clock::now();
    double total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using sheetmerge::CellValue;
    namespace wb = sheetmerge::workbook;
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s DEST.xlsx OUT.xlsx [SHEET] [PER_MILLE]\n", argv[0]);
        return 2;
    }
    const std::string sheet_name = argc > 3 ? argv[3] : "Sheet1";
    const std::int64_t per_mille = argc > 4 ? std::stoll(argv[4]) : 30;
    try {
        Steps steps;
        auto book = wb::Workbook::open(argv[1]);
        steps.done("open");
        wb::Worksheet& sheet = book->worksheet(sheet_name);
        steps.done("worksheet");

        const std::int64_t last = sheet.last_row();
        std::int64_t keys = 0;
        for (std::int64_t r = 1; r <= last; ++r) keys += sheet.read(r, 1).is_empty() ? 0 : 1;
        steps.done("read key column");

        std::int64_t values = 0;
        for (std::int64_t r = 1; r <= last; ++r)
            for (std::int64_t c = 4; c <= 6; ++c) values += sheet.read(r, c).is_empty() ? 0 : 1;
        steps.done("read 3 columns");

        std::int64_t stored = 0;
        const std::int64_t every = per_mille > 0 ? 1000 / per_mille : 0;
        for (std::int64_t r = 2; every > 0 && r <= last; r += every) {
            sheet.store(r, 5, CellValue::integer(r % 1000));
            sheet.fill(r, 5);
            ++stored;
        }
        steps.done("store + fill");

        book->save(argv[2]);
        steps.done("save");
        book->release();
        steps.done("release");
        std::printf("rows %lld, keys %lld, values %lld, stored %lld, total %.3f s\n", static_cast<long long>(last),
                    static_cast<long long>(keys), static_cast<long long>(values), static_cast<long long>(stored),
                    steps.total());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pieces: %s\n", e.what());
        return 1;
    }
    return 0;
}
