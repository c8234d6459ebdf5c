// Written on write(2) rather than stdio (os_calls.h): a failed write is seen at the call that made
// it (stdio keeps the bytes and tries again at every later flush and at exit), and the terminal
// test and the buffer belong to the log alone, whatever else uses the standard output stream.

#include "console.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "os_calls.h"

namespace sheetmerge {
namespace {

constexpr std::size_t buffer_size = 1 << 16;

struct LogOutput {
    int fd = 1;
    int problems_fd = 2;
    std::optional<bool> terminal;  // asked at the first line
    bool failed = false;
    std::string buffer;
};

LogOutput& output() {
    static LogOutput log;
    return log;
}

// Writes all of `bytes`; returns 0, or the errno of the first write that fails or makes no
// progress. A descriptor that will never take bytes again (os::wait_writable) is written once more,
// so that the error is the write's own (EPIPE for a pipe whose reader went away).
int write_all(int fd, std::string_view bytes) {
    bool last_try = false;
    while (!bytes.empty()) {
        int error = 0;
        const long written = os::write_text(fd, bytes.data(), bytes.size(), error);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            last_try = false;
        } else if (written < 0 && error == EINTR) {
            continue;
        } else if (written < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (last_try) return error;
            last_try = !os::wait_writable(fd);
        } else {
            return written < 0 ? error : EIO;
        }
    }
    return 0;
}

std::string destination_name(int fd) {
    return fd == 1 ? std::string("standard output") : "file descriptor " + std::to_string(fd);
}

// The one line that says the log is lost, written straight to the problems descriptor; when that
// fails too there is nobody left to tell.
void say_log_lost(const LogOutput& log, int error_number) {
    const std::string line = "sheetmerge: the log could not be written to " + destination_name(log.fd) + ": " +
                             std::strerror(error_number) + "\n";
    (void)write_all(log.problems_fd, line);
}

void write_buffer(LogOutput& log) {
    if (!log.failed) {
        const int error_number = write_all(log.fd, log.buffer);
        if (error_number != 0) {
            log.failed = true;
            if (error_number != EPIPE) say_log_lost(log, error_number);
        }
    }
    log.buffer.clear();
}

}  // namespace

void write_log_line(std::string_view prefix, std::string_view message) {
    LogOutput& log = output();
    if (log.failed) return;
    if (!log.terminal) {
        log.terminal = os::is_terminal(log.fd);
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

void send_log_to(int fd, int problems_fd) {
    flush_log();
    LogOutput& log = output();
    log.fd = fd;
    log.problems_fd = problems_fd;
    log.terminal.reset();
    log.failed = false;
}

}  // namespace sheetmerge
