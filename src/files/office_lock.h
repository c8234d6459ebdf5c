#pragma once

#include <optional>
#include <string>

#include "save_target.h"

namespace sheetmerge::files {

// The lock file that a spreadsheet program keeps beside a workbook while it has it open:
// LibreOffice's ".~lock.NAME#" or Excel's owner file "~$NAME". nullopt when there is neither.
std::optional<std::string> office_lock_file(const std::string& workbook_path);

// Throws Error when the file a save would replace is open in a spreadsheet program, which would
// later save its own copy over the merge. Both the path as given (a program that opened the
// workbook through a link keeps its lock file beside the link, named after it) and the file the
// links lead to, as the target was resolved, are looked at, in that order.
void refuse_if_open_in_spreadsheet_program(const SaveTarget& target);

}  // namespace sheetmerge::files
