// What the file code does the same on every system, and what it does on Windows: names with
// drives, shares and both separators, bytes written as they are, names beyond ASCII, queued runs
// on one lock, a replace while another program holds the target, the read-only attribute.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "save_target.h"
#include "support/test_files.h"
#include "target_lock.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::native_path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

struct PathCase {
    const char* path;
    const char* folder;   // folder_of_file
    const char* name;     // name_of_file
    const char* sibling;  // sibling_path(path, "x")
    const char* hidden;   // hidden_sibling(path, ".lock"); nullptr: not asked
};

const PathCase path_cases[] = {
    {"book.xlsx", ".", "book.xlsx", "x", nullptr},
    {"a/b/book.xlsx", "a/b", "book.xlsx", "a/b/x", "a/b/.book.xlsx.lock"},
    {"/book.xlsx", "/", "book.xlsx", "/x", nullptr},
#ifdef _WIN32
    {"book.xlsx", ".", "book.xlsx", "x", ".\\.book.xlsx.lock"},
    {"C:\\book.xlsx", "C:\\", "book.xlsx", "C:\\x", "C:\\.book.xlsx.lock"},
    {"C:book.xlsx", "C:", "book.xlsx", "C:x", "C:.book.xlsx.lock"},
    {"C:\\a\\b\\book.xlsx", "C:\\a\\b", "book.xlsx", "C:\\a\\b\\x", "C:\\a\\b\\.book.xlsx.lock"},
    {"C:/a\\b/book.xlsx", "C:/a\\b", "book.xlsx", "C:/a\\b/x", "C:/a\\b\\.book.xlsx.lock"},
    {"C:/a/book.xlsx", "C:/a", "book.xlsx", "C:/a/x", "C:/a/.book.xlsx.lock"},
    {"\\\\server\\share\\book.xlsx", "\\\\server\\share\\", "book.xlsx", "\\\\server\\share\\x",
     "\\\\server\\share\\.book.xlsx.lock"},
    {"\\\\server\\share\\a\\book.xlsx", "\\\\server\\share\\a", "book.xlsx", "\\\\server\\share\\a\\x",
     "\\\\server\\share\\a\\.book.xlsx.lock"},
    // Long names take backslashes only: the hidden file beside one must too.
    {"\\\\?\\C:\\a\\book.xlsx", "\\\\?\\C:\\a", "book.xlsx", "\\\\?\\C:\\a\\x", "\\\\?\\C:\\a\\.book.xlsx.lock"},
    {"\\\\?\\UNC\\server\\share\\book.xlsx", "\\\\?\\UNC\\server\\share\\", "book.xlsx", "\\\\?\\UNC\\server\\share\\x",
     "\\\\?\\UNC\\server\\share\\.book.xlsx.lock"},
#else
    // A backslash is part of a POSIX file name.
    {"book.xlsx", ".", "book.xlsx", "x", "./.book.xlsx.lock"},
    {"a\\b.xlsx", ".", "a\\b.xlsx", "x", "./.a\\b.xlsx.lock"},
#endif
};

class PathSplitTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathSplitTest, SplitsFolderAndName) {
    const PathCase& c = GetParam();
    EXPECT_EQ(folder_of_file(c.path), c.folder);
    EXPECT_EQ(name_of_file(c.path), c.name);
    EXPECT_EQ(sibling_path(c.path, "x"), c.sibling);
    if (c.hidden) {
        EXPECT_EQ(hidden_sibling(c.path, ".lock"), c.hidden);
    }
}

INSTANTIATE_TEST_SUITE_P(Platform, PathSplitTest, ::testing::ValuesIn(path_cases));

class PlatformFileTest : public ::testing::Test {
protected:
    void SetUp() override { saved_bound_ = lock_wait_bound(); }
    void TearDown() override {
        lock_wait_bound() = saved_bound_;
        reset_file_system_ops();
    }

    static void save(const std::string& target, const std::string& bytes) {
        AtomicFile file(target);
        file.write(bytes);
        file.commit();
    }

    TempDir dir;
    std::chrono::milliseconds saved_bound_{};
};

TEST_F(PlatformFileTest, BytesAreSavedAsTheyAreWithNoLineEndOrEndOfFileMeaning) {
    const std::string bytes("PK\x03\x04\r\n\n\r\x1a\0\xff end", 16);
    save(dir.file("book.xlsx"), bytes);
    EXPECT_EQ(read_bytes(dir.file("book.xlsx")), bytes);
}

TEST_F(PlatformFileTest, NamesBeyondAsciiAreKept) {
    const std::string name = "Prix \xe2\x82\xac \xc3\xa9t\xc3\xa9 \xe6\x97\xa5.xlsx";  // "Prix € été 日.xlsx"
    write_bytes(dir.file(name), "old");
    {
        TargetLock lock(SaveTarget::resolve(dir.file(name)));
        EXPECT_TRUE(lock.held());
        EXPECT_TRUE(std::filesystem::exists(native_path(lock.lock_file())));
        save(dir.file(name), "new");
    }
    EXPECT_EQ(read_bytes(dir.file(name)), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
}

TEST_F(PlatformFileTest, QueuedRunsEachGetTheirTurnAndTheBoundCountsFromTheLastHandOver) {
    // Each run holds the lock for more than half the bound, so the last one waits far longer than
    // the bound in all: only a wait that starts again at each hand-over lets every run through.
    lock_wait_bound() = 600ms;
    write_bytes(dir.file("book.xlsx"), "x");
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    const auto hold = [&] {
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(400ms);
        holders.fetch_sub(1);
    };
    auto first = std::make_unique<TargetLock>(SaveTarget::resolve(dir.file("book.xlsx")));
    std::vector<std::future<std::string>> queued;
    for (int run = 0; run < 3; ++run)
        queued.push_back(std::async(std::launch::async, [&] {
            return error_of([&] {
                TargetLock lock(SaveTarget::resolve(dir.file("book.xlsx")));
                hold();
            });
        }));
    hold();
    first.reset();
    for (auto& run : queued) EXPECT_EQ(run.get(), "");
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"}) << "the last run removes the lock file";
}

#ifdef _WIN32

std::wstring wide(const std::string& utf8) { return native_path(utf8).wstring(); }

std::string with_backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

TEST_F(PlatformFileTest, SpellingsWithEitherSeparatorAndAnyCaseAreOneFile) {
    write_bytes(dir.file("Book.xlsx"), "x");
    const std::string given = dir.file("Book.xlsx");
    const std::vector<std::string> spellings = {with_backslashes(given), dir.file("BOOK.XLSX"),
                                                with_backslashes(dir.file("sub/../book.xlsx"))};
    std::filesystem::create_directory(native_path(dir.file("sub")));
    const SaveTarget reference = SaveTarget::resolve(given);
    ASSERT_TRUE(reference.canonical());
    for (const std::string& spelling : spellings) {
        const SaveTarget other = SaveTarget::resolve(spelling, given);
        EXPECT_EQ(other.canonical(), reference.canonical()) << spelling;
        EXPECT_TRUE(other.is_opened_file()) << spelling;
    }
}

TEST_F(PlatformFileTest, AReadOnlyFileIsWriteProtected) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    ASSERT_TRUE(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(
        error_of([&] { AtomicFile file(target); }),
        "Cannot save to \"" + target + "\": the file is write-protected; make it writable, or save under another name");
    SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(PlatformFileTest, AHiddenFileStaysHidden) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    ASSERT_TRUE(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_HIDDEN));
    save(target, "new");
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_TRUE(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// Another program's handle on the target, open with the given sharing.
class HeldOpen {
public:
    HeldOpen(const std::string& path, DWORD sharing)
        : handle_(CreateFileW(wide(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~HeldOpen() { close(); }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (ok()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

TEST_F(PlatformFileTest, ATargetHeldOpenWithoutLeaveToReplaceItIsRefusedAndLeftAsItWas) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    HeldOpen other(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(error_of([&] { save(target, "new"); }),
              "Cannot save to \"" + target + "\": replacing the file failed: the file is open in another program");
    other.close();
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(PlatformFileTest, ATargetHeldOpenWithLeaveToRemoveItIsReplacedOrRefusedWhole) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    HeldOpen other(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(other.ok());
    // Whether the system replaces a file that is open depends on the file system (POSIX rename
    // semantics on newer NTFS): either outcome is whole.
    const std::string error = error_of([&] { save(target, "new"); });
    other.close();
    if (error.empty()) {
        EXPECT_EQ(read_bytes(target), "new");
    } else {
        EXPECT_EQ(error,
                  "Cannot save to \"" + target + "\": replacing the file failed: the file is open in another program");
        EXPECT_EQ(read_bytes(target), "old");
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(PlatformFileTest, ATargetHeldAMomentIsReplacedOnceItIsLetGo) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    auto other = std::make_unique<HeldOpen>(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(other->ok());
    std::thread let_go([&] {
        std::this_thread::sleep_for(150ms);
        other->close();
    });
    const std::string error = error_of([&] { save(target, "new"); });
    let_go.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_bytes(target), "new");
}

TEST_F(PlatformFileTest, TheLockFileIsHidden) {
    write_bytes(dir.file("book.xlsx"), "x");
    TargetLock lock(SaveTarget::resolve(dir.file("book.xlsx")));
    ASSERT_TRUE(lock.held());
    const DWORD attributes = GetFileAttributesW(wide(lock.lock_file()).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
}

#endif

}  // namespace
}  // namespace sheetmerge::files
