#pragma once

#include <string_view>

namespace sheetmerge {

// The log's way to standard output. On a terminal each line is written when it is logged; into a
// pipe or a file lines collect in one large buffer, so that a million debug lines cost a few
// system calls, and go out when it is full and at flush_log (before the save and at exit).
//
// Writing the log never fails the run: once a write fails (the reader of a pipe went away, the
// disk is full, standard output is closed), no further line is written and the run goes on.
// The entry point ignores SIGPIPE so that a closed pipe shows here as a failed write.
void write_log_line(std::string_view prefix, std::string_view message);
void flush_log();

// Lines go to file descriptor `fd` from now on (1 until then); whether it is a terminal is asked
// anew, and an earlier write failure is forgotten. What is still buffered is written first.
void send_log_to(int fd);

}  // namespace sheetmerge
