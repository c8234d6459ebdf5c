// Atomic replacement of a file: a temporary file beside the target, flushed, then renamed over it.

#include "atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.h"
#include "os_error.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

FileSystemOps real_file_system_ops() {
    return {
        [](int fd, const void* data, std::size_t size) -> long { return ::write(fd, data, size); },
        [](int fd) { return ::fsync(fd); },
        [](const char* from, const char* to) { return ::rename(from, to); },
    };
}

// Whether the user running the tool may not write the existing file `file`. The replacing rename
// needs only the folder's permission, so without this a read-only file would be replaced silently.
// access(2) decides, as for cp: root may write such a file, and a read-only file system or other
// reasons are left to the steps that meet them.
bool write_protected(const std::string& file) { return ::access(file.c_str(), W_OK) != 0 && errno == EACCES; }

std::string write_protected_message(const std::string& target, const std::string& file) {
    const std::string what = file == target ? "the file is" : fmt::format("the file it links to, \"{}\", is", file);
    return fmt::format("Cannot save to \"{}\": {} write-protected; make it writable, or save under another name",
                       target, what);
}

mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Gives the temporary the target's owner and group where the system allows it (a group the user
// belongs to; any owner only for root). Elsewhere the saved file belongs to whoever saved it, as
// with any program that replaces a file, so a refusal is not a failure of the save.
void keep_owner(int fd, const struct stat& target) {
    struct stat temp {};
    if (::fstat(fd, &temp) != 0) return;
    if (temp.st_uid != target.st_uid || temp.st_gid != target.st_gid)
        if (::fchown(fd, target.st_uid, target.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
}

}  // namespace

FileSystemOps& file_system_ops() {
    static FileSystemOps ops = real_file_system_ops();
    return ops;
}

void reset_file_system_ops() { file_system_ops() = real_file_system_ops(); }

AtomicFile::AtomicFile(const SaveTarget& save_target) {
    const std::string& target = save_target.given();
    if (target.empty()) throw Error("Cannot save to \"\": no file name given");
    if (target.back() == '/') throw Error(fmt::format("Cannot save to \"{}\": it names a folder, not a file", target));
    if (save_target.file().empty())
        throw Error(fmt::format("Cannot save to \"{}\": {}", target, save_target.link_problem()));
    target_ = save_target.file();
    replaced_ = save_target.real_path();

    struct stat target_stat {};
    const bool exists = ::stat(replaced_.c_str(), &target_stat) == 0;
    if (exists && S_ISDIR(target_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": it is a folder, not a file", target));
    if (exists && !S_ISREG(target_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": it is not a regular file", target));
    if (exists && write_protected(replaced_)) throw Error(write_protected_message(target, target_));
    const std::string folder = folder_of_file(target_);
    struct stat folder_stat {};
    if (::stat(folder_of_file(replaced_).c_str(), &folder_stat) != 0) {
        int e = errno;
        if (e == ENOENT)
            throw Error(fmt::format("Cannot save to \"{}\": the folder \"{}\" does not exist", target, folder));
        throw Error(fmt::format("Cannot save to \"{}\": folder \"{}\": {}", target, folder, os_reason(e)));
    }
    if (!S_ISDIR(folder_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": \"{}\" is not a folder", target, folder));

    std::string name = hidden_sibling(replaced_, ".sheetmerge-tmp-XXXXXX");
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL: never reuses a leftover file
    if (fd_ < 0) {
        int e = errno;
        throw Error(fmt::format("Cannot save to \"{}\": cannot create a temporary file in folder \"{}\": {}", target,
                                folder, os_reason(e)));
    }
    temp_path_ = name;
    if (exists) keep_owner(fd_, target_stat);
    // After fchown, which clears the set-user-ID and set-group-ID bits.
    const mode_t mode = exists ? (target_stat.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd_, mode) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(temp_path_.c_str());
        throw Error(fmt::format("Cannot save to \"{}\": cannot set the permissions of the temporary file: {}", target,
                                os_reason(e)));
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

namespace {

// Closes and removes the temporary, then throws an Error naming the target and the OS reason.
[[noreturn]] void abandon(int& fd, std::string& temp_path, const std::string& target, std::string_view what,
                          int error_number) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
    throw Error(fmt::format("Cannot save to \"{}\": {}: {}", target, what, os_reason(error_number)));
}

}  // namespace

void AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) throw Error(fmt::format("Cannot save to \"{}\": the file is no longer open for writing", target_));
    while (!bytes.empty()) {
        long written = file_system_ops().write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) abandon(fd_, temp_path_, target_, "writing failed", errno);
        if (written == 0) abandon(fd_, temp_path_, target_, "writing failed", ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void AtomicFile::commit() {
    if (fd_ < 0) throw Error(fmt::format("Cannot save to \"{}\": the file is no longer open for writing", target_));
    if (file_system_ops().sync(fd_) != 0) abandon(fd_, temp_path_, target_, "flushing to disk failed", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) abandon(fd_, temp_path_, target_, "closing failed", errno);
    if (file_system_ops().rename(temp_path_.c_str(), replaced_.c_str()) != 0)
        abandon(fd_, temp_path_, target_, "replacing the file failed", errno);
    committed_ = true;
    // Flushing the folder makes the rename itself survive a crash. The new file is already in
    // place, so a failure here changes nothing the user could act on and is not reported.
    int folder = ::open(folder_of_file(replaced_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
}

}  // namespace sheetmerge::files
