#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "allocator_tuning.h"
#include "console.h"
#include "error.h"
#include "merger.h"
#include "options.h"

namespace {

// Status of a run that failed with a message on the error stream (1 is the absorb guard's, 2 usage).
constexpr int run_failed_status = 3;

int report_failure(const char* message) {
    sheetmerge::flush_log();
    std::fprintf(stderr, "%s\n", message);
    return run_failed_status;
}

// A standard stream that was closed (`>&-`) gets /dev/null opened read-only in its place: writing to
// it still fails as on a closed descriptor, but no file the run opens can take its number, so no
// log line or message can ever land in a workbook or a temporary. open(2) takes the lowest free
// number, which is `fd`: the ones below it are open or were filled just before.
void hold_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDONLY);
    }
}

int run(const sheetmerge::cli::Args& a) {
    try {
        sheetmerge::merge(a.first_file, a.second_file, a.first_sheet, a.second_sheet, a.join_column, a.merge_cell,
                          a.max_empty_rows, a.max_empty_columns, a.save_as, a.verbose, a.dry_run, a.allow_override,
                          a.highlight, a.debug);
    } catch (const sheetmerge::RunStopped& stop) {
        sheetmerge::flush_log();
        return stop.status();
    } catch (const sheetmerge::Error& error) {
        return report_failure(error.what());
    } catch (const std::bad_alloc&) {
        return report_failure("Out of memory: the workbooks are too large for this machine");
    } catch (const std::exception& error) {
        return report_failure((std::string("Internal error: ") + error.what()).c_str());
    }
    sheetmerge::flush_log();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| head`) must not end the run: a closed pipe then fails the write,
    // which stops the log and nothing else.
    std::signal(SIGPIPE, SIG_IGN);
    // A write beyond the file-size limit (ulimit -f, a quota) must fail like any other write, with
    // EFBIG, so that the save cleans up and reports it; by default the signal would end the process
    // and leave the temporary and the lock file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    hold_closed_standard_streams();
    sheetmerge::tune_allocator();

    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = sheetmerge::cli::parse_command_line(words);
    switch (parsed.outcome) {
        case sheetmerge::cli::ParseResult::Outcome::help:
            std::fputs(parsed.text.c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case sheetmerge::cli::ParseResult::Outcome::usage_error:
            std::fputs(parsed.text.c_str(), stderr);
            return 2;
        case sheetmerge::cli::ParseResult::Outcome::run:
            break;
    }
    return run(parsed.args);
}
