// The process, the standard streams and reading a file on Windows: the wide-character Win32 calls,
// texts converted from and to UTF-8 here only.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h builds on windows.h.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os_calls.h"
#include "win32_names.h"

namespace sheetmerge::os {

// Converts in two calls, the first measuring and the second filling. The length is passed
// explicitly, so no terminator is counted in the result. Empty text returns early because the
// system call treats a length of 0 as an error. With flags 0, malformed bytes become replacement
// characters and do not fail the call.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), length);
    return result;
}

// The way back from wide, measured and filled in the same two calls. The last two arguments must
// be null for CP_UTF8, which accepts no default character.
std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

namespace {

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// GetConsoleMode succeeds only on console handles, so files, pipes and the null device all give
// false.
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The errno value nearest to a failed call's system error, so that messages read as on POSIX.
int errno_of(DWORD error) {
    // Several system errors share one errno value: a file another process holds locked or unshared
    // reads as EACCES, and both ways a pipe reports a departed reader become EPIPE. Whatever is
    // not listed becomes EIO, so a failure never turns into 0.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// How many of `size` bytes of UTF-8 end on a whole character: a sequence cut at the end waits.
std::size_t whole_characters(const char* data, std::size_t size) {
    // Counts the continuation bytes (10xxxxxx) at the end, to find the lead byte before them. For
    // 61 E2 82, back is 1 and the lead E2 announces 3 bytes where only 2 are there, so the result
    // is 1 and the cut character is left out. Once AC follows, back is 2, the sequence is complete
    // and all 4 bytes count.
    std::size_t back = 0;
    while (back < size && back < 4 && (static_cast<unsigned char>(data[size - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == size || back == 4) return size;  // no lead byte: not UTF-8 to wait on
    const auto lead = static_cast<unsigned char>(data[size - 1 - back]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > back + 1 ? size - 1 - back : size;
}

}  // namespace

// Names shorter than MAX_PATH - 12, that is up to 247 UTF-16 units, and names already carrying a
// device prefix pass unchanged. Longer ones get the prefix that lifts the length limit. Since that
// prefix also switches off the system's own path clean-up, the name is first made absolute. C:\a\b
// becomes \\?\C:\a\b, and \\server\share\b becomes \\?\UNC\server\share\b, its two leading
// backslashes dropped.
std::wstring wide_path(const std::string& path) {
    std::wstring name = wide(path);
    if (name.size() < MAX_PATH - 12 || starts_with(path, "\\\\?\\") || starts_with(path, "\\\\.\\")) return name;
    const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (length == 0) return name;
    std::wstring full(length, L'\0');
    // The measuring call counts the terminator but the filling call does not, so the resize cuts
    // the terminator off.
    full.resize(GetFullPathNameW(name.c_str(), length, full.data(), nullptr));
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::vector<std::string> command_line_words(int argc, char** argv) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    // Without the wide words, the narrow ones from argv serve as they are.
    if (words == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> result;
    for (int i = 1; i < count; ++i) result.push_back(utf8(words[i]));
    // The array and its strings are one block, so a single LocalFree releases them, after the
    // words have been copied.
    LocalFree(words);
    return result;
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The runtime takes the lowest free descriptor, which is `fd`, as on POSIX.
        if (_get_osfhandle(fd) == -1 || _get_osfhandle(fd) == -2)
            (void)_wopen(L"NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        (void)_setmode(fd, _O_BINARY);
    }
}

bool is_terminal(int fd) { return is_console(os_handle(fd)); }

long write_text(int fd, const char* data, std::size_t size, int& error) {
    const HANDLE handle = os_handle(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return -1;
    }
    if (is_console(handle)) {
        // A console is given characters, which it shows whatever its code page.
        const std::size_t whole = whole_characters(data, size);
        const std::wstring characters = wide(std::string_view(data, whole));
        std::size_t done = 0;
        while (done < characters.size()) {
            DWORD written = 0;
            // The piece is counted in UTF-16 units and keeps each console call small; the loop
            // carries on from where the last one stopped.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(characters.size() - done, 8192));
            // A call that succeeds but takes nothing is treated as a failure too, since the loop
            // would otherwise never end.
            if (!WriteConsoleW(handle, characters.data() + done, piece, &written, nullptr) || written == 0) {
                error = errno_of(GetLastError());
                return -1;
            }
            done += written;
        }
        // The count goes back in bytes of UTF-8, not in characters shown, because callers advance
        // through the text by it. It can be 0 when `data` holds only the start of a character.
        return static_cast<long>(whole);
    }
    DWORD written = 0;
    // The limit of 1 GiB keeps the count within both DWORD and the 32-bit long returned; a caller
    // with more to write calls again with the rest.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle, data, piece, &written, nullptr)) {
        error = errno_of(GetLastError());
        return -1;
    }
    return static_cast<long>(written);
}

// The runtime's pipes and files block, so a write never waits for room; nothing to wait on here.
bool wait_writable(int) { return false; }

// Text goes around stdio here, so what the stream still buffers is flushed first, to come out
// ahead of it.
void write_standard(int fd, std::string_view text, bool newline) {
    (void)std::fflush(fd == 2 ? stderr : stdout);
    for (std::string_view part : {text, newline ? std::string_view("\n") : std::string_view()}) {
        while (!part.empty()) {
            int error = 0;
            const long written = write_text(fd, part.data(), part.size(), error);
            // Stops at 0 as well as on an error: a text that ends in a cut character would
            // otherwise be offered to the console forever.
            if (written <= 0) return;
            part.remove_prefix(static_cast<std::size_t>(written));
        }
    }
}

OpenedFile open_for_reading(const std::string& path) {
    OpenedFile opened;
    const std::wstring name = wide_path(path);
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read before the attributes are asked for, as that call may replace the last error.
        const DWORD failed = GetLastError();
        // Opening a folder this way fails with a plain access error, so the attributes decide
        // whether it was one. For a folder `error` stays 0, so callers have to look at `folder` as
        // well.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            opened.folder = true;
        else
            opened.error = errno_of(failed);
        return opened;
    }
    // From here on the descriptor owns the handle and close_file closes both; only when no
    // descriptor could be had is the handle closed directly.
    opened.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (opened.fd < 0) {
        CloseHandle(handle);
        opened.error = EMFILE;
    }
    return opened;
}

int size_of(int fd, bool& folder, std::uint64_t& size) {
    const HANDLE handle = os_handle(fd);
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    folder = false;
    size = 0;
    // Pipes and consoles have no size to ask for and keep the 0 set above, which is not an error.
    if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(handle, &bytes)) return errno_of(GetLastError());
    size = bytes.QuadPart > 0 ? static_cast<std::uint64_t>(bytes.QuadPart) : 0;
    return 0;
}

namespace {

// Reads at the handle's position when `where` is null, otherwise at the offset it holds. At most 1
// GiB is read per call, so a short count does not mean the end.
long read_from(HANDLE handle, void* data, std::size_t size, OVERLAPPED* where) {
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (ReadFile(handle, data, piece, &got, where)) return static_cast<long>(got);
    const DWORD failed = GetLastError();
    // A read at an offset beyond the end fails with ERROR_HANDLE_EOF, where a plain one succeeds
    // with 0 bytes; both come out as 0.
    if (failed == ERROR_HANDLE_EOF || failed == ERROR_BROKEN_PIPE) return 0;  // the end of a file or a pipe
    errno = errno_of(failed);
    return -1;
}

}  // namespace

long read_some(int fd, void* data, std::size_t size) {
    const HANDLE handle = os_handle(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return read_from(handle, data, size, nullptr);
}

long read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
    const HANDLE handle = os_handle(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A read at an offset moves a synchronous handle's position: it is put back.
    LARGE_INTEGER position{};
    // A move by 0 from the current place changes nothing and reports the position.
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    // The offset travels in two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // The position is restored after a failed read too; that call reports through the system's
    // last error, so the errno value set by the read survives.
    const long got = read_from(handle, data, size, &where);
    (void)SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return got;
}

void close_file(int fd) { _close(fd); }

// The Microsoft localtime_s takes the result first and returns 0 on success.
bool local_time(std::time_t moment, std::tm& local) { return localtime_s(&local, &moment) == 0; }

}  // namespace sheetmerge::os
