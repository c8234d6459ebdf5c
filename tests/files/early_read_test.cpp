#include "early_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_files.h"

namespace sheetmerge::files {
namespace {

TEST(EarlyRead, OnlyRegularFilesReadWithoutEffect) {
    testing::TempDir dir;
    testing::write_bytes(dir.file("file.xlsx"), "x");
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_TRUE(reads_without_effect(dir.file("file.xlsx")));
    EXPECT_FALSE(reads_without_effect(dir.file("pipe")));
    EXPECT_FALSE(reads_without_effect(dir.path()));
    EXPECT_FALSE(reads_without_effect(dir.file("missing.xlsx")));
    EXPECT_FALSE(reads_without_effect("/dev/null"));
}

}  // namespace
}  // namespace sheetmerge::files
