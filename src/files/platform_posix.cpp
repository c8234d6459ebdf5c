// The platform layer on POSIX systems: the system calls themselves, errno as the error code.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "os_error.h"
#include "platform.h"

namespace sheetmerge::files::platform {

std::string reason(int code) { return os_reason(code); }

bool not_found(int code) { return code == ENOENT; }
bool interrupted(int code) { return code == EINTR; }
bool no_room(int code) { return code == ENOSPC || code == EDQUOT; }

bool is_separator(char c) { return c == '/'; }
std::size_t root_length(const std::string& path) { return !path.empty() && path.front() == '/' ? 1 : 0; }
bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }
std::string join_path(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

Link read_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    std::string target(PATH_MAX, '\0');
    long length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return {Link::Kind::failed, {}, errno};
    target.resize(static_cast<std::size_t>(length));
    return {Link::Kind::link, std::move(target), 0};
}

std::optional<std::string> real_folder(const std::string& folder) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::string real_name(const std::string&, const std::string& name) { return name; }

int status_of(const std::string& path, FileStatus& status) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    status.kind = S_ISREG(st.st_mode)   ? FileStatus::Kind::regular
                  : S_ISDIR(st.st_mode) ? FileStatus::Kind::folder
                                        : FileStatus::Kind::other;
    status.mode = st.st_mode;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    return 0;
}

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool write_protected(const std::string& path) { return ::access(path.c_str(), W_OK) != 0 && errno == EACCES; }

bool folder_writable(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

int create_temporary(std::string& name_template, int& error) {
    const int fd = ::mkostemp(name_template.data(), O_CLOEXEC);  // O_EXCL: never reuses a leftover file
    error = fd < 0 ? errno : 0;
    return fd;
}

namespace {

mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Gives the file the replaced file's owner and group where the system allows it (a group the user
// belongs to; any owner only for root). Elsewhere the saved file belongs to whoever saved it, as
// with any program that replaces a file, so a refusal is not a failure of the save.
void keep_owner(int fd, const FileStatus& replaced) {
    struct stat temp {};
    if (::fstat(fd, &temp) != 0) return;
    const auto uid = static_cast<uid_t>(replaced.owner);
    const auto gid = static_cast<gid_t>(replaced.group);
    if (temp.st_uid != uid || temp.st_gid != gid)
        if (::fchown(fd, uid, gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
}

}  // namespace

int copy_permissions(int fd, const FileStatus* replaced) {
    if (replaced) keep_owner(fd, *replaced);
    // After fchown, which clears the set-user-ID and set-group-ID bits.
    const mode_t mode = replaced ? (replaced->mode & 07777) : (0666 & ~current_umask());
    return ::fchmod(fd, mode) != 0 ? errno : 0;
}

long write_some(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int flush_to_disk(int fd) { return ::fsync(fd); }

int close_file(int fd) { return ::close(fd) != 0 ? errno : 0; }

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

int replace_file(const char* from, const char* to) { return ::rename(from, to); }

void flush_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

std::optional<FileIdentity> identity_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int open_lock_file(const std::string& path, int& error) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another run made it first: open that one
            // Readable by every user who saves into this folder, whatever this user's umask.
            if (fd >= 0) (void)::fchmod(fd, 0644);
        }
        error = fd < 0 ? errno : 0;
        return fd;
    }
}

std::optional<FileIdentity> lock_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

LockTry try_lock(int fd, int& error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::locked;
        error = errno;
        if (error == EINTR) continue;
        return error == EWOULDBLOCK ? LockTry::held : LockTry::failed;
    }
}

std::uint64_t hand_overs(int) { return 0; }

void take_turn(int) {}

void release_lock(int fd, const std::string& path) {
    // Where the folder forbids the removal (another user's file in a sticky folder) the empty file
    // stays; the next run locks it as usual.
    (void)::unlink(path.c_str());
    ::close(fd);
}

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void write_error_stream(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace sheetmerge::files::platform
