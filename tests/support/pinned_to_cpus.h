#pragma once

namespace sheetmerge::testing {

// The process pinned to the first `count` CPUs it may use, so that usable_threads() gives that
// many; undone at the end of the scope. On POSIX the calling thread is pinned (what
// sched_getaffinity(0) reads, inherited by the threads it starts); on Windows the process.
// ok() is false where the process may use fewer CPUs or the system refuses.
class PinnedToCpus {
public:
    explicit PinnedToCpus(int count);
    ~PinnedToCpus();
    PinnedToCpus(const PinnedToCpus&) = delete;
    PinnedToCpus& operator=(const PinnedToCpus&) = delete;
    bool ok() const { return ok_; }

private:
    struct Saved;
    Saved* saved_ = nullptr;
    bool ok_ = false;
};

}  // namespace sheetmerge::testing
