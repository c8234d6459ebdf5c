#pragma once

#include <optional>
#include <string>

namespace sheetmerge::files {

// The lock file that a spreadsheet program keeps beside a workbook while it has it open:
// LibreOffice's ".~lock.NAME#" or Excel's owner file "~$NAME". nullopt when there is neither.
std::optional<std::string> office_lock_file(const std::string& workbook_path);

// Throws Error when the file a save would replace is open in a spreadsheet program, which would
// later save its own copy over the merge. Both the path as given and, for a symbolic link, the
// file it leads to are looked at.
void refuse_if_open_in_spreadsheet_program(const std::string& target);

}  // namespace sheetmerge::files
