#include "target_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "target_path.h"

namespace sheetmerge::files {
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
#ifdef _WIN32
        // A plain file stands in for the link, for the folder's listing; the tests that need the
        // link skip.
        write_bytes(dir.file("link.xlsx"), "workbook");
#else
        ASSERT_EQ(::symlink("book.xlsx", dir.file("link.xlsx").c_str()), 0);
#endif
    }
    void TearDown() override {
        lock_wait_bound() = saved_bound_;
        reset_wait_notice();
    }

#ifdef _WIN32
    // Beside the folder's own spelling, which the system gives (long names, backslashes).
    std::string lock_path() const {
        return hidden_sibling(*SaveTarget::resolve(dir.file("book.xlsx")).canonical(), ".sheetmerge-lock");
    }
#else
    std::string lock_path() const { return dir.file(".book.xlsx.sheetmerge-lock"); }
#endif
    // The folder as it was before the test took any lock.
    std::vector<std::string> untouched() const { return {"book.xlsx", "link.xlsx", "sub"}; }

    TempDir dir;
    std::chrono::milliseconds saved_bound_{};
};

TEST_F(TargetLockTest, EverySpellingOfOneFileTakesTheSameLockFile) {
#ifdef _WIN32
    GTEST_SKIP() << "its spellings include a symbolic link: Wine makes none, and Windows only with Developer Mode or "
                    "administrator rights";
#else
    for (const std::string& spelling :
         {dir.file("book.xlsx"), dir.file("link.xlsx"), dir.file("sub/../book.xlsx"), dir.file("./sub/../link.xlsx")}) {
        TargetLock lock(SaveTarget::resolve(spelling));
        EXPECT_TRUE(lock.held()) << spelling;
        EXPECT_EQ(lock.lock_file(), lock_path()) << spelling;
    }
    EXPECT_EQ(dir.names(), untouched()) << "the lock file goes with the lock";
#endif
}

TEST_F(TargetLockTest, OnlyOneHolderAtATimeWhileLockFilesComeAndGo) {
    // Threads that lock and release as fast as they can make the lock file vanish and reappear
    // under each other; a run that kept a lock on a removed file would show as a second holder.
    constexpr int threads = 8;
    constexpr int rounds = 40;
#ifdef _WIN32
    // No links there (see the fixture): other spellings of the one file instead.
    const std::vector<std::string> spellings = {dir.file("book.xlsx"), dir.file("BOOK.xlsx"),
                                                dir.file("sub/../book.xlsx")};
#else
    const std::vector<std::string> spellings = {dir.file("book.xlsx"), dir.file("link.xlsx"),
                                                dir.file("sub/../book.xlsx")};
#endif
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                TargetLock lock(SaveTarget::resolve(spellings[static_cast<std::size_t>(t + round) % spellings.size()]));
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
#ifdef _WIN32
    GTEST_SKIP() << "its spellings include a symbolic link: Wine makes none, and Windows only with Developer Mode or "
                    "administrator rights";
#else
    auto holder = std::make_unique<TargetLock>(SaveTarget::resolve(dir.file("book.xlsx")));
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        TargetLock lock(SaveTarget::resolve(dir.file("link.xlsx")));
        taken = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken.load()) << "the lock was taken while another held it";
    holder.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(dir.names(), untouched());
#endif
}

TEST_F(TargetLockTest, AWaitLongerThanTheBoundFailsNamingTheFileAndTheOtherRun) {
    lock_wait_bound() = 300ms;
    TargetLock holder(SaveTarget::resolve(dir.file("book.xlsx")));
    const std::string message = error_of([&] { TargetLock waiter(SaveTarget::resolve(dir.file("book.xlsx"))); });
    EXPECT_EQ(message, "Cannot write \"" + dir.file("book.xlsx") +
                           "\": another sheetmerge run has been using it for more than 0.3 seconds (it holds the "
                           "lock file \"" +
                           lock_path() + "\"); try again when that run has finished");
    EXPECT_TRUE(std::filesystem::exists(lock_path())) << "the holder's lock file stays while it holds it";
}

TEST_F(TargetLockTest, TheBoundCountsFromTheLastHandOverNotFromTheStart) {
    // Three runs queue behind a fourth; each holds for 0.6 s, so the last waits 1.8 s in all
    // with a bound of 1.2 s, but never more than 0.6 s for one holder.
    lock_wait_bound() = 1200ms;
    auto first = std::make_unique<TargetLock>(SaveTarget::resolve(dir.file("book.xlsx")));
    std::vector<std::future<std::string>> queued;
    for (int run = 0; run < 3; ++run)
        queued.push_back(std::async(std::launch::async, [&] {
            return error_of([&] {
                TargetLock lock(SaveTarget::resolve(dir.file("book.xlsx")));
                std::this_thread::sleep_for(600ms);
            });
        }));
    std::this_thread::sleep_for(600ms);
    first.reset();
    for (auto& run : queued) EXPECT_EQ(run.get(), "");
    EXPECT_EQ(dir.names(), untouched());
}

// What waiting runs said through the notice, by thread-safe recording instead of standard error.
struct ShownLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    int asked = 0;  // how often the notice asked whether standard error is a terminal

    int times_asked() {
        std::lock_guard<std::mutex> hold(mutex);
        return asked;
    }
    // Waits (10 s at most, only when failing) until the notice has been asked `times` times.
    void wait_until_asked(int times) {
        for (int tries = 0; tries < 1000 && times_asked() < times; ++tries) std::this_thread::sleep_for(10ms);
    }

    void install(std::chrono::milliseconds after, bool terminal) {
        wait_notice() = WaitNotice{after,
                                   [this, terminal] {
                                       std::lock_guard<std::mutex> hold(mutex);
                                       ++asked;
                                       return terminal;
                                   },
                                   [this](const std::string& line) {
                                       std::lock_guard<std::mutex> hold(mutex);
                                       lines.push_back(line);
                                   }};
    }
};

[[maybe_unused]] std::string waiting_line(const std::string& spelling) {
    return "Waiting for another sheetmerge run to finish with \"" + spelling + "\" ...";
}

TEST_F(TargetLockTest, AWaitOfAboutTheNoticeDelayIsShownOnceWhereAPersonSeesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "its spellings include a symbolic link: Wine makes none, and Windows only with Developer Mode or "
                    "administrator rights";
#else
    struct Case {
        const char* name;
        bool terminal;
        std::chrono::milliseconds after;  // the notice's delay
        bool due;                         // the other run holds the lock past the delay
    };
    const Case cases[] = {
        {"terminal, long wait", true, 100ms, true},
        {"not a terminal", false, 100ms, true},
        {"terminal, wait shorter than the delay", true, 10s, false},
    };
    // The spelling the run was given, not the file it resolves to.
    const std::string spelling = dir.file("sub/../link.xlsx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShownLines shown;
        shown.install(c.after, c.terminal);
        auto holder = std::make_unique<TargetLock>(SaveTarget::resolve(dir.file("book.xlsx")));
        std::thread waiter([&] { TargetLock lock(SaveTarget::resolve(spelling)); });
        // Held until the line is due, then long enough for a second line to show if one would.
        if (c.due) shown.wait_until_asked(1);
        std::this_thread::sleep_for(200ms);
        holder.reset();
        waiter.join();
        EXPECT_EQ(shown.lines,
                  c.terminal && c.due ? std::vector<std::string>{waiting_line(spelling)} : std::vector<std::string>{});
        EXPECT_EQ(shown.asked, c.due ? 1 : 0) << "asked once, and only when the line is due";
    }
    ShownLines shown;
    shown.install(0ms, true);
    { TargetLock free_file(SaveTarget::resolve(dir.file("book.xlsx"))); }
    EXPECT_EQ(shown.asked, 0) << "a run that never waits asks nothing";
    EXPECT_EQ(dir.names(), untouched());
#endif
}

TEST_F(TargetLockTest, AWaitThroughHandOversShowsOneLinePerWaitingRun) {
#ifdef _WIN32
    GTEST_SKIP() << "its spellings include a symbolic link: Wine makes none, and Windows only with Developer Mode or "
                    "administrator rights";
#else
    // Three runs queue behind a fourth, each holding for 0.3 s once it has the lock; the first is
    // released when all three have shown their line, so the last waits on through two hand-overs.
    ShownLines shown;
    shown.install(100ms, true);
    auto first = std::make_unique<TargetLock>(SaveTarget::resolve(dir.file("book.xlsx")));
    const std::vector<std::string> spellings = {dir.file("book.xlsx"), dir.file("link.xlsx"),
                                                dir.file("sub/../book.xlsx")};
    std::vector<std::thread> queued;
    for (const std::string& spelling : spellings)
        queued.emplace_back([&] {
            TargetLock lock(SaveTarget::resolve(spelling));
            std::this_thread::sleep_for(300ms);
        });
    shown.wait_until_asked(3);
    first.reset();
    for (std::thread& run : queued) run.join();
    std::map<std::string, int> lines;
    for (const std::string& line : shown.lines) ++lines[line];
    EXPECT_EQ(lines,
              (std::map<std::string, int>{
                  {waiting_line(spellings[0]), 1}, {waiting_line(spellings[1]), 1}, {waiting_line(spellings[2]), 1}}));
#endif
}

TEST_F(TargetLockTest, ALockFileLeftByAKilledRunDoesNotBlock) {
    write_bytes(lock_path(), "");
    lock_wait_bound() = 0ms;
    {
        TargetLock lock(SaveTarget::resolve(dir.file("book.xlsx")));
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(dir.names(), untouched());
}

TEST_F(TargetLockTest, AFolderThatCannotTakeTheLockFileLeavesTheSaveToReportIt) {
    TargetLock missing_folder(SaveTarget::resolve(dir.file("nowhere/book.xlsx")));
    EXPECT_FALSE(missing_folder.held());
    EXPECT_EQ(missing_folder.lock_file(), "");
#ifndef _WIN32  // POSIX folder modes
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(dir.file("sub").c_str(), 0555), 0);
        TargetLock read_only_folder(SaveTarget::resolve(dir.file("sub/book.xlsx")));
        EXPECT_FALSE(read_only_folder.held());
    }
#endif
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
#ifndef _WIN32  // Wine makes no symbolic links
    {"symbolic_link", [](const std::string& path) { (void)::symlink("book.xlsx", path.c_str()); },
     "Too many levels of symbolic links"},
#endif
};

class InTheWayTest : public TargetLockTest, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(InTheWayTest, IsRefusedAndLeftAlone) {
    GetParam().make(lock_path());
    const auto before = dir.names();
    const std::string message = error_of([&] { TargetLock lock(SaveTarget::resolve(dir.file("book.xlsx"))); });
    EXPECT_EQ(message, "Cannot lock \"" + dir.file("book.xlsx") + "\" against other runs: the lock file \"" +
                           lock_path() + "\" cannot be used: " + GetParam().reason);
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(TargetLock, InTheWayTest, ::testing::ValuesIn(in_the_way),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace sheetmerge::files
