/*
 * Narrows the CPU affinity when constructed and puts the saved mask back when destroyed, with one
 * implementation for Windows and one for POSIX. Both pick the lowest-numbered CPUs out of the
 * saved mask, and ok_ carries the result of each step on to the next and finally to the
 * destructor.
 */
#include "support/pinned_to_cpus.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace sheetmerge::testing {

#ifdef _WIN32

struct PinnedToCpus::Saved {
    DWORD_PTR mask = 0;
};

PinnedToCpus::PinnedToCpus(int count) : saved_(new Saved) {
    DWORD_PTR system = 0;
    ok_ = GetProcessAffinityMask(GetCurrentProcess(), &saved_->mask, &system) != 0;
    DWORD_PTR some = 0;
    int taken = 0;
    for (unsigned cpu = 0; ok_ && cpu < sizeof(DWORD_PTR) * 8 && taken < count; ++cpu)
        if (saved_->mask & (DWORD_PTR{1} << cpu)) {
            some |= DWORD_PTR{1} << cpu;
            ++taken;
        }
    // With a saved mask of binary 1101 and a count of 2, CPUs 0 and 2 are taken and the new mask
    // is 0101.
    ok_ = ok_ && taken == count && SetProcessAffinityMask(GetCurrentProcess(), some) != 0;
}

PinnedToCpus::~PinnedToCpus() {
    if (ok_) SetProcessAffinityMask(GetCurrentProcess(), saved_->mask);
    delete saved_;
}

#else

struct PinnedToCpus::Saved {
    cpu_set_t set{};
};

PinnedToCpus::PinnedToCpus(int count) : saved_(new Saved) {
    ok_ = sched_getaffinity(0, sizeof saved_->set, &saved_->set) == 0 && CPU_COUNT(&saved_->set) >= count;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; ok_ && cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &saved_->set)) {
            CPU_SET(cpu, &some);
            ++taken;
        }
    ok_ = ok_ && sched_setaffinity(0, sizeof some, &some) == 0;
}

PinnedToCpus::~PinnedToCpus() {
    // When ok_ is false the affinity was never changed, so there is nothing to restore.
    if (ok_) sched_setaffinity(0, sizeof saved_->set, &saved_->set);
    delete saved_;
}

#endif

}  // namespace sheetmerge::testing
