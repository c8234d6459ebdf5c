// The platform layer on Windows: the wide-character Win32 calls, paths converted from and to UTF-8
// at this boundary only, files opened in binary mode and never inherited by child processes.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include "os_error.h"
#include "platform.h"
#include "win32_names.h"

namespace sheetmerge::files::platform {
namespace {

// Win32 errors with no errno of their own are carried as codes from here up.
constexpr int win32_code_base = 0x20000000;

int code_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which the mingw-w64 headers do not name
            return ENOSPC;
        default:
            return win32_code_base + static_cast<int>(error & 0xFFFF);
    }
}

int last_code() { return code_of(GetLastError()); }

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

using os::utf8;
using os::wide;
using os::wide_path;

// A name the system gave back ("\\?\C:\..." from GetFinalPathNameByHandleW) as a user writes it,
// where it is short enough to need no prefix.
std::string plain_path(std::wstring name) {
    if (name.size() < MAX_PATH && name.rfind(L"\\\\?\\UNC\\", 0) == 0)
        name = L"\\" + name.substr(7);
    else if (name.size() < MAX_PATH + 4 && name.rfind(L"\\\\?\\", 0) == 0 && name.size() >= 6 && name[5] == L':')
        name = name.substr(4);
    return utf8(name);
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Opens `path` (links followed) only to ask about it, sharing it with everyone.
HANDLE open_to_ask(const std::string& path) {
    return CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<std::wstring> final_path(HANDLE handle) {
    const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    std::wstring name(length, L'\0');
    const DWORD written =
        GetFinalPathNameByHandleW(handle, name.data(), length, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= length) return std::nullopt;
    name.resize(written);
    return name;
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A C-runtime descriptor for `handle`, in binary mode; -1 (and the handle closed) when the runtime
// has no room for another.
int descriptor_of(HANDLE handle, int& error) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(handle);
    }
    return fd;
}

// The lock is on one byte far beyond the file's data, which is left free for the count of
// hand-overs that waiting runs read while it is held.
constexpr DWORD lock_offset_high = 0x40000000;

OVERLAPPED at(DWORD offset_low, DWORD offset_high = 0) {
    OVERLAPPED where{};
    where.Offset = offset_low;
    where.OffsetHigh = offset_high;
    return where;
}

}  // namespace

std::string reason(int code) {
    if (code < win32_code_base) return os_reason(code);
    const DWORD error = static_cast<DWORD>(code - win32_code_base);
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return "the file is open in another program";
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string said = length > 0 ? utf8(std::wstring_view(text, length)) : std::string();
    if (text) LocalFree(text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.'))
        said.pop_back();
    return said.empty() ? "system error " + std::to_string(error) : said;
}

bool not_found(int code) { return code == ENOENT; }
bool interrupted(int code) { return code == EINTR; }
bool no_room(int code) { return code == ENOSPC; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::size_t root_length(const std::string& path) {
    const auto drive_at = [&](std::size_t i) {
        return path.size() >= i + 2 && path[i + 1] == ':' &&
               ((path[i] >= 'A' && path[i] <= 'Z') || (path[i] >= 'a' && path[i] <= 'z'));
    };
    // "\\server\share\" and "\\?\UNC\server\share\": the share is part of the root.
    const auto share_from = [&](std::size_t i) {
        std::size_t server_end = i;
        while (server_end < path.size() && !is_separator(path[server_end])) ++server_end;
        if (server_end == path.size()) return path.size();
        std::size_t share_end = server_end + 1;
        while (share_end < path.size() && !is_separator(path[share_end])) ++share_end;
        return share_end == path.size() ? share_end : share_end + 1;
    };
    if (starts_with(path, "\\\\?\\") || starts_with(path, "\\\\.\\")) {
        if (starts_with(std::string_view(path).substr(4), "UNC\\")) return share_from(8);
        if (drive_at(4)) return path.size() > 6 && is_separator(path[6]) ? 7 : 6;
        return 4;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return share_from(2);
    if (drive_at(0)) return path.size() > 2 && is_separator(path[2]) ? 3 : 2;
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

bool is_absolute(const std::string& path) {
    const std::size_t root = root_length(path);
    // "C:name" is relative to the drive's current folder.
    return root > 0 && !(root == 2 && path[1] == ':');
}

std::string join_path(const std::string& folder, std::string_view name) {
    if (folder.empty() || is_separator(folder.back()) || (folder.size() == 2 && folder[1] == ':'))
        return folder + std::string(name);
    // The separator the folder is written with, so that a path keeps one style.
    const bool forward = folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
    return folder + (forward ? "/" : "\\") + std::string(name);
}

Link read_link(const std::string& path) {
    // Only symbolic links and junctions lead elsewhere; other reparse points (cloud files, for one)
    // are files in their own right.
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(wide_path(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (found.dwReserved0 != IO_REPARSE_TAG_SYMLINK && found.dwReserved0 != IO_REPARSE_TAG_MOUNT_POINT))
        return {};
    const Handle file(open_to_ask(path));
    if (!file.valid()) return {Link::Kind::failed, {}, last_code()};
    const std::optional<std::wstring> target = final_path(file.get());
    if (!target) return {Link::Kind::failed, {}, last_code()};
    return {Link::Kind::link, plain_path(*target), 0};
}

std::optional<std::string> real_folder(const std::string& folder) {
    const Handle handle(open_to_ask(folder));
    if (!handle.valid()) return std::nullopt;
    const std::optional<std::wstring> name = final_path(handle.get());
    if (!name) return std::nullopt;
    return plain_path(*name);
}

std::string real_name(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(wide_path(join_path(folder, name)).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return name;
    FindClose(search);
    return utf8(found.cFileName);
}

int status_of(const std::string& path, FileStatus& status) {
    const Handle file(open_to_ask(path));
    if (!file.valid()) return last_code();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        // Devices ("NUL", "CON") have no file information.
        status.kind = FileStatus::Kind::other;
        return 0;
    }
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileStatus::Kind::folder
                  : GetFileType(file.get()) == FILE_TYPE_DISK        ? FileStatus::Kind::regular
                                                                     : FileStatus::Kind::other;
    status.mode = info.dwFileAttributes;
    return 0;
}

bool entry_exists(const std::string& path) {
    return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool write_protected(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

bool folder_writable(const std::string& folder) {
    // Windows has no question for it: a file is made and removed again.
    const std::string probe = join_path(folder, ".sheetmerge-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                    std::to_string(GetCurrentThreadId()));
    HANDLE file = CreateFileW(wide_path(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

int create_temporary(std::string& name_template, int& error) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random(
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count() ^
                                   (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetCurrentThreadId()));
    const std::size_t start = name_template.size() - 6;
    for (int tries = 0; tries < 100; ++tries) {
        for (std::size_t i = start; i < name_template.size(); ++i)
            name_template[i] = letters[random() % (sizeof letters - 1)];
        // Shared for reading and writing, so the save can read back what it wrote by name too.
        HANDLE file =
            CreateFileW(wide_path(name_template).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return descriptor_of(file, error);
        const DWORD failed = GetLastError();
        if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) {
            error = code_of(failed);
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

int copy_permissions(int fd, const FileStatus* replaced) {
    // A new file gets the folder's access rights, as any file made there. Of a replaced file the
    // attributes a user sets are kept (read-only files are refused before); its owner and access
    // rights are the folder's, as with any program that saves through a new file.
    constexpr DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (!replaced || (replaced->mode & kept) == 0) return 0;
    FILE_BASIC_INFO info{};
    info.FileAttributes = replaced->mode & kept;
    if (!SetFileInformationByHandle(os_handle(fd), FileBasicInfo, &info, sizeof info)) return last_code();
    return 0;
}

long write_some(int fd, const void* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

int flush_to_disk(int fd) {
    if (FlushFileBuffers(os_handle(fd))) return 0;
    errno = last_code();
    return -1;
}

int close_file(int fd) { return _close(fd) != 0 ? errno : 0; }

void remove_file(const std::string& path) { (void)DeleteFileW(wide_path(path).c_str()); }

int replace_file(const char* from, const char* to) {
    const std::wstring source = wide_path(from);
    const std::wstring target = wide_path(to);
    // Another program (an indexer, a virus scanner) may hold either file a moment: about 2 s of
    // tries before the save gives up.
    auto pause = std::chrono::milliseconds(10);
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD failed = GetLastError();
        if ((failed != ERROR_SHARING_VIOLATION && failed != ERROR_ACCESS_DENIED) || tries == 15) {
            // A target open in another program that lets others remove it, but not replace it,
            // reads as denied access (read-only targets are refused before): it is said as what it is.
            const DWORD attributes = GetFileAttributesW(target.c_str());
            const bool in_use = failed == ERROR_SHARING_VIOLATION ||
                                (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_READONLY));
            errno = in_use ? win32_code_base + ERROR_SHARING_VIOLATION : code_of(failed);
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

void flush_folder(const std::string&) {
    // The replace was written through (MOVEFILE_WRITE_THROUGH); a folder cannot be flushed.
}

std::optional<FileIdentity> identity_at(const std::string& path) {
    const Handle file(open_to_ask(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

int open_lock_file(const std::string& path, int& error) {
    const std::wstring name = wide_path(path);
    // Runs share the file for reading and writing but not for removal, so the holder's removal at
    // the end succeeds only when no run waits on it. That removal holds the file a moment, and
    // opening it then is refused: those refusals are tried again for about a second.
    for (int tries = 0;; ++tries) {
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) return descriptor_of(file, error);
        const DWORD failed = GetLastError();
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (failed == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A folder in the lock file's place: opened as it is, for the caller to refuse.
            file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file != INVALID_HANDLE_VALUE) return descriptor_of(file, error);
        }
        const bool passing = failed == ERROR_SHARING_VIOLATION ||
                             (failed == ERROR_ACCESS_DENIED &&
                              !(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)));
        if (!passing || tries == 100) {
            error = code_of(failed);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<FileIdentity> lock_file_identity(int fd) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(os_handle(fd), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

LockTry try_lock(int fd, int& error) {
    OVERLAPPED where = at(0, lock_offset_high);
    if (LockFileEx(os_handle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return LockTry::locked;
    const DWORD failed = GetLastError();
    if (failed == ERROR_LOCK_VIOLATION || failed == ERROR_IO_PENDING) return LockTry::held;
    error = code_of(failed);
    return LockTry::failed;
}

std::uint64_t hand_overs(int fd) {
    unsigned char bytes[8] = {};
    DWORD read = 0;
    OVERLAPPED where = at(0);
    if (!ReadFile(os_handle(fd), bytes, sizeof bytes, &read, &where) || read != sizeof bytes) return 0;
    std::uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | bytes[i];
    return count;
}

void take_turn(int fd) {
    std::uint64_t count = hand_overs(fd) + 1;
    unsigned char bytes[8];
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(count & 0xFF);
        count >>= 8;
    }
    // Where the count cannot be written, waiting runs see no hand-over: they wait on, bounded
    // from the start of their wait, and nothing else changes.
    DWORD written = 0;
    OVERLAPPED where = at(0);
    (void)WriteFile(os_handle(fd), bytes, sizeof bytes, &written, &where);
}

void release_lock(int fd, const std::string& path) {
    OVERLAPPED where = at(0, lock_offset_high);
    (void)UnlockFileEx(os_handle(fd), 0, 1, 0, &where);
    _close(fd);
    // Fails while another run has the file open: it stays for that run.
    (void)DeleteFileW(wide_path(path).c_str());
}

bool error_stream_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void write_error_stream(std::string_view text) {
    HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode)) {
        // A console shows the text's characters whatever its code page.
        const std::wstring characters = wide(text);
        DWORD written = 0;
        (void)WriteConsoleW(stream, characters.data(), static_cast<DWORD>(characters.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

}  // namespace sheetmerge::files::platform
