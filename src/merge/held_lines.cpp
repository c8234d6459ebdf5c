#include "merge/held_lines.h"

#include <algorithm>

namespace sheetmerge {

std::vector<HeldLines::Line> HeldLines::take_up_to(std::size_t last) {
    std::vector<Line> lines = std::move(lines_);
    lines_.clear();
    std::erase_if(lines, [&](const Line& line) { return line.position > last; });
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.position < b.position; });
    return lines;
}

}  // namespace sheetmerge
