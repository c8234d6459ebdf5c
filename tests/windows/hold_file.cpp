// The other program of the Windows end-to-end tests: holds a file the way another process would,
// until a line (or the end) arrives on its standard input.
//   hold_file lock PATH   takes sheetmerge's lock on the workbook PATH, as a run saving it does
//   hold_file open PATH   opens PATH for reading and writing and lets others only read it, as a
//                         spreadsheet program holds an open workbook
// Says "held" on standard output once it holds the file; status 0 when it held it and let go.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "os_calls.h"
#include "save_target.h"
#include "target_lock.h"
#include "win32_names.h"

namespace {

void wait_for_a_line() {
    std::puts("held");
    std::fflush(stdout);
    char line[64];
    (void)std::fgets(line, sizeof line, stdin);
}

}  // namespace

int main(int argc, char** argv) {
    sheetmerge::os::prepare_process();
    const std::vector<std::string> words = sheetmerge::os::command_line_words(argc, argv);
    if (words.size() != 2 || (words[0] != "lock" && words[0] != "open")) {
        std::fputs("usage: hold_file lock|open PATH\n", stderr);
        return 2;
    }
    try {
        if (words[0] == "lock") {
            const sheetmerge::files::TargetLock lock(sheetmerge::files::SaveTarget::resolve(words[1]));
            wait_for_a_line();
        } else {
            const HANDLE file = CreateFileW(sheetmerge::os::wide_path(words[1]).c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "hold_file: cannot open the file: system error %lu\n", GetLastError());
                return 1;
            }
            wait_for_a_line();
            CloseHandle(file);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hold_file: %s\n", error.what());
        return 1;
    }
    return 0;
}
