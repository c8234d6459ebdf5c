#pragma once

#include <string>

namespace sheetmerge::files {

// Whether reading the file at `path` sooner than planned changes nothing: a regular file. Reading
// a pipe or a device may consume its data or never end, so it waits its turn.
bool reads_without_effect(const std::string& path);

}  // namespace sheetmerge::files
