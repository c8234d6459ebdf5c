#include "early_read.h"

#include <sys/stat.h>

namespace sheetmerge::files {

bool reads_without_effect(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace sheetmerge::files
