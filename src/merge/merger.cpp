#include "merger.h"

#include <fmt/format.h>

#include "allocator_tuning.h"
#include "console.h"
#include "early_read.h"
#include "parallel_tasks.h"
#include "save_target.h"
#include "side.h"
#include "target_lock.h"
#include "thread_count.h"

namespace sheetmerge {

namespace {

// `file` is the file side.name was resolved to, read under side.name.
void open_side(Side& side, const std::string& sheet_name, const std::string& file) {
    side.workbook = workbook::Workbook::open(side.name, sheet_name, file);
    side.sheet = &side.workbook->worksheet(sheet_name);
}

// The source is only read from its one sheet: the file's compressed bytes are not needed again.
void open_source(Side& side, const std::string& sheet_name) {
    open_side(side, sheet_name, side.name);
    side.workbook->release_file();
}

void lookup_stage(Side& first, Side& second) {
    first.find_join_id();
    second.find_join_id();
    first.find_merge_cells_id();
    second.find_merge_cells_id();
}

// The source is only read, and nothing reads it after its export: its memory goes back before the
// destination changes and is written, so the two large sheets are never both held with the changes.
void release_source(Side& second) {
    second.sheet = nullptr;
    second.workbook.reset();
}

// The export reads only the source, once, releasing its XML behind it; the destination's key index
// reads only the destination: with a second core the index is built beside the export, each on
// all threads (the export leaves one to the index's own thread, which also enters its keys). Without one it is built at
// the first lookup, after the source is gone, as before. Either way an export error is the one thrown, and an index
// error only where the first lookup meets it.
ExportedRows export_beside_key_index(Side& first, const Side& second) {
    const unsigned threads = usable_threads();
    if (threads < 2) return second.export_all_cells(threads, true);
    ExportedRows rows;
    run_first_then_second([&] { rows = second.export_all_cells(threads - 1, true); },
                          [&] { first.build_key_index(threads); }, true);
    return rows;
}

void transfer_stage(Side& first, Side& second, bool override, bool highlight) {
    const ExportedRows rows = export_beside_key_index(first, second);
    release_source(second);
    first.absorbe(rows, override, highlight);
}

}  // namespace

std::function<void()>& before_save_hook() {
    static std::function<void()> hook;
    return hook;
}

void merge(const std::string& file1, const std::string& file2, const std::string& sheet1, const std::string& sheet2,
           const std::optional<std::string>& join_column, const std::optional<std::vector<std::string>>& merge_cells,
           std::int64_t max_empty_rows, std::int64_t max_empty_columns, const std::optional<std::string>& save_as,
           bool verbose, bool dry_run, bool override, bool highlight, bool debug) {
    // Runs that write one file take turns. A run that saves over its first file holds the file's
    // lock from before reading it until it has been replaced, so a run waiting for it reads this
    // run's result; a run that saves elsewhere locks its target for the save. A dry run locks nothing.
    // The target is resolved once, here, before anything is read: whether it is the first file
    // (also when save_as spells it differently), the lock, the save's checks and the file replaced
    // all follow from that one resolution, whatever a symbolic link leads to later.
    std::optional<files::SaveTarget> target;
    if (!dry_run) target = files::SaveTarget::resolve(save_as ? *save_as : file1, file1);
    const bool in_place = target && target->is_opened_file();
    std::optional<files::TargetLock> first_file_lock;
    if (in_place) first_file_lock.emplace(*target);

    Side first(file1, join_column, merge_cells, max_empty_rows, max_empty_columns, verbose, debug);
    Side second(file2, join_column, merge_cells, max_empty_rows, max_empty_columns, verbose, debug);
    // The source is opened beside the destination; what fails is reported as in that order.
    // A run that saves in place reads the file it locked and will replace, as resolved above.
    const std::string first_file = in_place ? target->real_path() : file1;
    run_first_then_second([&] { open_side(first, sheet1, first_file); }, [&] { open_source(second, sheet2); },
                          files::reads_without_effect(file2));

    lookup_stage(first, second);
    transfer_stage(first, second, override, highlight);
    if (dry_run) return;

    // The export list and the key index were many small blocks; hand their pages back to the
    // system before the save needs room for the new sheet.
    return_freed_memory();

    first.log(fmt::format("Saving to file \"{}\"", target->given()), true);
    flush_log();  // the save line is out before the write begins, however long it takes
    if (const std::function<void()>& hook = before_save_hook()) hook();
    std::optional<files::TargetLock> save_as_lock;
    if (!in_place) save_as_lock.emplace(*target);
    first.workbook->save(*target);
}

}  // namespace sheetmerge
