#pragma once

#include <string_view>

namespace sheetmerge {

// Standard output for log lines: one large buffer, flushed when full, at exit and before the
// error stream is written, so that a million debug lines cost a few system calls.
void write_log_line(std::string_view prefix, std::string_view message);
void flush_log();

}  // namespace sheetmerge
