// A merge whose save fails at each step in turn (every write call, the flush, the rename) must
// report the target, leave it byte-identical and leave no temporary behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "error.h"
#include "merger.h"
#include "support/xlsx_builder.h"

namespace sheetmerge {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as one string. A file that cannot be opened gives an empty string, so a
// lost target shows up as a mismatch with original_.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sorted, because directory_iterator gives entries in no set order and the result is compared with
// a fixed list.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SaveFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at once apart. Tests within one process share
        // the path, so leftovers are cleared first.
        dir_ = fs::temp_directory_path() / ("sheetmerge-save-fault-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string dest_rows =
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>";
        std::string source_rows = dest_rows;
        // Both books get keys 2 to 11999, but only the source has prices. Its row 2, for example,
        // gets (2 * 7919) % 100003 = 15838 and 2 % 97 = 2, hence 15838.2.
        for (int row = 2; row < 12000; ++row) {
            dest_rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                         std::to_string(row) + "</v></c></row>";
            source_rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                           std::to_string(row) + "</v></c><c r=\"B" + std::to_string(row) + "\"><v>" +
                           std::to_string((row * 7919) % 100003) + "." + std::to_string(row % 97) + "</v></c></row>";
        }
        testing::XlsxBuilder().sheet("Sheet1", dest_rows).write((dir_ / "dest.xlsx").string());
        testing::XlsxBuilder().sheet("Sheet1", source_rows).write((dir_ / "source.xlsx").string());
        original_ = read_bytes(dir_ / "dest.xlsx");
    }
    void TearDown() override {
        // The replaced calls live outside the fixture and would otherwise reach the next test.
        files::reset_file_system_ops();
        fs::remove_all(dir_);
    }

    void run_merge() {
        merge((dir_ / "dest.xlsx").string(), (dir_ / "source.xlsx").string(), "Sheet1", "Sheet1", "SKU",
              std::vector<std::string>{"Price"}, 10, 10, std::nullopt, false, false, true, true, false);
    }

    // Runs the merge with the ops as set, expecting a failed save that changed nothing.
    void expect_failed_save_changes_nothing(const std::string& step) {
        ::testing::internal::CaptureStdout();
        // The capture has to end on either path, since GoogleTest allows one stdout capture at a
        // time and the next step starts another.
        try {
            run_merge();
            ::testing::internal::GetCapturedStdout();
            ADD_FAILURE() << step << ": the save succeeded";
        } catch (const Error& error) {
            ::testing::internal::GetCapturedStdout();
            EXPECT_NE(std::string(error.what()).find("dest.xlsx"), std::string::npos) << step << ": " << error.what();
        }
        // The real calls come back here, so the caller's next step breaks one call alone; the
        // flush case, for instance, runs with working writes.
        files::reset_file_system_ops();
        EXPECT_EQ(read_bytes(dir_ / "dest.xlsx"), original_) << step;
        EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"dest.xlsx", "source.xlsx"})) << step;
    }

    fs::path dir_;
    std::string original_;
};

TEST_F(SaveFaultTest, EveryWriteTheFlushAndTheRenameFailInTurn) {
    // Count the write calls of a save that succeeds, on a copy.
    const auto real = files::file_system_ops();
    // The copy in real was taken before the replacement, so the counting write below reaches the
    // real call instead of itself.
    int writes = 0;
    files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) {
        ++writes;
        return real.write(fd, data, size);
    };
    fs::copy_file(dir_ / "dest.xlsx", dir_ / "copy.xlsx");
    ::testing::internal::CaptureStdout();
    merge((dir_ / "copy.xlsx").string(), (dir_ / "source.xlsx").string(), "Sheet1", "Sheet1", "SKU",
          std::vector<std::string>{"Price"}, 10, 10, std::nullopt, false, false, true, true, false);
    ::testing::internal::GetCapturedStdout();
    files::reset_file_system_ops();
    // The folder check expects exactly dest.xlsx and source.xlsx, so the copy must go before the
    // first failing run.
    fs::remove(dir_ / "copy.xlsx");
    // With no writes counted, the loop below would run no case at all.
    ASSERT_GT(writes, 0);
    RecordProperty("write_calls", writes);

    for (int failing = 1; failing <= writes; ++failing) {
        // Counts afresh for each run: with failing at 3, calls 1 and 2 reach the real write, call
        // 3 reports a full disk, and later calls would go through again.
        int calls = 0;
        files::file_system_ops().write = [&, failing](int fd, const void* data, std::size_t size) -> long {
            if (++calls == failing) {
                errno = ENOSPC;
                return -1;
            }
            return real.write(fd, data, size);
        };
        expect_failed_save_changes_nothing("write #" + std::to_string(failing));
    }

    files::file_system_ops().sync = [](int) {
        errno = EIO;
        return -1;
    };
    expect_failed_save_changes_nothing("flush");

    files::file_system_ops().rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    expect_failed_save_changes_nothing("rename");
}

TEST_F(SaveFaultTest, AShortWriteThatMakesNoProgressIsAFailure) {
    // Zero is neither an error nor progress, so a writer that merely retried the remainder would
    // loop forever.
    files::file_system_ops().write = [](int, const void*, std::size_t) -> long { return 0; };
    expect_failed_save_changes_nothing("zero-byte write");
}

}  // namespace
}  // namespace sheetmerge
