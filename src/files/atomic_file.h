#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "byte_sink.h"
#include "save_target.h"

namespace sheetmerge::files {

// The one seam through which a save touches the file system. Tests replace it to make any write,
// the flush or the rename fail; the real one calls write(2), fsync(2) and rename(2) (on Windows
// _write, FlushFileBuffers and MoveFileExW; see platform.h).
struct FileSystemOps {
    std::function<long(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> sync;
    std::function<int(const char* from, const char* to)> rename;
};
FileSystemOps& file_system_ops();  // the current ops; tests assign to it
/// Used by tests.
void reset_file_system_ops();  // back to the real ones

// Writes a file atomically: bytes go to a temporary file in the target's folder (named so a user
// can tell what it is), which is flushed to disk and renamed over the target on commit(). The
// target's permissions are kept; a symbolic link target has the file it points to replaced: the
// file it led to when the target was resolved, whatever it leads to by now. An existing target
// that the user may not write is refused before anything is created.
// Without commit(), or when anything fails, the temporary is removed and the target is untouched.
class AtomicFile : public ByteSink {
public:
    // Throws Error naming the target: no name, a folder, links that cannot be followed, a file
    // that is not a regular one or is write-protected, a missing folder, no temporary, in that order.
    explicit AtomicFile(const SaveTarget& target);
    /// Used by tests: resolves `target` on its own (a file written from scratch).
    explicit AtomicFile(const std::string& target) : AtomicFile(SaveTarget::resolve(target)) {}
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes) override;  // throws Error
    void commit();                                // throws Error
    // The temporary file the bytes go to, and its descriptor (open for reading too), for reading
    // back what was written before commit(); -1 once it is closed.
    const std::string& temporary_path() const { return temp_path_; }
    int descriptor() const { return fd_; }

private:
    std::string target_;    // the file finally replaced (symbolic links resolved), as messages name it
    std::string replaced_;  // the same file as the file system is asked for it (SaveTarget::real_path)
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace sheetmerge::files
