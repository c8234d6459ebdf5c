#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "save_target.h"

namespace sheetmerge::files {

// How long a run waits for a target that another run holds before it gives up. The wait starts
// again whenever the lock passes from one run to the next (each holder removes its lock file, the
// next makes a new one; on Windows the next counts the hand-over in the file), so a queue of long runs on one file is not cut short, only a run stuck
// behind one holder. Tests shorten it.
std::chrono::milliseconds& lock_wait_bound();

// How a waiting run says that it waits, so that it does not look hung: once it has waited `after`,
// and only when `seen()` (standard error is a terminal), it calls `show` once with one line naming
// the target as the caller spelt it. The real one asks isatty(2) and writes the line and a newline
// to standard error; tests replace it. Read when a lock is constructed.
struct WaitNotice {
    std::chrono::milliseconds after;
    std::function<bool()> seen;
    std::function<void(const std::string& line)> show;
};
WaitNotice& wait_notice();  // the current one; tests assign to it
/// Used by tests.
void reset_wait_notice();  // back to the real one

// An exclusive lock on the file a path names, shared by all runs of the tool, held from
// construction to destruction. It is an flock(2) (LockFileEx on Windows) on a lock file beside the
// target, ".NAME.sheetmerge-lock", which is removed again on release (on Windows, where an open
// file cannot be removed, by the last run that had it open; it is hidden there). The target itself cannot carry the
// lock: the save renames a new file over it, and a run waiting on the old file would then read a
// file that is no longer the target. Every spelling of one file (relative, absolute, through
// symbolic links) takes the same lock: the lock file lies beside the target's canonical name, as
// it was resolved, so a link changed after that does not move it.
//
// When the target's folder cannot take a new file (missing, not writable, full) no lock is held:
// the save's temporary cannot be made there either, and the open or the save reports the problem
// as it always has.
class TargetLock {
public:
    // Waits for the lock, saying so through wait_notice() at most once; throws Error naming the
    // target when another run holds it longer than lock_wait_bound(), or when the lock file cannot
    // be used. Messages name the file as the run reads it: the path the workbook was opened from
    // when the target is that file, else the target as given.
    explicit TargetLock(const SaveTarget& target);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

    /// Used by tests.
    bool held() const { return fd_ >= 0; }
    /// Used by tests.
    const std::string& lock_file() const { return lock_path_; }  // empty when no lock is held

private:
    std::string lock_path_;
    int fd_ = -1;
};

}  // namespace sheetmerge::files
