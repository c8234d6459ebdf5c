#include "save_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_files.h"

namespace sheetmerge::files {
namespace {

using testing::TempDir;
using testing::write_bytes;

// What one resolution gives, for the spellings a user may give the target and the first file.
struct Resolution {
    const char* label;
    const char* given;
    const char* opened_from;
    const char* file;       // relative to the test's folder; "" when the links cannot be followed
    const char* canonical;  // relative to the test's folder, spelt canonically; nullptr for none
    bool is_opened_file;
    const char* link_problem;
};

const Resolution resolutions[] = {
    {"the_first_file", "book.xlsx", "book.xlsx", "book.xlsx", "book.xlsx", true, ""},
    {"the_first_file_spelt_otherwise", "sub/../book.xlsx", "book.xlsx", "sub/../book.xlsx", "book.xlsx", true, ""},
    {"a_link_to_the_first_file", "link.xlsx", "book.xlsx", "book.xlsx", "book.xlsx", true, ""},
    {"the_first_file_opened_through_a_link", "book.xlsx", "link.xlsx", "book.xlsx", "book.xlsx", true, ""},
    {"a_new_file", "new.xlsx", "book.xlsx", "new.xlsx", "new.xlsx", false, ""},
    {"a_link_to_no_file_yet", "dangling.xlsx", "book.xlsx", "made.xlsx", "made.xlsx", false, ""},
    // A link to a folder on the way is not followed by the chain, only by the canonical name.
    {"through_a_folder_link", "folder/other.xlsx", "book.xlsx", "folder/other.xlsx", "sub/other.xlsx", false, ""},
    {"a_folder_that_does_not_exist", "nowhere/book.xlsx", "book.xlsx", "nowhere/book.xlsx", nullptr, false, ""},
    {"links_that_loop", "loop.xlsx", "book.xlsx", "", nullptr, false, "too many levels of symbolic links"},
    {"a_file_written_from_scratch", "book.xlsx", nullptr, "book.xlsx", "book.xlsx", false, ""},
};

class ResolutionTest : public ::testing::TestWithParam<Resolution> {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "symbolic links: Wine makes none, and Windows only with Developer Mode or administrator "
                        "rights; Windows spellings: PlatformFileTest.SpellingsWithEitherSeparatorAndAnyCaseAreOneFile";
#else
        std::filesystem::create_directory(dir.file("sub"));
        write_bytes(dir.file("book.xlsx"), "workbook");
        write_bytes(dir.file("sub/other.xlsx"), "workbook");
        ASSERT_EQ(::symlink("book.xlsx", dir.file("link.xlsx").c_str()), 0);
        ASSERT_EQ(::symlink("made.xlsx", dir.file("dangling.xlsx").c_str()), 0);
        ASSERT_EQ(::symlink("sub", dir.file("folder").c_str()), 0);
        ASSERT_EQ(::symlink("loop.xlsx", dir.file("loop.xlsx").c_str()), 0);
#endif
    }

    TempDir dir;
};

TEST_P(ResolutionTest, FollowsTheLinksOnceAndComparesWithTheFirstFile) {
    const Resolution& c = GetParam();
    const SaveTarget target = c.opened_from != nullptr ? SaveTarget::resolve(dir.file(c.given), dir.file(c.opened_from))
                                                       : SaveTarget::resolve(dir.file(c.given));
    EXPECT_EQ(target.given(), dir.file(c.given));
    EXPECT_EQ(target.file(), *c.file ? dir.file(c.file) : "");
    EXPECT_EQ(target.link_problem(), c.link_problem);
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    if (c.canonical == nullptr) {
        EXPECT_EQ(target.canonical(), std::nullopt);
        EXPECT_EQ(target.real_path(), target.file());
    } else {
        EXPECT_EQ(target.canonical(), folder + "/" + c.canonical);
        EXPECT_EQ(target.real_path(), folder + "/" + c.canonical);
    }
    EXPECT_EQ(target.is_opened_file(), c.is_opened_file);
    EXPECT_EQ(target.opened_from(),
              c.opened_from != nullptr ? std::optional<std::string>(dir.file(c.opened_from)) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(SaveTarget, ResolutionTest, ::testing::ValuesIn(resolutions),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace sheetmerge::files
