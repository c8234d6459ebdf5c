// A merge whose target another run holds: an in-place run waits before it reads anything, a run
// saving elsewhere waits at the save, a dry run does not wait, and a run never waits for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "error.h"
#include "merger.h"
#include "platform.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "target_lock.h"

namespace sheetmerge {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::read_bytes;

class SharedTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_bound_ = files::lock_wait_bound();
        files::lock_wait_bound() = 200ms;
        const std::string header =
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>";
        testing::XlsxBuilder().sheet("Sheet1", header + "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row>").write(dest());
        testing::XlsxBuilder()
            .sheet("Sheet1", header + "<row r=\"2\"><c r=\"A2\"><v>7</v></c><c r=\"B2\"><v>1.5</v></c></row>")
            .write(dir.file("source.xlsx"));
        original_ = read_bytes(dest());
    }
    void TearDown() override { files::lock_wait_bound() = saved_bound_; }

    std::string dest() const { return dir.file("dest.xlsx"); }

    // Runs the merge; returns its standard output and the message of its failure ("" for none).
    std::pair<std::string, std::string> run(const std::optional<std::string>& save_as, bool dry_run) {
        ::testing::internal::CaptureStdout();
        const std::string message = error_of([&] {
            merge(dest(), dir.file("source.xlsx"), "Sheet1", "Sheet1", "SKU", std::vector<std::string>{"Price"}, 10, 10,
                  save_as, false, dry_run, false, false, false);
        });
        return {::testing::internal::GetCapturedStdout(), message};
    }

    std::string held_message(const std::string& target) const {
        return "Cannot write \"" + target +
               "\": another sheetmerge run has been using it for more than 0.2 seconds "
               "(it holds the lock file \"" +
               files::platform::join_path(
                   dir.path(), "." + std::filesystem::path(target).filename().string() + ".sheetmerge-lock") +
               "\"); try again when that run has finished";
    }

    testing::TempDir dir;
    std::string original_;
    std::chrono::milliseconds saved_bound_{};
};

TEST_F(SharedTargetTest, InPlaceRunGivesUpBeforeReadingAnything) {
    files::TargetLock other_run(files::SaveTarget::resolve(dest()));
    const auto [output, message] = run(std::nullopt, false);
    EXPECT_EQ(message, held_message(dest()));
    EXPECT_EQ(output, "") << "no line is logged before the destination is read";
    EXPECT_EQ(read_bytes(dest()), original_);
}

TEST_F(SharedTargetTest, InPlaceRunUnderAnotherSpellingNamesItsFirstFile) {
    std::filesystem::create_directory(dir.file("sub"));
    files::TargetLock other_run(files::SaveTarget::resolve(dest()));
    const auto [output, message] = run(dir.file("sub/../dest.xlsx"), false);
    EXPECT_EQ(message, held_message(dest())) << "the lock is the first file's, taken before it is read";
    EXPECT_EQ(output, "");
    EXPECT_EQ(read_bytes(dest()), original_);
}

TEST_F(SharedTargetTest, RunSavingElsewhereWaitsOnlyAtTheSave) {
    const std::string out = dir.file("out.xlsx");
    files::TargetLock other_run(files::SaveTarget::resolve(out));
    const auto [output, message] = run(out, false);
    EXPECT_EQ(message, held_message(out));
    EXPECT_EQ(output, dest() + "\tSaving to file \"" + out + "\"\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(read_bytes(dest()), original_);
}

TEST_F(SharedTargetTest, RunSavingElsewhereDoesNotWaitForItsFirstFile) {
    files::TargetLock other_run(files::SaveTarget::resolve(dest()));
    const auto [output, message] = run(dir.file("out.xlsx"), false);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.xlsx")));
}

TEST_F(SharedTargetTest, DryRunTakesNoLock) {
    files::TargetLock other_run(files::SaveTarget::resolve(dest()));
    const auto [output, message] = run(std::nullopt, true);
    EXPECT_EQ(message, "");
    EXPECT_EQ(output, "");
}

TEST_F(SharedTargetTest, SaveAsSpellingTheFirstFileDifferentlyIsOneLockHeldOnce) {
    std::filesystem::create_directory(dir.file("sub"));
    const std::string same_file = dir.file("sub/../dest.xlsx");
    const auto [output, message] = run(same_file, false);
    EXPECT_EQ(message, "") << "the run waited for its own lock";
    EXPECT_NE(read_bytes(dest()), original_);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dest.xlsx", "source.xlsx", "sub"}));
}

}  // namespace
}  // namespace sheetmerge
