#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmerge::workbook {

// The workbook's shared string table (xl/sharedStrings.xml), read only: stored texts are written
// as inline strings, so the table never changes and its part is copied unchanged on save.
// Each item is the concatenation of its text runs (<t>, or <r><t>), phonetic runs excluded,
// with entity references and _xHHHH_ escapes decoded.
class SharedStrings {
public:
    SharedStrings() = default;
    // Throws Error naming part_name when the XML is malformed; its text is checked first, whole
    // (xml_chars.h), so a fault there is the one reported wherever else the XML is malformed.
    SharedStrings(std::string_view xml, const std::string& part_name);

    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // index < size()
    std::string_view at(std::size_t index) const {
        return std::string_view(arena_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
    }

private:
    std::string arena_;                 // all items, back to back
    std::vector<std::size_t> offsets_;  // item i is arena_[offsets_[i], offsets_[i+1])
};

}  // namespace sheetmerge::workbook
