#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace sheetmerge::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // The names in the folder, sorted (hidden ones included).
    std::vector<std::string> names() const;

private:
    std::string path_;
};

// A path kept in UTF-8, as the tool keeps its paths, for the standard library's file calls (which
// on Windows would read a narrow string in the ANSI code page), and back.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Whether python3's zipfile (Debian's /usr/bin/python3, which also has python3-openpyxl) opens the
// archive and finds every entry's CRC right.
bool python_zipfile_accepts(const std::string& path);

// Opens a test that checks with Debian's python3 (zipfile, openpyxl) or makes its input with it.
// A Windows build, run under Wine, cannot start that python3: there the test is skipped, and the
// comparison of the saved workbooks of the .exe and the Linux build (tests/windows/) reads what
// it would have.
#ifdef _WIN32
#define SHEETMERGE_NEEDS_PYTHON() \
    GTEST_SKIP() << "checks with Debian's python3, which a Windows build under Wine cannot start"
#else
#define SHEETMERGE_NEEDS_PYTHON() static_cast<void>(0)
#endif

// The message of the Error `action` throws, or "" when it throws none.
template <typename Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace sheetmerge::testing
