// Reading a file through the system calls of base: names in any script and beyond Windows' plain
// length, folders and missing files told apart, a read at an offset that leaves the position alone.
#include "os_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace sheetmerge::os {
namespace {

std::string read_rest(int fd) {
    std::string got;
    char chunk[7];
    for (long n; (n = read_some(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

TEST(OsCallsRead, NamesInAnyScriptAndLongPathsOpen) {
    testing::TempDir dir;
    // Three folders of 90 characters: beyond the 260 characters of a plain Windows name.
    const std::string folder = std::string(90, 'a') + "/" + std::string(90, 'b') + "/" + std::string(90, 'c');
    std::filesystem::create_directories(testing::native_path(dir.file(folder)));
    const std::string names[] = {"plain.xlsx",  "Заказы.xlsx",  "Τιμές.xlsx",
                                 "価格表.xlsx", "📦 stock.xlsx", folder + "/long.xlsx"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        testing::write_bytes(path, std::string("PK\x03\x04") + name);
        const OpenedFile opened = open_for_reading(path);
        ASSERT_GE(opened.fd, 0) << opened.error;
        bool folder_seen = true;
        std::uint64_t size = 0;
        EXPECT_EQ(size_of(opened.fd, folder_seen, size), 0);
        EXPECT_FALSE(folder_seen);
        EXPECT_EQ(size, 4 + name.size());
        EXPECT_EQ(read_rest(opened.fd), std::string("PK\x03\x04") + name);
        close_file(opened.fd);
    }
}

TEST(OsCallsRead, MissingFilesAndFoldersAreToldApart) {
    testing::TempDir dir;
    std::filesystem::create_directory(testing::native_path(dir.file("sub")));
    const OpenedFile missing = open_for_reading(dir.file("missing.xlsx"));
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.folder);
    EXPECT_EQ(open_for_reading(dir.file("no folder/book.xlsx")).error, ENOENT);

    // POSIX opens a folder and says so when asked about it; Windows opens none and says so at once.
    const OpenedFile folder = open_for_reading(dir.file("sub"));
    bool folder_seen = folder.folder;
    if (folder.fd >= 0) {
        std::uint64_t size = 0;
        EXPECT_EQ(size_of(folder.fd, folder_seen, size), 0);
        close_file(folder.fd);
    }
    EXPECT_TRUE(folder_seen);
}

TEST(OsCallsRead, AReadAtAnOffsetLeavesThePositionAlone) {
    testing::TempDir dir;
    const std::string path = dir.file("book.xlsx");
    testing::write_bytes(path, "0123456789abcdef");
    const OpenedFile opened = open_for_reading(path);
    ASSERT_GE(opened.fd, 0);
    char got[4];
    ASSERT_EQ(read_some(opened.fd, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "012");
    ASSERT_EQ(read_at(opened.fd, got, 4, 10), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
    EXPECT_EQ(read_at(opened.fd, got, 4, 14), 2) << "a read past the end gives what there is";
    EXPECT_EQ(read_at(opened.fd, got, 4, 16), 0) << "and at the end nothing";
    EXPECT_EQ(read_rest(opened.fd), "3456789abcdef");
    close_file(opened.fd);
}

}  // namespace
}  // namespace sheetmerge::os
