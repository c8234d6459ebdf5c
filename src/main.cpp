/*
 * Turns a command line into one merge and the merge's outcome into the exit status. main prepares
 * the process, parses the words and answers help and usage errors itself; otherwise run calls the
 * merge, maps what it throws to a status and flushes the log before returning.
 */
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "allocator_tuning.h"
#include "console.h"
#include "error.h"
#include "merger.h"
#include "options.h"
#include "os_calls.h"

namespace {

// Status of a run that failed with a message on the error stream (1 is the absorb guard's, 2 usage).
constexpr int run_failed_status = 3;

// Flushing first puts lines logged before the failure ahead of its message.
int report_failure(const char* message) {
    sheetmerge::flush_log();
    sheetmerge::os::write_standard(2, message, true);
    return run_failed_status;
}

int run(const sheetmerge::cli::Args& a) {
    try {
        sheetmerge::merge(a.first_file, a.second_file, a.first_sheet, a.second_sheet, a.join_column, a.merge_cell,
                          a.max_empty_rows, a.max_empty_columns, a.save_as, a.verbose, a.dry_run, a.allow_override,
                          a.highlight, a.debug);
    } catch (const sheetmerge::RunStopped& stop) {
        // A stop brings its own status, and no message is added here.
        sheetmerge::flush_log();
        return stop.status();
    } catch (const sheetmerge::Error& error) {
        return report_failure(error.what());
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must precede the general one
        // to keep its own message.
        return report_failure("Out of memory: the workbooks are too large for this machine");
    } catch (const std::exception& error) {
        // The joined string is a temporary that lives until the call ends, so the pointer stays
        // valid throughout.
        return report_failure((std::string("Internal error: ") + error.what()).c_str());
    }
    sheetmerge::flush_log();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals, closed standard streams and the streams' mode, before anything is read or written.
    sheetmerge::os::prepare_process();
    sheetmerge::tune_allocator();

    const std::vector<std::string> words = sheetmerge::os::command_line_words(argc, argv);
    const auto parsed = sheetmerge::cli::parse_command_line(words);
    switch (parsed.outcome) {
        case sheetmerge::cli::ParseResult::Outcome::help:
            sheetmerge::os::write_standard(1, parsed.text.c_str());
            return 0;
        case sheetmerge::cli::ParseResult::Outcome::usage_error:
            sheetmerge::os::write_standard(2, parsed.text.c_str());
            return 2;
        case sheetmerge::cli::ParseResult::Outcome::run:
            break;
    }
    return run(parsed.args);
}
