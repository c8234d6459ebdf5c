#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace sheetmerge {

// What the check of a workbook being saved found wrong with what the save made: the part and the
// reason. It is a fault of the tool, never of the input; Workbook::save turns it into the message
// that names the target and says that the target was left as it was.
class SaveCheckFault : public std::runtime_error {
public:
    SaveCheckFault(std::string part, std::string reason)
        : std::runtime_error(part + ": " + reason), part_(std::move(part)), reason_(std::move(reason)) {}
    const std::string& part() const { return part_; }
    const std::string& reason() const { return reason_; }

private:
    std::string part_;
    std::string reason_;
};

}  // namespace sheetmerge
