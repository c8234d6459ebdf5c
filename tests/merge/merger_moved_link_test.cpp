// A symbolic link on the way to the target, moved after the workbook was read and before it is
// saved: the run locks, checks and replaces the file the link led to when the run began, and
// nothing else. Another run holds the file the link leads to now and a spreadsheet program has it
// open, so a step that looked there again would wait, refuse or overwrite that file.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "atomic_file.h"
#include "merger.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "target_lock.h"
#include "target_path.h"
#include "workbook.h"
#include "worksheet.h"

namespace sheetmerge {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::read_bytes;

constexpr const char* workbook_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr const char* macro_workbook_type = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";

// A destination workbook: key 7 without a price. `macros` gives it a macro-enabled workbook's
// content type, which Excel opens only under an .xlsm name.
void write_destination(const std::string& path, bool macros) {
    testing::XlsxBuilder builder;
    builder.sheet("Sheet1",
                  "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
                  "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>"
                  "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row>");
    if (macros) {
        for (const auto& [name, content] : builder.parts()) {
            if (name != "[Content_Types].xml") continue;
            std::string types = content;
            const std::size_t at = types.find(workbook_type);
            ASSERT_NE(at, std::string::npos);
            builder.part(name, types.replace(at, std::string(workbook_type).size(), macro_workbook_type));
        }
    }
    builder.write(path);
}

struct Link {
    const char* name;
    const char* to;
};

struct MovedLink {
    const char* label;
    const char* first;            // -ff
    const char* save_as;          // --save-as; nullptr for none
    Link at_start;                // the link as the run finds it
    Link moved;                   // the same link after the workbook was read
    const char* now;              // the workbook the moved link leads to
    const char* open_in_program;  // a spreadsheet program's lock file put there meanwhile; nullptr for none
    const char* resolved;         // the file the link led to at the start: locked, and replaced on success
    const char* refusal;          // what the refusal says after "Cannot save to "TARGET": "; nullptr for success
};

const MovedLink moved_links[] = {
    {"in_place_through_a_link",
     "link.xlsx",
     nullptr,
     {"link.xlsx", "a.xlsx"},
     {"link.xlsx", "b.xlsx"},
     "b.xlsx",
     ".~lock.b.xlsx#",
     "a.xlsx",
     nullptr},
    {"save_as_through_a_link",
     "dest.xlsx",
     "link.xlsx",
     {"link.xlsx", "a.xlsx"},
     {"link.xlsx", "b.xlsx"},
     "b.xlsx",
     "~$b.xlsx",
     "a.xlsx",
     nullptr},
    {"through_a_moved_folder_link",
     "folder/book.xlsx",
     nullptr,
     {"folder", "one"},
     {"folder", "two"},
     "two/book.xlsx",
     "two/~$book.xlsx",
     "one/book.xlsx",
     nullptr},
    // The spreadsheet program has the file that was resolved open: the run refuses, naming it.
    {"open_in_a_program_where_the_link_led",
     "link.xlsx",
     nullptr,
     {"link.xlsx", "a.xlsx"},
     {"link.xlsx", "b.xlsx"},
     "b.xlsx",
     "~$a.xlsx",
     "a.xlsx",
     "the workbook is open in a spreadsheet program (its lock file \"DIR/~$a.xlsx\" is there); close it in that "
     "program and run again, or delete the lock file if no program has it open any more"},
    // A save over the first file keeps its name, whatever it is called; another file's name must
    // fit the content.
    {"in_place_under_another_extension",
     "book.xlsm",
     "link.xlsx",
     {"link.xlsx", "book.xlsm"},
     {"link.xlsx", "b.xlsx"},
     "b.xlsx",
     nullptr,
     "book.xlsm",
     nullptr},
    {"another_file_moved_onto_the_first",
     "book.xlsm",
     "link.xlsx",
     {"link.xlsx", "a.xlsx"},
     {"link.xlsx", "book.xlsm"},
     "book.xlsm",
     nullptr,
     "a.xlsx",
     "the workbook is a macro-enabled workbook, which Excel opens only under a name ending in .xlsm, not .xlsx"},
};

class MovedLinkTest : public ::testing::TestWithParam<MovedLink> {
protected:
    void SetUp() override {
        saved_bound_ = files::lock_wait_bound();
        files::lock_wait_bound() = 200ms;  // a run that waited for the other run's file gives up soon
        std::filesystem::create_directory(dir.file("one"));
        std::filesystem::create_directory(dir.file("two"));
        for (const char* name : {"dest.xlsx", "a.xlsx", "b.xlsx", "one/book.xlsx", "two/book.xlsx"})
            write_destination(dir.file(name), false);
        write_destination(dir.file("book.xlsm"), true);
        testing::XlsxBuilder()
            .sheet("Sheet1",
                   "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
                   "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>"
                   "<row r=\"2\"><c r=\"A2\"><v>7</v></c><c r=\"B2\"><v>1.5</v></c></row>")
            .write(dir.file("source.xlsx"));
        for (const char* name : {"dest.xlsx", "a.xlsx", "b.xlsx", "one/book.xlsx", "two/book.xlsx", "book.xlsm"})
            originals_[name] = read_bytes(dir.file(name));
    }
    void TearDown() override {
        before_save_hook() = nullptr;
        files::reset_file_system_ops();
        files::lock_wait_bound() = saved_bound_;
    }

    std::string lock_file_of(const std::string& name) const {
        return files::hidden_sibling(dir.file(name), ".sheetmerge-lock");
    }

    testing::TempDir dir;
    std::map<std::string, std::string> originals_;
    std::chrono::milliseconds saved_bound_{};
};

TEST_P(MovedLinkTest, TheFileResolvedAtTheStartIsTheOneLockedCheckedAndReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "moves symbolic links: Wine makes none, and Windows only with Developer Mode or the right to "
                    "make them";
#else
    const MovedLink& c = GetParam();
    ASSERT_EQ(::symlink(c.at_start.to, dir.file(c.at_start.name).c_str()), 0);
    const bool in_place = c.save_as == nullptr || std::string(c.resolved) == c.first;

    std::optional<files::TargetLock> other_run;
    bool locked_from_the_start = false;
    before_save_hook() = [&] {
        locked_from_the_start = std::filesystem::exists(lock_file_of(c.resolved));
        ASSERT_EQ(std::remove(dir.file(c.moved.name).c_str()), 0);
        ASSERT_EQ(::symlink(c.moved.to, dir.file(c.moved.name).c_str()), 0);
        other_run.emplace(files::SaveTarget::resolve(dir.file(c.now)));
        ASSERT_TRUE(other_run->held());
        if (c.open_in_program != nullptr) testing::write_bytes(dir.file(c.open_in_program), "");
    };
    std::optional<bool> locked_while_writing;
    files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
        if (!locked_while_writing) locked_while_writing = std::filesystem::exists(lock_file_of(c.resolved));
        return ::write(fd, data, size);
    };

    const std::string target = dir.file(c.save_as != nullptr ? c.save_as : c.first);
    ::testing::internal::CaptureStdout();
    const std::string message = error_of([&] {
        merge(dir.file(c.first), dir.file("source.xlsx"), "Sheet1", "Sheet1", "SKU", std::vector<std::string>{"Price"},
              10, 10, c.save_as != nullptr ? std::optional<std::string>(target) : std::nullopt, false, false, false,
              false, false);
    });
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, dir.file(c.first) + "\tSaving to file \"" + target + "\"\n");

    if (in_place) {
        EXPECT_TRUE(locked_from_the_start) << "an in-place run holds the lock before it reads";
    }
    if (c.refusal == nullptr) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(locked_while_writing, std::optional<bool>(true)) << "the run writes under the lock of that file";
    } else {
        std::string refusal = c.refusal;
        if (const std::size_t at = refusal.find("DIR"); at != std::string::npos) refusal.replace(at, 3, dir.path());
        EXPECT_EQ(message, "Cannot save to \"" + target + "\": " + refusal);
    }
    for (const auto& [name, bytes] : originals_) {
        if (c.refusal == nullptr && name == c.resolved) {
            EXPECT_TRUE(read_bytes(dir.file(name)) != bytes) << name << " holds the merge";
        } else {
            EXPECT_TRUE(read_bytes(dir.file(name)) == bytes) << name << " is untouched";
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.moved.name)));
    other_run.reset();
    for (const char* folder : {".", "one", "two"})
        for (const auto& entry : std::filesystem::directory_iterator(dir.file(folder))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find("sheetmerge") == std::string::npos) << "left behind: " << entry.path();
        }
#endif
}

// The link moves while the run waits for another run's lock on the file it led to, before the
// run has read anything: the run reads the file it locked, and replaces that one with its merge of
// it. Reading through the moved link would put a merge of the other workbook in the locked file.
TEST(MovedLinkBeforeReading, TheRunReadsTheFileItLocked) {
#ifdef _WIN32
    GTEST_SKIP() << "moves symbolic links: Wine makes none, and Windows only with Developer Mode or the right to "
                    "make them";
#else
    testing::TempDir dir;
    const std::string first_row =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>";
    testing::XlsxBuilder()
        .sheet("Sheet1", first_row + "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row>")
        .write(dir.file("a.xlsx"));
    testing::XlsxBuilder()
        .sheet("Sheet1",
               first_row + "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row><row r=\"9\"><c r=\"A9\"><v>99</v></c></row>")
        .write(dir.file("b.xlsx"));
    testing::XlsxBuilder()
        .sheet("Sheet1", first_row + "<row r=\"2\"><c r=\"A2\"><v>7</v></c><c r=\"B2\"><v>1.5</v></c></row>")
        .write(dir.file("source.xlsx"));
    const std::string b_before = read_bytes(dir.file("b.xlsx"));
    ASSERT_EQ(::symlink("a.xlsx", dir.file("link.xlsx").c_str()), 0);

    std::optional<files::TargetLock> other_run(std::in_place, files::SaveTarget::resolve(dir.file("a.xlsx")));
    ASSERT_TRUE(other_run->held());
    files::wait_notice() = {0ms, [] { return true; },
                            [&](const std::string&) {
                                ASSERT_EQ(std::remove(dir.file("link.xlsx").c_str()), 0);
                                ASSERT_EQ(::symlink("b.xlsx", dir.file("link.xlsx").c_str()), 0);
                                other_run.reset();
                            }};
    ::testing::internal::CaptureStdout();
    const std::string message = error_of([&] {
        merge(dir.file("link.xlsx"), dir.file("source.xlsx"), "Sheet1", "Sheet1", "SKU",
              std::vector<std::string>{"Price"}, 10, 10, std::nullopt, false, false, false, false, false);
    });
    ::testing::internal::GetCapturedStdout();
    files::reset_wait_notice();
    EXPECT_EQ(message, "");
    EXPECT_FALSE(other_run.has_value()) << "the run waited for the other run";
    EXPECT_TRUE(read_bytes(dir.file("b.xlsx")) == b_before) << "the workbook the link leads to now is untouched";
    // a.xlsx holds the merge of a.xlsx: the price stored, and no row 9, which only b.xlsx has.
    const auto merged = workbook::Workbook::open(dir.file("a.xlsx"), "Sheet1");
    EXPECT_EQ(merged->worksheet("Sheet1").read(2, 2), CellValue::real(1.5));
    EXPECT_EQ(merged->worksheet("Sheet1").read(9, 1), CellValue());
#endif
}

INSTANTIATE_TEST_SUITE_P(Merge, MovedLinkTest, ::testing::ValuesIn(moved_links),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace sheetmerge
