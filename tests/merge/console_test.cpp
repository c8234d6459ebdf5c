// The log on a terminal and into a pipe, into a pipe nobody reads any more, into places that fail
// otherwise (said once on the problems descriptor), and the save line's place: on its way out
// before the save writes its first byte.
#include "console.h"

#ifdef _WIN32
#include <gtest/gtest.h>

namespace sheetmerge {
namespace {

// These tests need what only POSIX has: terminals made by openpty, poll(2), /dev/full, dup2 over a
// pipe and SIGPIPE. On Windows the log into a pipe and a file is compared byte for byte with
// Linux's (tests/windows/), a closed pipe included.
constexpr const char* posix_only = "needs POSIX terminals, poll(2), /dev/full and SIGPIPE";

TEST(ConsoleTest, ATerminalSeesEachLineAtOnceAPipeAtTheFlush) { GTEST_SKIP() << posix_only; }
TEST(ConsoleTest, AFailedWriteStopsTheLogAndNothingElse) { GTEST_SKIP() << posix_only; }
TEST(UnwritableLogTest, IsSaidOnceAtTheFirstFailureExceptWhenTheReaderWentAway) { GTEST_SKIP() << posix_only; }
TEST(ConsoleTest, TheSaveLineIsOutBeforeTheSaveWritesAnything) { GTEST_SKIP() << posix_only; }

}  // namespace
}  // namespace sheetmerge

#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "atomic_file.h"
#include "merger.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"

namespace sheetmerge {
namespace {

// Two ends of a channel: what the log writes into `write_fd` is read from `read_fd`.
struct Channel {
    int write_fd = -1;
    int read_fd = -1;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    Channel() = default;
    ~Channel() {
        if (write_fd >= 0) ::close(write_fd);
        if (read_fd >= 0) ::close(read_fd);
    }
};

void open_pipe(Channel& channel) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    channel.read_fd = fds[0];
    channel.write_fd = fds[1];
}

// A terminal in raw mode, so that what is read is exactly what was written.
void open_terminal(Channel& channel) {
    ASSERT_EQ(::openpty(&channel.read_fd, &channel.write_fd, nullptr, nullptr, nullptr), 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(channel.write_fd, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(channel.write_fd, TCSANOW, &mode), 0);
}

// What arrives on `fd` until `size` bytes are there or nothing more comes within `wait_ms`.
std::string read_arrived(int fd, std::size_t size, int wait_ms) {
    std::string got;
    pollfd watched{fd, POLLIN, 0};
    while (got.size() < size && ::poll(&watched, 1, wait_ms) > 0 && (watched.revents & POLLIN)) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends the log back to standard output however a test ends.
struct LogBackToStandardOutput {
    ~LogBackToStandardOutput() { send_log_to(1); }
};

constexpr int a_while_ms = 10000;  // only a failing test waits this long

TEST(ConsoleTest, ATerminalSeesEachLineAtOnceAPipeAtTheFlush) {
    struct Case {
        const char* name;
        void (*open)(Channel&);
        bool at_once;
    };
    const Case cases[] = {{"terminal", open_terminal, true}, {"pipe", open_pipe, false}};
    const std::string line = "d.xlsx\tFound join column \"K\" at position #1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogBackToStandardOutput restore;
        Channel channel;
        c.open(channel);
        send_log_to(channel.write_fd);
        write_log_line("d.xlsx", "Found join column \"K\" at position #1");
        // Bytes not yet written stay in the process, so the pipe's check need not wait.
        EXPECT_EQ(read_arrived(channel.read_fd, line.size(), c.at_once ? a_while_ms : 0), c.at_once ? line : "");
        flush_log();
        EXPECT_EQ(read_arrived(channel.read_fd, line.size(), c.at_once ? 0 : a_while_ms), c.at_once ? "" : line);
    }
}

TEST(ConsoleTest, AFailedWriteStopsTheLogAndNothingElse) {
    LogBackToStandardOutput restore;
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

    Channel gone;
    open_pipe(gone);
    ::close(gone.read_fd);
    gone.read_fd = -1;
    send_log_to(gone.write_fd);
    const std::string message(100000, 'x');  // more than the buffer: written at once, and fails
    write_log_line("d.xlsx", message);
    flush_log();

    // The same descriptor now leads to a reader; the stopped log writes nothing into it.
    Channel reader;
    open_pipe(reader);
    ASSERT_EQ(::dup2(reader.write_fd, gone.write_fd), gone.write_fd);
    write_log_line("d.xlsx", "after the failure");
    flush_log();
    EXPECT_EQ(read_arrived(reader.read_fd, 1, 0), "");

    // A destination set anew is written again.
    send_log_to(gone.write_fd);
    write_log_line("d.xlsx", "again");
    flush_log();
    EXPECT_EQ(read_arrived(reader.read_fd, 13, a_while_ms), "d.xlsx\tagain\n");
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// SIGPIPE ignored while a test writes into a pipe whose reader is gone, as the entry point does.
struct PipeSignalIgnored {
    struct sigaction previous {};
    PipeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
    }
    ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &previous, nullptr); }
};

// A place the log cannot be written to; returns the descriptor to log into, which `channel` owns
// where it is open.
struct Unwritable {
    const char* name;
    int (*open)(Channel& channel);
    int error_number;  // what the write fails with; EPIPE passes in silence
};

const Unwritable unwritable[] = {
    {"reader_gone",
     [](Channel& channel) {
         open_pipe(channel);
         ::close(channel.read_fd);
         channel.read_fd = -1;
         return channel.write_fd;
     },
     EPIPE},
    {"disk_full",
     [](Channel& channel) {
         channel.write_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         return channel.write_fd;
     },
     ENOSPC},
    {"closed_descriptor",
     [](Channel&) {
         const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         ::close(fd);
         return fd;
     },
     EBADF},
    {"terminal_hung_up",
     [](Channel& channel) {
         open_terminal(channel);
         ::close(channel.read_fd);
         channel.read_fd = -1;
         return channel.write_fd;
     },
     EIO},
};

class UnwritableLogTest : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableLogTest, IsSaidOnceAtTheFirstFailureExceptWhenTheReaderWentAway) {
    LogBackToStandardOutput restore;
    PipeSignalIgnored ignored;
    Channel problems;
    open_pipe(problems);
    Channel log;
    const int fd = GetParam().open(log);
    ASSERT_GE(fd, 0);
    send_log_to(fd, problems.write_fd);

    const std::string said = GetParam().error_number == EPIPE
                                 ? std::string()
                                 : "sheetmerge: the log could not be written to file descriptor " + std::to_string(fd) +
                                       ": " + std::strerror(GetParam().error_number) + "\n";
    // More than the buffer holds, so written at once whether or not `fd` is a terminal.
    write_log_line("d.xlsx", std::string(100000, 'x'));
    EXPECT_EQ(read_arrived(problems.read_fd, said.size(), said.empty() ? 0 : a_while_ms), said);
    for (int line = 0; line < 3; ++line) {
        write_log_line("d.xlsx", std::string(100000, 'y'));
        write_log_line("d.xlsx", "short");
        flush_log();
    }
    EXPECT_EQ(read_arrived(problems.read_fd, 1, 0), "") << "said once only";
}

INSTANTIATE_TEST_SUITE_P(Console, UnwritableLogTest, ::testing::ValuesIn(unwritable),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ConsoleTest, TheSaveLineIsOutBeforeTheSaveWritesAnything) {
    LogBackToStandardOutput restore;
    testing::TempDir dir;
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>K</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>A</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row>";
    testing::XlsxBuilder().sheet("Sheet1", rows).write(dir.file("dest.xlsx"));
    testing::XlsxBuilder().sheet("Sheet1", rows).write(dir.file("src.xlsx"));
    const std::string save_line = dir.file("dest.xlsx") + "\tSaving to file \"" + dir.file("out.xlsx") + "\"\n";

    Channel log;
    open_pipe(log);
    send_log_to(log.write_fd);
    std::string logged_before_the_save;
    int save_writes = 0;
    const auto real = files::file_system_ops();
    files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) {
        if (save_writes++ == 0) logged_before_the_save = read_arrived(log.read_fd, save_line.size(), 0);
        return real.write(fd, data, size);
    };
    merge(dir.file("dest.xlsx"), dir.file("src.xlsx"), "Sheet1", "Sheet1", "K", std::vector<std::string>{"A"}, 10, 10,
          dir.file("out.xlsx"), false, false, false, false, false);
    files::reset_file_system_ops();
    EXPECT_GT(save_writes, 0);
    EXPECT_EQ(logged_before_the_save, save_line);
}

}  // namespace
}  // namespace sheetmerge
#endif
