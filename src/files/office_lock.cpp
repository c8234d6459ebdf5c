#include "office_lock.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "error.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> office_lock_file(const std::string& workbook_path) {
    const std::string name = name_of_file(workbook_path);
    for (const std::string& lock :
         {sibling_path(workbook_path, ".~lock." + name + "#"), sibling_path(workbook_path, "~$" + name)})
        if (entry_exists(lock)) return lock;
    return std::nullopt;
}

void refuse_if_open_in_spreadsheet_program(const std::string& target) {
    std::optional<std::string> lock = office_lock_file(target);
    if (!lock) {
        const LinkResolution resolved = follow_links(target);
        if (!resolved.file.empty() && resolved.file != target) lock = office_lock_file(resolved.file);
    }
    if (!lock) return;
    throw Error(
        fmt::format("Cannot save to \"{}\": the workbook is open in a spreadsheet program (its lock file "
                    "\"{}\" is there); close it in that program and run again, or delete the lock file if "
                    "no program has it open any more",
                    target, *lock));
}

}  // namespace sheetmerge::files
