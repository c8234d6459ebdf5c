/*
 * Judges a path by its status, reading no content.
 */
#include "early_read.h"

#include "platform.h"

namespace sheetmerge::files {

bool reads_without_effect(const std::string& path) {
    platform::FileStatus status;
    // A failed status, as for a missing file, gives false.
    return platform::status_of(path, status) == 0 && status.kind == platform::FileStatus::Kind::regular;
}

}  // namespace sheetmerge::files
