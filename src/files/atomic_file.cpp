// Atomic replacement of a file: a temporary file beside the target, flushed, then renamed over it.

#include "atomic_file.h"

#include <fmt/format.h>

#include <cerrno>

#include "error.h"
#include "platform.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

FileSystemOps real_file_system_ops() {
    return {
        [](int fd, const void* data, std::size_t size) -> long { return platform::write_some(fd, data, size); },
        [](int fd) { return platform::flush_to_disk(fd); },
        [](const char* from, const char* to) { return platform::replace_file(from, to); },
    };
}

std::string write_protected_message(const std::string& target, const std::string& file) {
    const std::string what = file == target ? "the file is" : fmt::format("the file it links to, \"{}\", is", file);
    return fmt::format("Cannot save to \"{}\": {} write-protected; make it writable, or save under another name",
                       target, what);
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
    if (platform::is_separator(target.back()))
        throw Error(fmt::format("Cannot save to \"{}\": it names a folder, not a file", target));
    if (save_target.file().empty())
        throw Error(fmt::format("Cannot save to \"{}\": {}", target, save_target.link_problem()));
    target_ = save_target.file();
    replaced_ = save_target.real_path();

    // The replacing rename needs only the folder's permission, so without the write-protection
    // check a read-only file would be replaced silently.
    platform::FileStatus target_status;
    const bool exists = platform::status_of(replaced_, target_status) == 0;
    if (exists && target_status.kind == platform::FileStatus::Kind::folder)
        throw Error(fmt::format("Cannot save to \"{}\": it is a folder, not a file", target));
    if (exists && target_status.kind != platform::FileStatus::Kind::regular)
        throw Error(fmt::format("Cannot save to \"{}\": it is not a regular file", target));
    if (exists && platform::write_protected(replaced_)) throw Error(write_protected_message(target, target_));
    const std::string folder = folder_of_file(target_);
    platform::FileStatus folder_status;
    if (const int e = platform::status_of(folder_of_file(replaced_), folder_status); e != 0) {
        if (platform::not_found(e))
            throw Error(fmt::format("Cannot save to \"{}\": the folder \"{}\" does not exist", target, folder));
        throw Error(fmt::format("Cannot save to \"{}\": folder \"{}\": {}", target, folder, platform::reason(e)));
    }
    if (folder_status.kind != platform::FileStatus::Kind::folder)
        throw Error(fmt::format("Cannot save to \"{}\": \"{}\" is not a folder", target, folder));

    std::string name = hidden_sibling(replaced_, ".sheetmerge-tmp-XXXXXX");
    int e = 0;
    fd_ = platform::create_temporary(name, e);
    if (fd_ < 0)
        throw Error(fmt::format("Cannot save to \"{}\": cannot create a temporary file in folder \"{}\": {}", target,
                                folder, platform::reason(e)));
    temp_path_ = name;
    if (const int failed = platform::copy_permissions(fd_, exists ? &target_status : nullptr); failed != 0) {
        (void)platform::close_file(fd_);
        fd_ = -1;
        platform::remove_file(temp_path_);
        throw Error(fmt::format("Cannot save to \"{}\": cannot set the permissions of the temporary file: {}", target,
                                platform::reason(failed)));
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) (void)platform::close_file(fd_);
    if (!committed_ && !temp_path_.empty()) platform::remove_file(temp_path_);
}

namespace {

// Closes and removes the temporary, then throws an Error naming the target and the OS reason.
[[noreturn]] void abandon(int& fd, std::string& temp_path, const std::string& target, std::string_view what,
                          int error_number) {
    if (fd >= 0) (void)platform::close_file(fd);
    fd = -1;
    if (!temp_path.empty()) platform::remove_file(temp_path);
    temp_path.clear();
    throw Error(fmt::format("Cannot save to \"{}\": {}: {}", target, what, platform::reason(error_number)));
}

}  // namespace

void AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) throw Error(fmt::format("Cannot save to \"{}\": the file is no longer open for writing", target_));
    while (!bytes.empty()) {
        long written = file_system_ops().write(fd_, bytes.data(), bytes.size());
        if (written < 0 && platform::interrupted(errno)) continue;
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
    if (const int e = platform::close_file(fd); e != 0) abandon(fd_, temp_path_, target_, "closing failed", e);
    if (file_system_ops().rename(temp_path_.c_str(), replaced_.c_str()) != 0)
        abandon(fd_, temp_path_, target_, "replacing the file failed", errno);
    committed_ = true;
    // Flushing the folder makes the rename itself survive a crash. The new file is already in
    // place, so a failure here changes nothing the user could act on and is not reported.
    platform::flush_folder(folder_of_file(replaced_));
}

}  // namespace sheetmerge::files
