// The export in chunks. Room for every row of the scan is taken once, and each chunk's values are
// made in their place only when the chunk is read, so that the memory grows with the rows read (as
// the sheet's may be released behind them). The chunk keeps the rows with a key at its start,
// noting where its empty keys fell. Joining then moves the kept rows into the export in row order,
// up to where the scan ends.
#include "chunked_export.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "error.h"
#include "parallel_tasks.h"
#include "worksheet.h"

namespace sheetmerge {

namespace {

// What reading one chunk found.
struct ChunkResult {
    bool read = false;
    std::size_t kept = 0;                        // rows with a key, now at the chunk's start
    std::vector<std::size_t> kept_before_empty;  // for each empty key in row order: the rows kept before it
    std::exception_ptr error;                    // the first unreadable cell's, after the rows read
    std::span<CellValue> values;                 // made when read: the rows read, those with a key first
};

// Room for values that are made a stretch at a time: its pages are touched only where values are.
class ValueRoom {
public:
    explicit ValueRoom(std::size_t size)
        : size_(size),
          data_(static_cast<CellValue*>(allocate_large(std::max<std::size_t>(size, 1) * sizeof(CellValue)))) {}
    ~ValueRoom() { free_large(data_, std::max<std::size_t>(size_, 1) * sizeof(CellValue)); }
    ValueRoom(const ValueRoom&) = delete;
    ValueRoom& operator=(const ValueRoom&) = delete;

    // Empty values at [first, first + count), each stretch made once and given back to unmake.
    std::span<CellValue> make(std::size_t first, std::size_t count) {
        std::uninitialized_value_construct_n(data_ + first, count);
        return {data_ + first, count};
    }
    static void unmake(std::span<CellValue>& values) {
        std::destroy(values.begin(), values.end());
        values = {};
    }

private:
    std::size_t size_;
    CellValue* data_;
};

class ChunkedExport {
public:
    ChunkedExport(const ExportScan& scan, std::int64_t chunk_rows)
        : scan_(scan),
          chunk_rows_(static_cast<std::size_t>(std::max<std::int64_t>(chunk_rows, 1))),
          row_count_(static_cast<std::size_t>(scan.last_row - scan.first_row + 1)),
          results_((row_count_ + chunk_rows_ - 1) / chunk_rows_),
          width_(scan.columns.size()),
          room_(row_count_ * width_),
          done_(results_.size(), false) {}
    ~ChunkedExport() {
        for (ChunkResult& result : results_) ValueRoom::unmake(result.values);
    }
    ChunkedExport(const ChunkedExport&) = delete;
    ChunkedExport& operator=(const ChunkedExport&) = delete;

    std::size_t chunk_count() const { return results_.size(); }

    // Reads the chunk unless the scan cannot reach it; any thread may call it, once per chunk.
    void run(std::size_t chunk) {
        if (chunk <= needed_up_to_) {
            try {
                read_chunk(chunk);
            } catch (...) {
                const std::lock_guard lock(failure_mutex_);
                if (!failure_) failure_ = std::current_exception();
                needed_up_to_ = 0;
            }
        }
        if (scan_.release_behind) release_behind(chunk);
    }

    // The rows in scan order, once every worker has stopped.
    ExportedRows join();

private:
    void read_chunk(std::size_t chunk);
    // Notes the chunk done; once every chunk before a row is, the sheet's XML before it is released.
    void release_behind(std::size_t chunk);
    void keep_rows_with_a_key(std::span<CellValue> values, std::size_t rows_read, ChunkResult& result) const;
    // Chunks after `chunk` are past the end of the scan (or past a failure): they need no reading.
    void not_needed_after(std::size_t chunk) {
        std::size_t up_to = needed_up_to_;
        while (chunk < up_to && !needed_up_to_.compare_exchange_weak(up_to, chunk)) {
        }
    }

    const ExportScan& scan_;
    const std::size_t chunk_rows_;
    const std::size_t row_count_;
    std::vector<ChunkResult> results_;
    const std::size_t width_;
    ValueRoom room_;
    std::atomic<std::size_t> needed_up_to_{static_cast<std::size_t>(-1)};
    std::mutex done_mutex_;
    std::vector<bool> done_;
    std::size_t done_before_ = 0;  // chunks 0 .. done_before_ - 1 are done
    std::mutex failure_mutex_;
    std::exception_ptr failure_;  // a fault of the export itself (no memory), not of a cell
};

void ChunkedExport::read_chunk(std::size_t chunk) {
    ChunkResult& result = results_[chunk];
    const std::size_t rows = std::min(chunk_rows_, row_count_ - chunk * chunk_rows_);
    result.values = room_.make(chunk * chunk_rows_ * width_, rows * width_);
    const std::span<CellValue> values = result.values;
    std::int64_t rows_read = 0;
    try {
        const auto first_row = scan_.first_row + static_cast<std::int64_t>(chunk * chunk_rows_);
        in_file(scan_.file, [&] { scan_.sheet.read_rows(first_row, scan_.columns, values, rows_read); });
    } catch (const Error&) {
        result.error = std::current_exception();
    }
    keep_rows_with_a_key(values, static_cast<std::size_t>(rows_read), result);
    result.read = true;
    if (result.error || result.kept_before_empty.size() >= static_cast<std::size_t>(scan_.max_empty_keys))
        not_needed_after(chunk);
}

void ChunkedExport::release_behind(std::size_t chunk) {
    std::size_t done_before = 0;
    {
        const std::lock_guard lock(done_mutex_);
        done_[chunk] = true;
        const std::size_t before = done_before_;
        while (done_before_ < done_.size() && done_[done_before_]) ++done_before_;
        if (done_before_ == before) return;
        done_before = done_before_;
    }
    // Outside the lock: the other threads go on with their chunks meanwhile.
    try {
        scan_.release_behind->release_rows_before(scan_.first_row +
                                                  static_cast<std::int64_t>(done_before * chunk_rows_));
    } catch (...) {
        const std::lock_guard failure_lock(failure_mutex_);
        if (!failure_) failure_ = std::current_exception();
        needed_up_to_ = 0;
    }
}

void ChunkedExport::keep_rows_with_a_key(std::span<CellValue> values, std::size_t rows_read,
                                         ChunkResult& result) const {
    const std::size_t width = width_;
    for (std::size_t row = 0; row < rows_read; ++row) {
        const auto from = values.begin() + static_cast<std::ptrdiff_t>(row * width);
        if (from->is_empty()) {
            result.kept_before_empty.push_back(result.kept);
            continue;
        }
        if (result.kept != row)
            std::move(from, from + static_cast<std::ptrdiff_t>(width),
                      values.begin() + static_cast<std::ptrdiff_t>(result.kept * width));
        ++result.kept;
    }
}

ExportedRows ChunkedExport::join() {
    if (failure_) std::rethrow_exception(failure_);
    const auto limit = static_cast<std::size_t>(scan_.max_empty_keys);
    // How many rows of each chunk the scan takes, up to where it ends or fails.
    std::vector<std::size_t> taken;
    std::exception_ptr error;
    std::size_t empty_keys = 0;
    std::size_t total = 0;
    for (std::size_t chunk = 0; chunk < results_.size(); ++chunk) {
        const ChunkResult& result = results_[chunk];
        if (!result.read) throw std::logic_error("the export skipped a chunk the scan reaches");
        const bool scan_ends = result.kept_before_empty.size() >= limit - empty_keys;
        taken.push_back(scan_ends ? result.kept_before_empty[limit - empty_keys - 1] : result.kept);
        total += taken.back();
        if (scan_ends) break;
        if (result.error) {
            error = result.error;
            break;
        }
        empty_keys += result.kept_before_empty.size();
    }
    if (error) std::rethrow_exception(error);
    ExportedRows rows(width_);
    rows.reserve_rows(total);
    for (std::size_t chunk = 0; chunk < taken.size(); ++chunk) {
        std::span<CellValue>& values = results_[chunk].values;
        rows.append_rows(values.first(taken[chunk] * width_));
        ValueRoom::unmake(values);
    }
    return rows;
}

}  // namespace

ExportedRows export_in_chunks(const ExportScan& scan, unsigned threads, std::int64_t chunk_rows) {
    if (scan.max_empty_keys <= 0 || scan.last_row < scan.first_row) return ExportedRows(scan.columns.size());
    ChunkedExport work(scan, chunk_rows);
    run_tasks(work.chunk_count(), threads, [&work](std::size_t chunk) { work.run(chunk); });
    return work.join();
}

}  // namespace sheetmerge
