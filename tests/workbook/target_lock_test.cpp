#include "workbook/target_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace sheetmerge::workbook {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::TempDir;
using testing::write_bytes;

class TargetLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_bound_ = lock_wait_bound();
        std::filesystem::create_directory(dir.file("sub"));
        write_bytes(dir.file("book.xlsx"), "workbook");
        ASSERT_EQ(::symlink("book.xlsx", dir.file("link.xlsx").c_str()), 0);
    }
    void TearDown() override { lock_wait_bound() = saved_bound_; }

    std::string lock_path() const { return dir.file(".book.xlsx.sheetmerge-lock"); }
    // The folder as it was before the test took any lock.
    std::vector<std::string> untouched() const { return {"book.xlsx", "link.xlsx", "sub"}; }

    TempDir dir;
    std::chrono::milliseconds saved_bound_{};
};

TEST_F(TargetLockTest, EverySpellingOfOneFileTakesTheSameLockFile) {
    for (const std::string& spelling :
         {dir.file("book.xlsx"), dir.file("link.xlsx"), dir.file("sub/../book.xlsx"), dir.file("./sub/../link.xlsx")}) {
        TargetLock lock(spelling);
        EXPECT_TRUE(lock.held()) << spelling;
        EXPECT_EQ(lock.lock_file(), lock_path()) << spelling;
    }
    EXPECT_EQ(dir.names(), untouched()) << "the lock file goes with the lock";
}

TEST_F(TargetLockTest, OnlyOneHolderAtATimeWhileLockFilesComeAndGo) {
    // Threads that lock and release as fast as they can make the lock file vanish and reappear
    // under each other; a run that kept a lock on a removed file would show as a second holder.
    constexpr int threads = 8;
    constexpr int rounds = 40;
    const std::vector<std::string> spellings = {dir.file("book.xlsx"), dir.file("link.xlsx"),
                                                dir.file("sub/../book.xlsx")};
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                TargetLock lock(spellings[static_cast<std::size_t>(t + round) % spellings.size()]);
                if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
                std::this_thread::sleep_for(100us);
                holders.fetch_sub(1);
            }
        });
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(dir.names(), untouched());
}

TEST_F(TargetLockTest, AWaitingRunTakesTheLockWhenTheHolderReleasesIt) {
    auto holder = std::make_unique<TargetLock>(dir.file("book.xlsx"));
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        TargetLock lock(dir.file("link.xlsx"));
        taken = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken.load()) << "the lock was taken while another held it";
    holder.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(dir.names(), untouched());
}

TEST_F(TargetLockTest, AWaitLongerThanTheBoundFailsNamingTheFileAndTheOtherRun) {
    lock_wait_bound() = 300ms;
    TargetLock holder(dir.file("book.xlsx"));
    const std::string message = error_of([&] { TargetLock waiter(dir.file("book.xlsx")); });
    EXPECT_EQ(message, "Cannot write \"" + dir.file("book.xlsx") +
                           "\": another sheetmerge run has been using it for more than 0.3 seconds (it holds the "
                           "lock file \"" + lock_path() + "\"); try again when that run has finished");
    EXPECT_TRUE(std::filesystem::exists(lock_path())) << "the holder's lock file stays while it holds it";
}

TEST_F(TargetLockTest, TheBoundCountsFromTheLastHandOverNotFromTheStart) {
    // Three runs queue behind a fourth; each holds for 0.6 s, so the last waits 1.8 s in all
    // with a bound of 1.2 s, but never more than 0.6 s for one holder.
    lock_wait_bound() = 1200ms;
    auto first = std::make_unique<TargetLock>(dir.file("book.xlsx"));
    std::vector<std::future<std::string>> queued;
    for (int run = 0; run < 3; ++run)
        queued.push_back(std::async(std::launch::async, [&] {
            return error_of([&] {
                TargetLock lock(dir.file("book.xlsx"));
                std::this_thread::sleep_for(600ms);
            });
        }));
    std::this_thread::sleep_for(600ms);
    first.reset();
    for (auto& run : queued) EXPECT_EQ(run.get(), "");
    EXPECT_EQ(dir.names(), untouched());
}

TEST_F(TargetLockTest, ALockFileLeftByAKilledRunDoesNotBlock) {
    write_bytes(lock_path(), "");
    lock_wait_bound() = 0ms;
    {
        TargetLock lock(dir.file("book.xlsx"));
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(dir.names(), untouched());
}

TEST_F(TargetLockTest, AFolderThatCannotTakeTheLockFileLeavesTheSaveToReportIt) {
    TargetLock missing_folder(dir.file("nowhere/book.xlsx"));
    EXPECT_FALSE(missing_folder.held());
    EXPECT_EQ(missing_folder.lock_file(), "");
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(dir.file("sub").c_str(), 0555), 0);
        TargetLock read_only_folder(dir.file("sub/book.xlsx"));
        EXPECT_FALSE(read_only_folder.held());
    }
    EXPECT_EQ(dir.names(), untouched());
}

// Something other than a lock file where the lock file goes: refused with a message naming it,
// and left alone.
struct InTheWay {
    const char* label;
    void (*make)(const std::string& lock_path);
    const char* reason;
};

const InTheWay in_the_way[] = {
    {"folder", [](const std::string& path) { std::filesystem::create_directory(path); },
     "it is not a plain file; remove it"},
    {"symbolic_link", [](const std::string& path) { (void)::symlink("book.xlsx", path.c_str()); },
     "Too many levels of symbolic links"},
};

class InTheWayTest : public TargetLockTest, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(InTheWayTest, IsRefusedAndLeftAlone) {
    GetParam().make(lock_path());
    const auto before = dir.names();
    const std::string message = error_of([&] { TargetLock lock(dir.file("book.xlsx")); });
    EXPECT_EQ(message, "Cannot lock \"" + dir.file("book.xlsx") + "\" against other runs: the lock file \"" +
                           lock_path() + "\" cannot be used: " + GetParam().reason);
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(TargetLock, InTheWayTest, ::testing::ValuesIn(in_the_way),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace sheetmerge::workbook
