#include "merge/console.h"

#include <cstdio>

namespace sheetmerge {

void write_log_line(std::string_view prefix, std::string_view message) {
    std::fwrite(prefix.data(), 1, prefix.size(), stdout);
    std::fputc('\t', stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
}

void flush_log() { std::fflush(stdout); }

}  // namespace sheetmerge
