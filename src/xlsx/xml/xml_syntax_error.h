#pragma once

#include <cstddef>
#include <string>

#include "error.h"

namespace sheetmerge::workbook::xml {

// Malformed XML at a byte offset of the scanned buffer. Callers catch it and rethrow an Error
// that says which part of which file it is.
class SyntaxError : public Error {
public:
    SyntaxError(const std::string& message, std::size_t offset) : Error(message), offset_(offset) {}
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

}  // namespace sheetmerge::workbook::xml
