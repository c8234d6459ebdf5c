#include "text_wrap.h"

#include <algorithm>

namespace sheetmerge::cli {

std::vector<std::string> wrap_pieces(const std::vector<std::string>& pieces, std::size_t indent, std::size_t width) {
    const std::string margin(indent, ' ');
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
        const bool fits = !lines.empty() && lines.back().size() + 1 + piece.size() <= width;
        if (fits) {
            lines.back() += ' ' + piece;
        } else {
            lines.push_back(margin + piece);
        }
    }
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            words.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

}  // namespace sheetmerge::cli
