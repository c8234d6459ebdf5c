// The process, the standard streams and reading a file on POSIX.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "os_calls.h"

namespace sheetmerge::os {

std::vector<std::string> command_line_words(int argc, char** argv) {
    // With argc at 0 the range starts and ends at argv, so the result is empty; a fixed skip of
    // one would start past the end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // open(2) takes the lowest free number, which is `fd`: the ones below it are open or were
    // filled just before.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // The descriptor flags can be read from any open descriptor, whatever its access mode, so
        // EBADF here means the number is free.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDONLY);
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

long write_text(int fd, const char* data, std::size_t size, int& error) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) error = errno;
    return written;
}

bool wait_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    for (;;) {
        // The wait has no time limit, so poll returns with an event or fails. POLLERR, as for a
        // pipe whose reader has gone, counts as never writable; a signal that interrupts the wait
        // only starts it again.
        if (::poll(&watched, 1, -1) > 0) return (watched.revents & (POLLERR | POLLNVAL)) == 0;
        if (errno != EINTR) return false;
    }
}

void write_standard(int fd, std::string_view text, bool newline) {
    std::FILE* stream = fd == STDERR_FILENO ? stderr : stdout;
    (void)std::fprintf(stream, newline ? "%.*s\n" : "%.*s", static_cast<int>(text.size()), text.data());
    (void)std::fflush(stream);
}

OpenedFile open_for_reading(const std::string& path) {
    OpenedFile opened;
    // A folder opens successfully here, so the folder flag stays false and it is size_of that
    // tells a folder from a file.
    opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened.fd < 0) opened.error = errno;
    return opened;
}

int size_of(int fd, bool& folder, std::uint64_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    folder = S_ISDIR(st.st_mode);
    size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

long read_some(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }

long read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
    // pread takes its own offset and never moves the descriptor's position, so it can be mixed
    // freely with read_some.
    return ::pread(fd, data, size, static_cast<off_t>(offset));
}

void close_file(int fd) { ::close(fd); }

bool local_time(std::time_t moment, std::tm& local) { return localtime_r(&moment, &local) != nullptr; }

}  // namespace sheetmerge::os
