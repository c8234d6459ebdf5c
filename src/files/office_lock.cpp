#include "office_lock.h"

#include <fmt/format.h>

#include "error.h"
#include "platform.h"
#include "target_path.h"

namespace sheetmerge::files {
namespace {

// The first lock file beside `looked_at`, named as it lies beside `named`: two spellings of one
// workbook's path, the first for messages, the second for the file system.
std::optional<std::string> lock_file_beside(const std::string& named, const std::string& looked_at) {
    const std::string name = name_of_file(named);
    for (const std::string& lock : {".~lock." + name + "#", "~$" + name})
        if (platform::entry_exists(sibling_path(looked_at, lock))) return sibling_path(named, lock);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> office_lock_file(const std::string& workbook_path) {
    return lock_file_beside(workbook_path, workbook_path);
}

void refuse_if_open_in_spreadsheet_program(const SaveTarget& save_target) {
    const std::string& target = save_target.given();
    const std::string& file = save_target.file();
    // Beside a target that is no link, and beside the file a link leads to, the lock files are
    // looked for where the target was resolved to; messages spell them as the user would.
    std::optional<std::string> lock =
        file == target ? lock_file_beside(target, save_target.real_path()) : office_lock_file(target);
    if (!lock && !file.empty() && file != target) lock = lock_file_beside(file, save_target.real_path());
    if (!lock) return;
    throw Error(
        fmt::format("Cannot save to \"{}\": the workbook is open in a spreadsheet program (its lock file "
                    "\"{}\" is there); close it in that program and run again, or delete the lock file if "
                    "no program has it open any more",
                    target, *lock));
}

}  // namespace sheetmerge::files
