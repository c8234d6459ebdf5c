/*
 * Checks that two tasks handed to run_first_then_second end as if they had run one after the
 * other: the first task's failure wins, whether or not the second was let start early. It also
 * checks that reads_without_effect accepts regular files and refuses other paths.
 */
#include "side_by_side.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "support/test_files.h"

namespace sheetmerge {
namespace {

using testing::error_of;

struct Outcome {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    bool first_fails;
    bool second_fails;
    bool early;
    const char* message;  // the Error thrown, "" for none
    bool second_runs;
};

// With early true the second task runs even beside a failing first, yet "first" is still the error
// reported; with early false it must not start after that failure.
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
    // Atomic, so that the second task may set it from another thread.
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
    EXPECT_EQ(message, o.message);
    EXPECT_EQ(second_ran, o.second_runs);
}

INSTANTIATE_TEST_SUITE_P(SideBySide, RunFirstThenSecond, ::testing::ValuesIn(outcomes),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(SideBySide, OtherExceptionsKeepTheirType) {
    EXPECT_THROW(run_first_then_second([] {}, [] { throw std::bad_alloc(); }, true), std::bad_alloc);
}

TEST(SideBySide, OnlyRegularFilesReadWithoutEffect) {
    testing::TempDir dir;
    testing::write_bytes(dir.file("file.xlsx"), "x");
    // Only created, since opening a pipe to read could block until a writer comes.
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_TRUE(reads_without_effect(dir.file("file.xlsx")));
    EXPECT_FALSE(reads_without_effect(dir.file("pipe")));
    EXPECT_FALSE(reads_without_effect(dir.path()));
    EXPECT_FALSE(reads_without_effect(dir.file("missing.xlsx")));
    EXPECT_FALSE(reads_without_effect("/dev/null"));
}

}  // namespace
}  // namespace sheetmerge
