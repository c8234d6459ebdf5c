// The lock that makes runs writing one file take turns.
//
// A lock file that is removed on release can be removed while another run has opened it but not
// yet locked it; that run would then hold a lock on a file no longer at the path, beside a newer
// lock file that a third run holds. So after locking, a run checks that the file it locked is still
// the one at the path (same device and inode) and otherwise starts again. The holder removes the
// file before it unlocks, so a run that locks an old file always finds it gone.

#include "target_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>

#include "error.h"
#include "os_error.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

using Clock = std::chrono::steady_clock;

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_at_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

[[noreturn]] void lock_file_unusable(const std::string& target, const std::string& lock_path,
                                     const std::string& reason) {
    throw Error(fmt::format("Cannot lock \"{}\" against other runs: the lock file \"{}\" cannot be used: {}", target,
                            lock_path, reason));
}

// Whether the folder of `lock_path` cannot take a new file, so that the save's temporary could not
// be made there either.
bool folder_takes_no_new_file(const std::string& lock_path, int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) return true;
    return ::access(folder_of_file(lock_path).c_str(), W_OK | X_OK) != 0;
}

// Opens the lock file, creating it when there is none (never following a link in its place).
// Returns -1 when the folder cannot take a new file; throws Error when something else is wrong.
int open_lock_file(const std::string& target, const std::string& lock_path) {
    for (;;) {
        int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another run made it first: open that one
            // Readable by every user who saves into this folder, whatever this user's umask.
            if (fd >= 0) (void)::fchmod(fd, 0644);
        }
        if (fd >= 0) return fd;
        const int e = errno;
        if (folder_takes_no_new_file(lock_path, e)) return -1;
        lock_file_unusable(target, lock_path, os_reason(e));
    }
}

// The real notice: a line on standard error when that is a terminal, where a person watches the run.
WaitNotice real_wait_notice() {
    return {
        std::chrono::seconds(1),
        [] { return ::isatty(STDERR_FILENO) == 1; },
        [](const std::string& line) {
            const std::string whole = line + "\n";
            std::string_view rest = whole;
            while (!rest.empty()) {
                const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) return;  // nobody to tell: the wait goes on as before
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
        },
    };
}

// Says once, when the wait for one lock has lasted the notice's `after`, that the run waits.
class WaitLine {
public:
    explicit WaitLine(const std::string& target)
        : notice_(wait_notice()), target_(target), due_(Clock::now() + notice_.after) {}

    // Called while another run holds the lock.
    void still_waiting(Clock::time_point now) {
        if (shown_ || now < due_) return;
        shown_ = true;
        if (notice_.seen())
            notice_.show(fmt::format("Waiting for another sheetmerge run to finish with \"{}\" ...", target_));
    }

private:
    const WaitNotice notice_;
    const std::string& target_;
    const Clock::time_point due_;
    bool shown_ = false;
};

enum class Wait { locked, timed_out };

// Tries the lock until it is had, or until `bound` has passed since `since`, telling `line` of
// every try that found it held. The pause between tries grows from 1 ms to 50 ms, so a lock that
// is handed on is taken up quickly. When the file system cannot lock at all, closes `fd` and throws.
Wait wait_for_lock(int fd, Clock::time_point since, std::chrono::milliseconds bound, const std::string& target,
                   const std::string& lock_path, WaitLine& line) {
    constexpr auto longest_pause = std::chrono::milliseconds(50);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Wait::locked;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) {
            // The file stays: another run may hold it, and removing it would let a third one in.
            ::close(fd);
            lock_file_unusable(target, lock_path, os_reason(e));
        }
        const Clock::time_point now = Clock::now();
        if (now - since >= bound) return Wait::timed_out;
        line.still_waiting(now);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longest_pause);
    }
}

[[noreturn]] void held_by_another_run(const std::string& target, const std::string& lock_path,
                                      std::chrono::milliseconds bound) {
    throw Error(
        fmt::format("Cannot write \"{}\": another sheetmerge run has been using it for more than {:g} seconds "
                    "(it holds the lock file \"{}\"); try again when that run has finished",
                    target, static_cast<double>(bound.count()) / 1000.0, lock_path));
}

}  // namespace

std::chrono::milliseconds& lock_wait_bound() {
    static std::chrono::milliseconds bound = std::chrono::minutes(2);
    return bound;
}

WaitNotice& wait_notice() {
    static WaitNotice notice = real_wait_notice();
    return notice;
}

void reset_wait_notice() { wait_notice() = real_wait_notice(); }

TargetLock::TargetLock(const SaveTarget& save_target) {
    const std::optional<std::string>& file = save_target.canonical();
    if (!file) return;  // the open or the save reports what is wrong with the path
    const std::string& target = save_target.is_opened_file() ? *save_target.opened_from() : save_target.given();
    const std::string lock_path = hidden_sibling(*file, ".sheetmerge-lock");
    const std::chrono::milliseconds bound = lock_wait_bound();
    std::optional<FileId> waited_on;
    Clock::time_point since = Clock::now();
    WaitLine line(target);  // at most one line for the whole wait, however often the lock is handed on
    for (;;) {
        const int fd = open_lock_file(target, lock_path);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            lock_file_unusable(target, lock_path, "it is not a plain file; remove it");
        }
        const FileId id{st.st_dev, st.st_ino};
        if (waited_on != id) {  // a new lock file: the run before has finished, the wait starts again
            waited_on = id;
            since = Clock::now();
        }
        if (wait_for_lock(fd, since, bound, target, lock_path, line) == Wait::timed_out) {
            ::close(fd);
            held_by_another_run(target, lock_path, bound);
        }
        if (id_at_path(lock_path) == id) {
            lock_path_ = lock_path;
            fd_ = fd;
            return;
        }
        // The holder removed this file as it finished: the lock now lives in the file at the path.
        ::close(fd);
        waited_on.reset();
    }
}

TargetLock::~TargetLock() {
    if (fd_ < 0) return;
    // Removed while still locked (see the top of this file). Where the folder forbids the removal
    // (another user's file in a sticky folder) the empty file stays; the next run locks it as usual.
    (void)::unlink(lock_path_.c_str());
    ::close(fd_);
}

}  // namespace sheetmerge::files
