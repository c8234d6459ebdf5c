// The lock that makes runs writing one file take turns.
//
// A lock file that is removed on release can be removed while another run has opened it but not
// yet locked it; that run would then hold a lock on a file no longer at the path, beside a newer
// lock file that a third run holds. So after locking, a run checks that the file it locked is still
// the one at the path (same device and inode) and otherwise starts again. The holder removes the
// file before it unlocks, so a run that locks an old file always finds it gone. Where an open file
// cannot be removed (Windows) the file stays while runs wait on it and counts its hand-overs
// instead (see platform.h).

#include "target_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "error.h"
#include "platform.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

using Clock = std::chrono::steady_clock;

// A lock file and how often it has been handed on: when either changes, the run before has
// finished and the wait starts again.
struct Turn {
    platform::FileIdentity file;
    std::uint64_t hand_overs = 0;
    bool operator==(const Turn&) const = default;
};

[[noreturn]] void lock_file_unusable(const std::string& target, const std::string& lock_path,
                                     const std::string& reason) {
    throw Error(fmt::format("Cannot lock \"{}\" against other runs: the lock file \"{}\" cannot be used: {}", target,
                            lock_path, reason));
}

// Whether the folder of `lock_path` cannot take a new file, so that the save's temporary could not
// be made there either.
bool folder_takes_no_new_file(const std::string& lock_path, int error_number) {
    if (platform::no_room(error_number)) return true;
    return !platform::folder_writable(folder_of_file(lock_path));
}

// Opens the lock file, creating it when there is none. Returns -1 when the folder cannot take a
// new file; throws Error when something else is wrong.
int open_lock_file(const std::string& target, const std::string& lock_path) {
    int e = 0;
    const int fd = platform::open_lock_file(lock_path, e);
    if (fd >= 0) return fd;
    if (folder_takes_no_new_file(lock_path, e)) return -1;
    lock_file_unusable(target, lock_path, platform::reason(e));
}

// The real notice: a line on standard error when that is a terminal, where a person watches the run.
WaitNotice real_wait_notice() {
    return {
        std::chrono::seconds(1),
        [] { return platform::error_stream_is_terminal(); },
        // Nobody to tell when the line cannot be written: the wait goes on as before.
        [](const std::string& line) { platform::write_error_stream(line + "\n"); },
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
// is handed on is taken up quickly. A hand-over counted in the file while waiting (`turn`) starts
// the wait again. When the file system cannot lock at all, closes `fd` and throws.
Wait wait_for_lock(int fd, Turn& turn, Clock::time_point since, std::chrono::milliseconds bound,
                   const std::string& target, const std::string& lock_path, WaitLine& line) {
    constexpr auto longest_pause = std::chrono::milliseconds(50);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int e = 0;
        const platform::LockTry tried = platform::try_lock(fd, e);
        if (tried == platform::LockTry::locked) return Wait::locked;
        if (tried == platform::LockTry::failed) {
            // The file stays: another run may hold it, and removing it would let a third one in.
            (void)platform::close_file(fd);
            lock_file_unusable(target, lock_path, platform::reason(e));
        }
        const Clock::time_point now = Clock::now();
        if (const std::uint64_t hand_overs = platform::hand_overs(fd); hand_overs != turn.hand_overs) {
            turn.hand_overs = hand_overs;
            since = now;
        }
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
    std::optional<Turn> waited_on;
    Clock::time_point since = Clock::now();
    WaitLine line(target);  // at most one line for the whole wait, however often the lock is handed on
    for (;;) {
        const int fd = open_lock_file(target, lock_path);
        if (fd < 0) return;
        const std::optional<platform::FileIdentity> id = platform::lock_file_identity(fd);
        if (!id) {
            (void)platform::close_file(fd);
            lock_file_unusable(target, lock_path, "it is not a plain file; remove it");
        }
        Turn turn{*id, platform::hand_overs(fd)};
        if (waited_on != turn) {  // a new lock file: the run before has finished, the wait starts again
            waited_on = turn;
            since = Clock::now();
        }
        if (wait_for_lock(fd, turn, since, bound, target, lock_path, line) == Wait::timed_out) {
            (void)platform::close_file(fd);
            held_by_another_run(target, lock_path, bound);
        }
        if (platform::identity_at(lock_path) == id) {
            platform::take_turn(fd);
            lock_path_ = lock_path;
            fd_ = fd;
            return;
        }
        // The holder removed this file as it finished: the lock now lives in the file at the path.
        (void)platform::close_file(fd);
        waited_on.reset();
    }
}

TargetLock::~TargetLock() {
    if (fd_ < 0) return;
    // Removed while still locked where the system allows it (see the top of this file).
    platform::release_lock(fd_, lock_path_);
}

}  // namespace sheetmerge::files
