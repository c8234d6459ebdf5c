#pragma once

// Line breaking for the help and the usage summary.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmerge::cli {

// Puts the pieces on lines, in order and one blank apart, as many to a line as fit
// in width; every line starts with indent blanks. A piece is never broken, so one
// longer than the room on a line gets a line of its own.
std::vector<std::string> wrap_pieces(const std::vector<std::string>& pieces, std::size_t indent, std::size_t width);

// The words of a text, split at blanks.
std::vector<std::string> split_words(std::string_view text);

}  // namespace sheetmerge::cli
