#pragma once

// UTF-8 names and texts as the Win32 wide-character calls take them, and back (Windows only;
// os_calls_win32.cpp holds them for base and for the file-system layer).

#include <string>
#include <string_view>

namespace sheetmerge::os {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// A path for the wide calls. A long path gets the "\\?\" prefix, under which the system takes
// names beyond MAX_PATH; such a path must be complete and use backslashes only, so the system
// completes it first (a relative one from the current folder).
std::wstring wide_path(const std::string& path);

}  // namespace sheetmerge::os
