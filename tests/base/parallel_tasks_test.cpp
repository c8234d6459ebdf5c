/*
 * Checks two ways of sharing work between threads: numbered tasks spread over several threads, and
 * two steps of which the second may start early. The callbacks leave marks in variables of the
 * test, which are read once the call has returned, so both functions must finish their work before
 * returning. For two steps the error that comes out must be the one that running them in turn
 * would give.
 */
#include "parallel_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "thread_count.h"

namespace sheetmerge {
namespace {

using testing::error_of;

// ---------------------------------------------------------------------------------------------
// Many tasks

// Every task exactly once, whatever the thread count: none, fewer threads than tasks, more.
TEST(RunTasks, EveryTaskRunsOnce) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}})
        for (unsigned threads : {0u, 1u, 2u, 3u, 64u}) {
            // The extra slot catches an index past the count without writing outside the array.
            // The counters start at zero because make_unique value-initialises them.
            const auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
            run_tasks(count, threads, [&](std::size_t i) { ++runs[i < count ? i : count]; });
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i], 1) << "task " << i << " of " << count << ", " << threads << " threads";
            EXPECT_EQ(runs[count], 0) << "a task past the count, " << threads << " threads";
        }
}

TEST(RunTasks, OneThreadIsTheCallingOne) {
    std::vector<std::thread::id> ran_on(5);
    // An element that no task wrote keeps the id that stands for no thread, and fails the
    // comparison below.
    run_tasks(ran_on.size(), 1, [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
    for (const std::thread::id id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------------
// First, then second

struct Outcome {
    const char* label;
    bool first_fails;
    bool second_fails;
    // True lets the second step start before the first has ended; false makes it wait, so a
    // failing first step keeps it from running.
    bool early;
    const char* message;  // the Error thrown, "" for none
    bool second_runs;
};

const Outcome outcomes[] = {
    {"BothSucceed", false, false, true, "", true},
    {"FirstFailsAlone", true, false, true, "first", true},
    {"SecondFailsAlone", false, true, true, "second", true},
    {"BothFailFirstWins", true, true, true, "first", true},
    {"InTurnBothSucceed", false, false, false, "", true},
    {"InTurnFirstFailsSecondNeverRuns", true, true, false, "first", false},
    {"InTurnSecondFails", false, true, false, "second", true},
};

class RunFirstThenSecond : public ::testing::TestWithParam<Outcome> {};

TEST_P(RunFirstThenSecond, FailsAsTheSequenceWould) {
    const Outcome& o = GetParam();
    // On one thread FirstFailsAlone would find that the second step had not run, against its row.
    if (o.early && usable_threads() < 2)
        GTEST_SKIP() << "one usable thread: the two run in turn, as in the InTurn cases";
    std::atomic<bool> second_ran = false;
    const std::string message = error_of([&] {
        run_first_then_second(
            [&] {
                if (o.first_fails) throw Error("first");
            },
            [&] {
                second_ran = true;
                if (o.second_fails) throw Error("second");
            },
            o.early);
    });
    // When both steps throw, "first" must come out whichever of them threw sooner.
    EXPECT_EQ(message, o.message);
    EXPECT_EQ(second_ran, o.second_runs);
}

INSTANTIATE_TEST_SUITE_P(SideBySide, RunFirstThenSecond, ::testing::ValuesIn(outcomes),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(SideBySide, OtherExceptionsKeepTheirType) {
    EXPECT_THROW(run_first_then_second([] {}, [] { throw std::bad_alloc(); }, true), std::bad_alloc);
}

}  // namespace
}  // namespace sheetmerge
