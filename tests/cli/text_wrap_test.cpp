/*
 * Checks that wrap_pieces joins pieces with blanks into indented lines without ever cutting a
 * piece, and that split_words cuts a text at its blanks.
 */
#include "text_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheetmerge::cli {
namespace {

using Lines = std::vector<std::string>;

struct WrapCase {
    std::string name;
    Lines pieces;
    std::size_t indent;
    std::size_t width;
    Lines expected;
};

void PrintTo(const WrapCase& c, std::ostream* out) { *out << c.name; }

class WrapPieces : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapPieces, BreaksBetweenPieces) {
    EXPECT_EQ(wrap_pieces(GetParam().pieces, GetParam().indent, GetParam().width), GetParam().expected);
}

// In line_filled_exactly the indent of 2 and "ab cd" make 7 columns, equal to the width, so both
// pieces stay together; " ef" would make 10 and starts a new line.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapPieces,
    testing::Values(WrapCase{"nothing", {}, 2, 10, {}},
                    WrapCase{"line_filled_exactly", {"ab", "cd", "ef"}, 2, 7, {"  ab cd", "  ef"}},
                    WrapCase{
                        "long_piece_keeps_its_own_line", {"a", "abcdefghij", "b"}, 1, 5, {" a", " abcdefghij", " b"}},
                    WrapCase{"long_first_piece_makes_no_empty_line", {"abcdefghij", "b"}, 0, 5, {"abcdefghij", "b"}}),
    [](const testing::TestParamInfo<WrapCase>& param_info) { return param_info.param.name; });

TEST(SplitWords, SplitsAtBlanksAndDropsEmptyWords) {
    // The parentheses around Lines{...} keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(split_words("  Do  not save "), (Lines{"Do", "not", "save"}));
    EXPECT_EQ(split_words(""), Lines{});
}

}  // namespace
}  // namespace sheetmerge::cli
