// Written on write(2) rather than stdio: a failed write is seen at the call that made it (stdio
// keeps the bytes and tries again at every later flush and at exit), and the terminal test and the
// buffer belong to the log alone, whatever else uses the standard output stream.

#include "merge/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace sheetmerge {
namespace {

constexpr std::size_t buffer_size = 1 << 16;

struct LogOutput {
    int fd = 1;
    std::optional<bool> terminal;  // asked at the first line
    bool failed = false;
    std::string buffer;
};

LogOutput& output() {
    static LogOutput log;
    return log;
}

// Waits until a non-blocking descriptor takes bytes again; false when it never will.
bool wait_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    for (;;) {
        if (::poll(&watched, 1, -1) > 0) return (watched.revents & (POLLERR | POLLNVAL)) == 0;
        if (errno != EINTR) return false;
    }
}

// Writes all of `bytes`; false at the first write that fails or makes no progress.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void write_buffer(LogOutput& log) {
    if (!log.failed && !write_all(log.fd, log.buffer)) log.failed = true;
    log.buffer.clear();
}

}  // namespace

void write_log_line(std::string_view prefix, std::string_view message) {
    LogOutput& log = output();
    if (log.failed) return;
    if (!log.terminal) {
        log.terminal = ::isatty(log.fd) == 1;
        log.buffer.reserve(buffer_size);
    }
    log.buffer.append(prefix);
    log.buffer.push_back('\t');
    log.buffer.append(message);
    log.buffer.push_back('\n');
    if (*log.terminal || log.buffer.size() >= buffer_size) write_buffer(log);
}

void flush_log() {
    LogOutput& log = output();
    if (!log.buffer.empty()) write_buffer(log);
}

void send_log_to(int fd) {
    flush_log();
    LogOutput& log = output();
    log.fd = fd;
    log.terminal.reset();
    log.failed = false;
}

}  // namespace sheetmerge
