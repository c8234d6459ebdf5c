// Atomic replacement of a file: a temporary file beside the target, flushed, then renamed over it.

#include "workbook/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "error.h"

namespace sheetmerge::workbook {
namespace {

FileSystemOps real_file_system_ops() {
    return {
        [](int fd, const void* data, std::size_t size) -> long { return ::write(fd, data, size); },
        [](int fd) { return ::fsync(fd); },
        [](const char* from, const char* to) { return ::rename(from, to); },
    };
}

std::string os_reason(int error_number) { return std::strerror(error_number); }

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file they finally name, which may not exist yet.
std::string resolve_links(const std::string& target) {
    constexpr int max_links = 40;  // as the kernel's own loop limit
    std::string path = target;
    for (int i = 0; i < max_links; ++i) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        long length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0) {
            int e = errno;
            throw Error(fmt::format("Cannot save to \"{}\": cannot read the symbolic link \"{}\": {}", target, path,
                                    os_reason(e)));
        }
        link.resize(static_cast<std::size_t>(length));
        path = (link.front() == '/' || path.find('/') == std::string::npos) ? link : folder_of(path) + "/" + link;
    }
    throw Error(fmt::format("Cannot save to \"{}\": too many levels of symbolic links", target));
}

// ".<name>.sheetmerge-tmp-XXXXXX", with the name cut (at a character boundary) so the whole fits
// in a file name.
std::string temporary_name_template(const std::string& target) {
    static constexpr std::string_view suffix = ".sheetmerge-tmp-XXXXXX";
    std::string name = name_of(target);
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder_of(target) + "/." + name + std::string(suffix);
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
    struct stat temp{};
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

AtomicFile::AtomicFile(const std::string& target) {
    if (target.empty()) throw Error("Cannot save to \"\": no file name given");
    if (target.back() == '/') throw Error(fmt::format("Cannot save to \"{}\": it names a folder, not a file", target));
    target_ = resolve_links(target);

    struct stat target_stat{};
    const bool exists = ::stat(target_.c_str(), &target_stat) == 0;
    if (exists && S_ISDIR(target_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": it is a folder, not a file", target));
    if (exists && !S_ISREG(target_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": it is not a regular file", target));
    const std::string folder = folder_of(target_);
    struct stat folder_stat{};
    if (::stat(folder.c_str(), &folder_stat) != 0) {
        int e = errno;
        if (e == ENOENT) throw Error(fmt::format("Cannot save to \"{}\": the folder \"{}\" does not exist", target, folder));
        throw Error(fmt::format("Cannot save to \"{}\": folder \"{}\": {}", target, folder, os_reason(e)));
    }
    if (!S_ISDIR(folder_stat.st_mode))
        throw Error(fmt::format("Cannot save to \"{}\": \"{}\" is not a folder", target, folder));

    std::string name = temporary_name_template(target_);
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
    if (file_system_ops().rename(temp_path_.c_str(), target_.c_str()) != 0)
        abandon(fd_, temp_path_, target_, "replacing the file failed", errno);
    committed_ = true;
    // Flushing the folder makes the rename itself survive a crash. The new file is already in
    // place, so a failure here changes nothing the user could act on and is not reported.
    int folder = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
}

}  // namespace sheetmerge::workbook
