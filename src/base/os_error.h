#pragma once

#include <cstring>
#include <string>

namespace sheetmerge {

// What the system says an errno value means ("Permission denied"), for a message.
inline std::string os_reason(int error_number) { return std::strerror(error_number); }

}  // namespace sheetmerge
