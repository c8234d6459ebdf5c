/*
 * Checks that AtomicFile replaces a file completely or leaves it alone. The class writes to a
 * temporary beside the target and puts it in place on commit; without a commit, or after a
 * failure, the temporary has to disappear. The tests work in a fresh TempDir and compare the
 * target's bytes and the folder's listing afterwards. System failures are simulated by replacing
 * entries of file_system_ops(), a table shared by the whole process, which the fixture resets
 * after each test. Tests that depend on POSIX modes, owners or links are skipped on Windows, and
 * some depend on whether root runs them.
 */
#include "atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "error.h"
#include "support/test_files.h"

namespace sheetmerge::files {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class AtomicFileTest : public ::testing::Test {
protected:
    // The replaced operations outlive the test body, and some capture its local variables by
    // reference, so they must be dropped before the next test. AtomicFile objects in the body are
    // destroyed earlier and still clean up through the replaced operations.
    void TearDown() override { reset_file_system_ops(); }

    // Runs the action and returns the message of the Error it throws, or an empty string if it
    // throws nothing, which then fails the caller's comparison. Other exception types pass through
    // and fail the test.
    template <typename Action>
    static std::string error_of(Action&& action) {
        try {
            action();
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }

#ifndef _WIN32
    static mode_t mode_of(const std::string& path) { struct stat st { };
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
        // the file type that st_mode also holds.
        return st.st_mode & 07777;
    }
#endif

    TempDir dir;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetAndLeavesNothingElse) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    {
        // The inner block ends the object's life before the checks, so the listing also covers
        // what the destructor leaves behind.
        AtomicFile file(target);
        file.write("new ");
        file.write("content");
        file.commit();
    }
    EXPECT_EQ(read_bytes(target), "new content");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(AtomicFileTest, WithoutCommitTheTargetIsUntouchedAndTheTemporaryGone) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    {
        // Leaving the block without a commit is the normal way to give up a save; the destructor
        // has to remove the temporary.
        AtomicFile file(target);
        file.write("half of it");
    }
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(AtomicFileTest, TemporaryLivesBesideTheTargetUnderARecognisableName) {
    const std::string target = dir.file("book.xlsx");
    std::vector<std::string> seen;
    // The temporary exists only during the save, so the folder is listed from inside the write
    // call. The target was never created here, which leaves the temporary as the one name to be
    // seen.
    file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
        seen = dir.names();
        return ::write(fd, data, size);
    };
    AtomicFile file(target);
    // The data has to reach the system within this call: if it were held back until commit, seen
    // would still be empty below.
    file.write("x");
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(seen[0].rfind(".book.xlsx.sheetmerge-tmp-", 0), 0u) << seen[0];
}

TEST_F(AtomicFileTest, PartialAndInterruptedWritesAreCompleted) {
    const std::string target = dir.file("book.xlsx");
    int calls = 0;
    // Takes at most two bytes a call and interrupts every third one. The ten bytes then need seven
    // calls: "01", "23", EINTR, "45", "67", EINTR, "89". The content comes out right only if the
    // writer goes on after the bytes already taken and repeats an interrupted call.
    file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
        if (++calls % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        return ::write(fd, data, size > 2 ? 2 : size);
    };
    AtomicFile file(target);
    file.write("0123456789");
    file.commit();
    EXPECT_EQ(read_bytes(target), "0123456789");
}

TEST_F(AtomicFileTest, ExistingPermissionsAreKept) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits; Windows keeps a file's attributes instead (PlatformFileTest)";
#else
    const std::string target = dir.file("book.xlsx");
    // The mode set next, 0604, gives others more than the group, which no common umask produces,
    // so the final check cannot pass by chance.
    write_bytes(target, "old");
    ::chmod(target.c_str(), 0604);
    AtomicFile file(target);
    file.write("new");
    file.commit();
    EXPECT_EQ(mode_of(target), 0604u);
#endif
}

TEST_F(AtomicFileTest, OwnerAndGroupAreKeptWhereTheSystemAllows) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX owners; on Windows a saved file gets its folder's owner and access rights";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "old");
    // The two numbers differ so that mixing up user and group would show. They need no accounts on
    // the machine.
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    // Set after the owner, because chown may clear the set-ID bits.
    ASSERT_EQ(::chmod(target.c_str(), 02660), 0);
    AtomicFile file(target);
    file.write("new");
    file.commit();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 02660u) << "set-group-ID survives the change of owner";
#endif
}

TEST_F(AtomicFileTest, NewFileGetsTheUmaskPermissions) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX umask; on Windows a new file gets its folder's access rights";
#else
    // The umask belongs to the whole process, so it is put back right after the save. The file
    // must be created while it is in force: 0666 without the bits of 027 is the 0640 expected
    // below.
    const mode_t old_mask = ::umask(027);
    {
        AtomicFile file(dir.file("new.xlsx"));
        file.write("new");
        file.commit();
    }
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.file("new.xlsx")), 0640u);
#endif
}

TEST_F(AtomicFileTest, SymbolicLinkHasTheFileItPointsToReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links: Wine makes none, and Windows only with Developer Mode or administrator rights";
#else
    std::filesystem::create_directory(dir.file("real"));
    const std::string real = dir.file("real/book.xlsx");
    write_bytes(real, "old");
    const std::string link = dir.file("link.xlsx");
    // A rename onto the link's own path would replace the link and leave the real file old, so the
    // path has to be resolved first. The chain mixes both kinds of step: this link holds a
    // relative path, the second one a path from dir.file.
    ASSERT_EQ(::symlink("real/book.xlsx", link.c_str()), 0);  // relative to the link's folder
    const std::string link_to_link = dir.file("link2.xlsx");
    ASSERT_EQ(::symlink(link.c_str(), link_to_link.c_str()), 0);
    {
        AtomicFile file(link_to_link);
        file.write("new");
        file.commit();
    }
    EXPECT_EQ(read_bytes(real), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link_to_link));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.xlsx", "link2.xlsx", "real"}));
    EXPECT_EQ(std::filesystem::directory_iterator(dir.file("real"))->path().filename(), "book.xlsx");
#endif
}

TEST_F(AtomicFileTest, DanglingSymbolicLinkCreatesTheFileItNames) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links: Wine makes none, and Windows only with Developer Mode or administrator rights";
#else
    const std::string link = dir.file("link.xlsx");
    // The link names a file that does not exist yet. The save must create made.xlsx in the link's
    // folder and keep the link.
    ASSERT_EQ(::symlink("made.xlsx", link.c_str()), 0);
    AtomicFile file(link);
    file.write("new");
    file.commit();
    EXPECT_EQ(read_bytes(dir.file("made.xlsx")), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
#endif
}

TEST_F(AtomicFileTest, LongFileNameStillGetsATemporary) {
    // 250 letters and ".xlsx" make 255 bytes, the usual limit for one file name. The temporary's
    // normal name adds a prefix and a suffix to the target's name and would exceed it, so it has
    // to be shortened.
    const std::string target = dir.file(std::string(250, 'n') + ".xlsx");
    AtomicFile file(target);
    file.write("x");
    file.commit();
    EXPECT_EQ(read_bytes(target), "x");
}

// Each step of the save failing in turn: the target keeps its bytes, no temporary remains, and the
// message names the target and the system's reason.
struct FailingStep {
    const char* label;
    // A plain function pointer, so the installing lambdas cannot capture anything; a step that
    // needs state keeps it inside the operation it installs, as second_write does with its
    // counter.
    void (*install)(FileSystemOps& ops);
    const char* reason;
};

// The reasons are the system's own error texts, joined to the step that failed. A write that
// returns 0 sets no errno and would be repeated forever if it counted as progress, so it is
// expected to be reported as a full disk.
const FailingStep failing_steps[] = {
    {"write",
     [](FileSystemOps& ops) {
         ops.write = [](int, const void*, std::size_t) -> long {
             errno = EIO;
             return -1;
         };
     },
     "writing failed: Input/output error"},
    {"write_makes_no_progress",
     [](FileSystemOps& ops) { ops.write = [](int, const void*, std::size_t) -> long { return 0; }; },
     "writing failed: No space left on device"},
    {"second_write",
     [](FileSystemOps& ops) {
         // Lets "first part" through and fails on "second part", so a temporary that already holds
         // data has to be removed. The lambda is mutable because it changes its own counter.
         ops.write = [calls = 0](int fd, const void* data, std::size_t size) mutable -> long {
             if (++calls == 2) {
                 errno = ENOSPC;
                 return -1;
             }
             return ::write(fd, data, size);
         };
     },
     "writing failed: No space left on device"},
    {"sync",
     [](FileSystemOps& ops) {
         // All the data is written by now, yet the target must stay old: the flush has to succeed
         // before the rename.
         ops.sync = [](int) {
             errno = EIO;
             return -1;
         };
     },
     "flushing to disk failed: Input/output error"},
    {"rename",
     [](FileSystemOps& ops) {
         // Even for EXDEV the save must fail with this reason and not fall back to copying over
         // the target.
         ops.rename = [](const char*, const char*) {
             errno = EXDEV;
             return -1;
         };
     },
     "replacing the file failed: Invalid cross-device link"},
};

// Adds only WithParamInterface, since AtomicFileTest already derives from Test and TestWithParam
// would bring in that base a second time.
class FailingStepTest : public AtomicFileTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, LeavesTheTargetAsItWas) {
    const std::string target = dir.file("book.xlsx");
    write_bytes(target, "original bytes");
    GetParam().install(file_system_ops());
    // The object lives inside the lambda, so the exception has already destroyed it when the
    // folder is listed below.
    const std::string message = error_of([&] {
        AtomicFile file(target);
        file.write("first part");
        file.write("second part");
        file.commit();
    });
    EXPECT_EQ(message, "Cannot save to \"" + target + "\": " + GetParam().reason);
    EXPECT_EQ(read_bytes(target), "original bytes");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, FailingStepTest, ::testing::ValuesIn(failing_steps),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(AtomicFileTest, WriteAfterAFailedWriteFailsToo) {
    file_system_ops().write = [](int, const void*, std::size_t) -> long {
        errno = EIO;
        return -1;
    };
    AtomicFile file(dir.file("book.xlsx"));
    EXPECT_THROW(file.write("a"), Error);
    // From here on the system would accept writes again, so the next two failures can only come
    // from the object remembering the first. Otherwise commit could put a file in place that lacks
    // "a".
    reset_file_system_ops();
    EXPECT_THROW(file.write("b"), Error);
    EXPECT_THROW(file.commit(), Error);
    // The object is still alive here, so the temporary must have gone when the write failed, not
    // in the destructor.
    EXPECT_TRUE(dir.names().empty());
}

// Targets that cannot be written at all: the constructor fails and creates nothing.
struct BadTarget {
    const char* label;
    // Prepares the folder where the case needs it and returns the path to save to.
    std::string (*make)(const TempDir& dir);
    // Only a part of the message, because the full text contains the path of the test's own
    // folder.
    const char* message;
};

const BadTarget bad_targets[] = {
    {"empty_path", [](const TempDir&) { return std::string(); }, "no file name given"},
    {"folder",
     [](const TempDir& d) {
         std::filesystem::create_directory(d.file("sub"));
         return d.file("sub");
     },
     "it is a folder, not a file"},
    {"trailing_slash", [](const TempDir& d) { return d.file("book.xlsx/"); }, "it names a folder, not a file"},
    {"missing_folder", [](const TempDir& d) { return d.file("nowhere/book.xlsx"); }, "/nowhere\" does not exist"},
    {"folder_is_a_file",
     [](const TempDir& d) {
         write_bytes(d.file("plain"), "x");
         return d.file("plain/book.xlsx");
     },
     "is not a folder"},
#ifndef _WIN32  // Wine makes no symbolic links
    {"symlink_loop",
     [](const TempDir& d) {
         (void)::symlink(d.file("b").c_str(), d.file("a").c_str());
         (void)::symlink(d.file("a").c_str(), d.file("b").c_str());
         // a points to b and b back to a, so following the links never reaches a file.
         return d.file("a");
     },
     "too many levels of symbolic links"},
#endif
};

class BadTargetTest : public AtomicFileTest, public ::testing::WithParamInterface<BadTarget> {};

TEST_P(BadTargetTest, FailsBeforeWritingAnything) {
    const std::string target = GetParam().make(dir);
    // Listed after make, which may itself have created a folder, a file or links.
    const auto before = dir.names();
    const std::string message = error_of([&] { AtomicFile file(target); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_NE(message.find("\"" + target + "\""), std::string::npos) << message;
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, BadTargetTest, ::testing::ValuesIn(bad_targets),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// A file the user may not write, reached directly or through a link: refused before a temporary
// is made. As root, access(2) allows the write, so the file is replaced as cp would replace it.
struct ProtectedTarget {
    const char* label;
    const char* given;    // the path the save is given, in the test's folder
    const char* real;     // the read-only file it names
    const char* message;  // what the refusal says after the quoted target
};

const ProtectedTarget protected_targets[] = {
    {"file", "book.xlsx", "book.xlsx", "the file is write-protected; make it writable, or save under another name"},
    {"through_a_link", "link.xlsx", "real/book.xlsx", "/real/book.xlsx\", is write-protected"},
};

class ProtectedTargetTest : public AtomicFileTest, public ::testing::WithParamInterface<ProtectedTarget> {
protected:
    // Returned as a std::string so that SetUp compares the text of the two paths and not their
    // pointers.
    std::string real_file() const { return GetParam().real; }

    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "POSIX modes and links";
#else
        // The two paths differ only in the row with a link, which needs the subfolder and the link
        // as well.
        if (real_file() != GetParam().given) {
            std::filesystem::create_directory(dir.file("real"));
            ASSERT_EQ(::symlink("real/book.xlsx", dir.file("link.xlsx").c_str()), 0);
        }
        write_bytes(dir.file(real_file()), "old");
        // Comes after the write, since an ordinary user could no longer open the file for writing.
        ASSERT_EQ(::chmod(dir.file(real_file()).c_str(), 0444), 0);
#endif
    }
};

TEST_P(ProtectedTargetTest, IsRefusedForAUserWhoMayNotWriteIt) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes and links; the read-only attribute: PlatformFileTest.AReadOnlyFileIsWriteProtected";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file; tests/e2e runs this as another user";
    const std::string target = dir.file(GetParam().given);
    const auto before = dir.names();
    // A rename needs write permission on the folder, not on the file, so the system alone would
    // let a read-only file be replaced. The constructor therefore has to check the file itself.
    const std::string message = error_of([&] { AtomicFile file(target); });
    EXPECT_NE(message.find("Cannot save to \"" + target + "\": "), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(read_bytes(dir.file(real_file())), "old");
    EXPECT_EQ(dir.names(), before);
#endif
}

TEST_P(ProtectedTargetTest, IsReplacedByRootKeepingItsPermissions) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX root and modes";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "only root may write a read-only file";
    AtomicFile file(dir.file(GetParam().given));
    file.write("new");
    file.commit();
    EXPECT_EQ(read_bytes(dir.file(real_file())), "new");
    // The replacement is a new file, so the read-only mode has to be carried over from the old
    // one.
    EXPECT_EQ(mode_of(dir.file(real_file())), 0444u);
#endif
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, ProtectedTargetTest, ::testing::ValuesIn(protected_targets),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(AtomicFileTest, UnwritableFolderGivesTheOsReason) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX folder modes";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    std::filesystem::create_directory(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    // Mode 0555 lets the folder be found and listed but takes no new files, so the constructor
    // fails when it creates the temporary.
    const std::string message = error_of([&] { AtomicFile file(dir.file("locked/book.xlsx")); });
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
#endif
}

}  // namespace
}  // namespace sheetmerge::files
