#include "early_read.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/test_files.h"

namespace sheetmerge::files {
namespace {

TEST(EarlyRead, OnlyRegularFilesReadWithoutEffect) {
    testing::TempDir dir;
    testing::write_bytes(dir.file("file.xlsx"), "x");
    EXPECT_TRUE(reads_without_effect(dir.file("file.xlsx")));
    EXPECT_FALSE(reads_without_effect(dir.path()));
    EXPECT_FALSE(reads_without_effect(dir.file("missing.xlsx")));
#ifdef _WIN32
    EXPECT_FALSE(reads_without_effect("NUL"));
#else
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(reads_without_effect(dir.file("pipe")));
    EXPECT_FALSE(reads_without_effect("/dev/null"));
#endif
}

}  // namespace
}  // namespace sheetmerge::files
