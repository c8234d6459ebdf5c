/*
 * Checks that the thread count follows the CPUs a process is pinned to, and back.
 */
#include "thread_count.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/pinned_to_cpus.h"

namespace sheetmerge {
namespace {

TEST(ThreadCountTest, AProcessPinnedToOneCpuGetsOneThread) {
    const unsigned unpinned = usable_threads();
    EXPECT_GE(unpinned, 1u);
    EXPECT_LE(unpinned, std::max(1u, std::thread::hardware_concurrency()));
    {
        testing::PinnedToCpus pinned(1);
        if (!pinned.ok()) GTEST_SKIP() << "the system does not let this process pin itself to one CPU";
        EXPECT_EQ(usable_threads(), 1u);
    }
    // The pin ended with its scope; a count cached while pinned would fail here.
    EXPECT_EQ(usable_threads(), unpinned);
}

}  // namespace
}  // namespace sheetmerge
