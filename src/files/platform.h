#pragma once

// The few file-system and process calls the save is built on, one implementation per system:
// platform_posix.cpp (the POSIX calls) and platform_win32.cpp (the Win32 wide-character calls,
// paths kept in UTF-8 everywhere else). Only one of them is compiled.
//
// Every call that can fail returns an error code: errno on POSIX; on Windows an errno value where
// the C runtime gives one, else the system's error encoded so that reason() can word it. A code is
// 0 for success. Files are open C-runtime descriptors (binary, never inherited by child processes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sheetmerge::files::platform {

// What the system says an error code means, for a message ("Permission denied"; on Windows a
// sharing violation reads "the file is open in another program").
std::string reason(int code);

// Error codes the callers tell apart.
bool not_found(int code);    // no such file or folder
bool interrupted(int code);  // a call cut short by a signal, to be repeated
bool no_room(int code);      // the disk or the user's quota is full

// ---- Paths

// Whether `c` separates folders: '/' on POSIX; '/' and '\\' on Windows.
bool is_separator(char c);
// The length of the part of `path` that names a root and no folder in it: "/" on POSIX; on Windows
// a drive ("C:", "C:\"), a share ("\\server\share\") or a long name's prefix ("\\?\C:\"). 0 for
// a relative path.
std::size_t root_length(const std::string& path);
// Whether `path` is absolute.
bool is_absolute(const std::string& path);
// `name` in `folder`: on POSIX folder + "/" + name; on Windows a separator is added only where
// `folder` does not end with one (nor is a bare drive, "C:").
std::string join_path(const std::string& folder, std::string_view name);
// The longest file name, in bytes, that every folder takes.
constexpr std::size_t longest_name = 255;

// What reading a path as a symbolic link found.
struct Link {
    enum class Kind { none, link, failed } kind = Kind::none;
    std::string target;  // where the link leads, as stored in it (a link)
    int error = 0;       // why it could not be read (failed)
};
// Whether `path` is a symbolic link, and where it leads. On Windows a symbolic link or junction
// leads to the final path the system resolves it to, so one step follows the whole chain.
Link read_link(const std::string& path);
// The absolute name of the existing folder `folder`, free of links, "." and ".."; nullopt when it
// cannot be resolved.
std::optional<std::string> real_folder(const std::string& folder);
// The name of `name` in the resolved `folder` as the folder spells it: on Windows, whose names
// ignore case, the existing file's own spelling (so "BOOK.xlsx" and "book.xlsx" are one name); on
// POSIX, and for a file not there yet, `name` itself.
std::string real_name(const std::string& folder, const std::string& name);

// ---- Files

struct FileStatus {
    enum class Kind { regular, folder, other } kind = Kind::other;
    // What a save keeps of the file it replaces: on POSIX the mode, owner and group; on Windows
    // the attributes.
    std::uint32_t mode = 0;
    std::int64_t owner = -1;
    std::int64_t group = -1;
};
// The status of the file `path` names (links followed); the error code when it cannot be read.
int status_of(const std::string& path, FileStatus& status);
// Whether anything, a broken link too, is at `path`.
bool entry_exists(const std::string& path);
// Whether the user may not write the existing file `path`: on POSIX access(2) says so (root may
// write such a file, and a read-only file system is left to the steps that meet it); on Windows
// its read-only attribute is set.
bool write_protected(const std::string& path);
// Whether new files can be made in the existing folder `folder`.
bool folder_writable(const std::string& folder);

// Creates a new file from `name_template`, whose last six characters ("XXXXXX") are replaced so
// that no existing file is met, open for reading and writing. Returns the descriptor, or -1 with
// `error` set; `name_template` holds the name made.
int create_temporary(std::string& name_template, int& error);
// Gives the new file open as `fd` what a save keeps of `replaced` (see FileStatus), or, for a new
// file, what a file made by this user gets. Owners are kept where the system allows it, and a
// refusal of that is no failure. Returns 0 or the error code of what could not be set.
int copy_permissions(int fd, const FileStatus* replaced);
// Writes up to `size` bytes; returns how many, or -1 with errno set.
long write_some(int fd, const void* data, std::size_t size);
// Flushes the file's data to the disk: 0, or -1 with errno set.
int flush_to_disk(int fd);
// Closes `fd`: 0, or the error code.
int close_file(int fd);
// Removes the file `path` (a failure is left to the caller to ignore or not).
void remove_file(const std::string& path);
// Puts the closed file `from` in the place of `to`, in one step, replacing any file there: 0, or
// -1 with errno set. On Windows a file held a moment by another program (an indexer, a virus
// scanner) is tried again for a short while.
int replace_file(const char* from, const char* to);
// Makes a replace in `folder` survive a crash, where the system needs that done apart (POSIX: the
// folder is flushed). Nothing is reported: the new file is already in place.
void flush_folder(const std::string& folder);

// ---- Locks between runs

// Which file an open descriptor or a path names: device and inode on POSIX, volume and file index
// on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_at(const std::string& path);

// Opens the lock file `path`, making it when there is none (never following a link in its place),
// readable by every user who saves into its folder. Returns the descriptor, or -1 with `error`.
int open_lock_file(const std::string& path, int& error);
// The identity of the open lock file `fd`; nullopt when it is not a plain file.
std::optional<FileIdentity> lock_file_identity(int fd);
enum class LockTry { locked, held, failed };
// Tries once to take the exclusive lock on `fd`; `error` says why for `failed`.
LockTry try_lock(int fd, int& error);
// How often the lock file `fd` has passed from one holder to the next, where it stays in place
// across holders (Windows); 0 where each holder removes it (POSIX). A change while waiting means
// the wait starts again.
std::uint64_t hand_overs(int fd);
// Called once the lock is had: counts the hand-over where hand_overs() counts them.
void take_turn(int fd);
// Gives up the lock held on `fd` and closes it, removing the lock file `path` where no other run
// needs it: on POSIX before unlocking, so a run that locks an old file finds it gone; on Windows,
// where an open file cannot be removed, after closing and only when no other run has it open.
void release_lock(int fd, const std::string& path);

// ---- The error stream

bool error_stream_is_terminal();
// Writes `text` to standard error, as far as it can; nothing is reported.
void write_error_stream(std::string_view text);

}  // namespace sheetmerge::files::platform
