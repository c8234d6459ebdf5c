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
