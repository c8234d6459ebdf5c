#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sheetmerge {

// Log lines held back during an absorb, each with the position of the source row it belongs to:
// the rows may be applied in any order while their lines still come out in source order.
class HeldLines {
public:
    struct Line {
        std::size_t position;
        std::string message;
        bool forced;
        int severity;
    };

    void add(std::size_t position, std::string message, bool forced, int severity) {
        lines_.push_back(Line{position, std::move(message), forced, severity});
    }

    // The lines of positions up to `last`, by position; one position's lines in the order added.
    std::vector<Line> take_up_to(std::size_t last);

private:
    std::vector<Line> lines_;
};

}  // namespace sheetmerge
