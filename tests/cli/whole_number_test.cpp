/*
 * Checks which texts parse_whole_number reads as a 64-bit number and which of two errors it gives
 * for the others, one row for each text.
 */
#include "whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace sheetmerge::cli {
namespace {

struct NumberCase {
    std::string text;
    // Holds either the number or the error, so one EXPECT_EQ covers both: a number never equals an
    // error, whatever their values.
    std::variant<std::int64_t, WholeNumberError> expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << "'" << c.text << "'"; }

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, Reads) { EXPECT_EQ(parse_whole_number(GetParam().text), GetParam().expected); }

constexpr auto malformed = WholeNumberError::malformed;
constexpr auto out_of_range = WholeNumberError::out_of_range;

// Texts such as "+" or " 5" cannot be part of a test name, so gtest numbers the rows and PrintTo
// shows the text. The form is judged apart from the size: a well-formed number with too many
// digits is out_of_range, not malformed. The lowest value has no positive counterpart in 64 bits,
// so reading the digits first and negating afterwards would lose it.
INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumber,
    testing::Values(NumberCase{"0", 0}, NumberCase{"10", 10}, NumberCase{"-1", -1}, NumberCase{"+12", 12},
                    NumberCase{"-0", 0}, NumberCase{"0042", 42}, NumberCase{" 5", 5}, NumberCase{"5 ", 5},
                    NumberCase{"\t-3\n", -3},
                    NumberCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    NumberCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    NumberCase{"9223372036854775808", out_of_range}, NumberCase{"-9223372036854775809", out_of_range},
                    NumberCase{"+99999999999999999999999", out_of_range}, NumberCase{"", malformed},
                    NumberCase{" ", malformed}, NumberCase{"+", malformed}, NumberCase{"-", malformed},
                    NumberCase{"1.5", malformed}, NumberCase{"1.0", malformed}, NumberCase{"0x10", malformed},
                    NumberCase{"ten", malformed}, NumberCase{"1e3", malformed}, NumberCase{"1_000", malformed},
                    NumberCase{"1,000", malformed}, NumberCase{"+-5", malformed}, NumberCase{"--5", malformed},
                    NumberCase{"- 5", malformed}, NumberCase{"5 6", malformed}, NumberCase{"5x", malformed},
                    NumberCase{"\xd9\xa3", malformed}));

}  // namespace
}  // namespace sheetmerge::cli
