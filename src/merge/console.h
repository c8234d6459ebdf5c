#pragma once

#include <string_view>

namespace sheetmerge {

// The severities of log lines, on the syslog scale: a normal line, shown with verbose or debug, and
// a debug line, shown with debug alone. The sides' filter treats every severity below debug as
// normal; a forced line is shown whatever its severity.
inline constexpr int normal_severity = 4;
inline constexpr int debug_severity = 7;

// The log's way to standard output. On a terminal each line is written when it is logged; into a
// pipe or a file lines collect in one large buffer, so that a million debug lines cost a few
// system calls, and go out when it is full and at flush_log (before the save and at exit).
//
// Writing the log never fails the run: once a write fails, no further line is written and the run
// goes on. A reader that went away (EPIPE: the entry point ignores SIGPIPE so that a closed pipe
// shows here as a failed write) is what `| head` means and passes in silence; any other failure
// (a full disk, a closed standard output, EIO) is said once, at the first failure, as one line on
// standard error: "sheetmerge: the log could not be written to standard output: REASON".
void write_log_line(std::string_view prefix, std::string_view message);
void flush_log();

// Lines go to file descriptor `fd` from now on (1 until then), and the line that says they could
// not be written goes to `problems_fd` (2 until then); whether `fd` is a terminal is asked anew,
// and an earlier write failure is forgotten. What is still buffered is written first.
/// Used by tests.
void send_log_to(int fd, int problems_fd = 2);

}  // namespace sheetmerge
