#include "thread_count.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <thread>

namespace sheetmerge {
namespace {

// A process pinned to one CPU gets one thread however many the machine has; the pin is undone
// at the end of the scope.
class PinnedToOneCpu {
public:
    PinnedToOneCpu() {
#ifdef _WIN32
        DWORD_PTR system = 0;
        ok_ = GetProcessAffinityMask(GetCurrentProcess(), &saved_, &system) != 0 && saved_ != 0 &&
              SetProcessAffinityMask(GetCurrentProcess(), saved_ & (~saved_ + 1)) != 0;
#else
        // Pins the calling thread, which is what sched_getaffinity(0) reads.
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; ok_ && cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        ok_ = ok_ && sched_setaffinity(0, sizeof one, &one) == 0;
#endif
    }
    ~PinnedToOneCpu() {
#ifdef _WIN32
        if (ok_) SetProcessAffinityMask(GetCurrentProcess(), saved_);
#else
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
#endif
    }
    bool ok() const { return ok_; }

private:
#ifdef _WIN32
    DWORD_PTR saved_ = 0;
#else
    cpu_set_t saved_{};
#endif
    bool ok_ = false;
};

TEST(ThreadCountTest, AProcessPinnedToOneCpuGetsOneThread) {
    const unsigned unpinned = usable_threads();
    EXPECT_GE(unpinned, 1u);
    EXPECT_LE(unpinned, std::max(1u, std::thread::hardware_concurrency()));
    {
        PinnedToOneCpu pinned;
        if (!pinned.ok()) GTEST_SKIP() << "the system does not let this process pin itself to one CPU";
        EXPECT_EQ(usable_threads(), 1u);
    }
    EXPECT_EQ(usable_threads(), unpinned);
}

}  // namespace
}  // namespace sheetmerge
