/*
 * Feeds word lists to the command-line parser and compares the settings it gives with the expected
 * ones. Two helpers supply what the cases share: one puts the required file options in front of a
 * case's words, the other builds the matching settings and applies the case's changes. Both sides
 * are then turned into text and compared as text. A setting added to Args therefore has to be
 * added to its describe function too, or a difference in it goes unseen.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "options.h"

namespace sheetmerge::cli {
namespace {

// The quotes make blanks at either end visible, and an empty text shows as ''.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Without quotes, the word for a missing value cannot be mistaken for a value that reads the same,
// nor for an empty one.
std::string describe(const std::optional<std::string>& text) { return text ? quoted(*text) : "absent"; }

// An empty list gives [], which stays apart from a list that is absent.
std::string describe(const std::optional<std::vector<std::string>>& list) {
    if (!list) {
        return "absent";
    }
    std::string described = "[";
    for (const std::string& entry : *list) {
        // The text is one character long while it holds just the opening bracket, so the first
        // entry gets no comma: A and B give ['A', 'B'].
        described += (described.size() > 1 ? ", " : "") + quoted(entry);
    }
    return described + "]";
}

// Every setting on its own line, so a failing case shows which one differs.
std::string describe(const Args& args) {
    // std::to_string takes the flags as integers, so they show as 1 or 0.
    return "first_file=" + quoted(args.first_file) + "\nfirst_sheet=" + quoted(args.first_sheet) +
           "\nsecond_file=" + quoted(args.second_file) + "\nsecond_sheet=" + quoted(args.second_sheet) +
           "\nsave_as=" + describe(args.save_as) + "\njoin_column=" + describe(args.join_column) +
           "\nmerge_cell=" + describe(args.merge_cell) + "\nverbose=" + std::to_string(args.verbose) +
           "\ndry_run=" + std::to_string(args.dry_run) + "\nmax_empty_rows=" + std::to_string(args.max_empty_rows) +
           "\nmax_empty_columns=" + std::to_string(args.max_empty_columns) +
           "\nallow_override=" + std::to_string(args.allow_override) + "\nhighlight=" + std::to_string(args.highlight) +
           "\ndebug=" + std::to_string(args.debug) + "\n";
}

struct AcceptedCase {
    // This also becomes the end of the test's name, so it must be unique in the suite and hold
    // just letters, digits and underscores.
    std::string name;
    // The command line without the program's name.
    std::vector<std::string> words;
    Args expected;
};

// GoogleTest finds this through the namespace of AcceptedCase, so it has to stay in the same one.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class ParseAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ParseAccepted, GivesTheSettings) {
    const ParseResult result = parse_command_line(GetParam().words);
    // A refused command line ends the test here, with the parser's text in the message, before its
    // settings are compared.
    ASSERT_EQ(result.outcome, ParseResult::Outcome::run) << result.text;
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(describe(result.args), describe(GetParam().expected));
}

using Words = std::vector<std::string>;
using List = std::vector<std::string>;

// The two required options, put in front of the words that a case is about.
Words with_files(Words words) {
    // The words are taken by value, so this changes the copy that is returned: {"-v"} becomes -ff
    // a.xlsx -sf b.xlsx -v.
    words.insert(words.begin(), {"-ff", "a.xlsx", "-sf", "b.xlsx"});
    return words;
}

// The settings from "-ff a.xlsx -sf b.xlsx" alone, with the changes a case expects.
Args settings(void (*change)(Args&)) {
    // Settings that a case does not change keep the defaults of Args itself, so the defaults are
    // not repeated here. The change is a plain function pointer, which a lambda can turn into as
    // long as it captures nothing.
    Args args;
    args.first_file = "a.xlsx";
    args.second_file = "b.xlsx";
    change(args);
    return args;
}

// Needed because settings calls its argument without a null check.
void no_change(Args&) {}

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// This value has no positive counterpart in 64 bits, so a parser that read the digits first and
// negated them afterwards would overflow.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// The function at the end names each test after its case, so that one case can be picked by name,
// as in CommandLines/ParseAccepted.GivesTheSettings/short_forms.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseAccepted,
    testing::Values(
        // Defaults
        AcceptedCase{"only_the_two_files", with_files({}), settings(no_change)},
        AcceptedCase{"files_after_other_options",
                     {"-v", "-ff", "a.xlsx", "--dry-run", "-sf", "b.xlsx"},
                     settings([](Args& a) { a.verbose = a.dry_run = true; })},

        // Every option in its long form, then in its short form
        AcceptedCase{"long_forms",
                     {"--first-file",        "a.xlsx", "--first-sheet",    "S1",          "--second-file",    "b.xlsx",
                      "--second-sheet",      "S2",     "--save-as",        "out.xlsx",    "--join-column",    "SKU",
                      "--merge-cell",        "Price",  "--verbose",        "--dry-run",   "--max-empty-rows", "3",
                      "--max-empty-columns", "4",      "--allow-override", "--highlight", "--debug"},
                     settings([](Args& a) {
                         // The two sheets and the two limits get different values, so one stored
                         // in its neighbour's place would show.
                         a.first_sheet = "S1";
                         a.second_sheet = "S2";
                         a.save_as = "out.xlsx";
                         a.join_column = "SKU";
                         a.merge_cell = List{"Price"};
                         a.max_empty_rows = 3;
                         a.max_empty_columns = 4;
                         a.verbose = a.dry_run = a.allow_override = a.highlight = a.debug = true;
                     })},
        AcceptedCase{"short_forms", with_files({"-fs", "S1", "-ss", "S2", "-j", "SKU", "-m", "Price", "-v"}),
                     settings([](Args& a) {
                         // The options missing from this case, such as --save-as and the two
                         // limits, have no short form and stay at their defaults.
                         a.first_sheet = "S1";
                         a.second_sheet = "S2";
                         a.join_column = "SKU";
                         a.merge_cell = List{"Price"};
                         a.verbose = true;
                     })},

        // Values joined by an equals sign, or attached to -j and -m
        AcceptedCase{"equals_sign_forms",
                     {"-ff=a.xlsx", "-sf=b.xlsx", "--first-sheet=Data", "-ss=Other", "--save-as=out.xlsx",
                      "--join-column=SKU", "--merge-cell=Price", "--max-empty-rows=5"},
                     settings([](Args& a) {
                         // Two-letter short options take an equals sign just as the long ones do.
                         a.first_sheet = "Data";
                         a.second_sheet = "Other";
                         a.save_as = "out.xlsx";
                         a.join_column = "SKU";
                         a.merge_cell = List{"Price"};
                         a.max_empty_rows = 5;
                     })},
        AcceptedCase{"value_after_equals_keeps_later_equals_signs", with_files({"-fs=a=b", "--join-column==x"}),
                     settings([](Args& a) {
                         // The word is split at its first equals sign: -fs=a=b leaves a=b, and
                         // --join-column==x leaves =x.
                         a.first_sheet = "a=b";
                         a.join_column = "=x";
                     })},
        AcceptedCase{"empty_value_after_equals", with_files({"-fs=", "-j=", "--save-as="}), settings([](Args& a) {
                         // Nothing after the sign still counts as a value, so the join column and
                         // the save name are present and empty, not absent.
                         a.first_sheet = "";
                         a.join_column = "";
                         a.save_as = "";
                     })},
        AcceptedCase{"attached_to_j_and_m", with_files({"-jSKU", "-mPrice"}), settings([](Args& a) {
                         a.join_column = "SKU";
                         a.merge_cell = List{"Price"};
                     })},
        AcceptedCase{"equals_after_j_and_m", with_files({"-j=SKU", "-m=Price"}), settings([](Args& a) {
                         // An equals sign right after the letter is a separator and is dropped:
                         // -j=SKU gives SKU, not =SKU.
                         a.join_column = "SKU";
                         a.merge_cell = List{"Price"};
                     })},
        AcceptedCase{"attached_value_holding_equals_and_dashes", with_files({"-jA=B", "-m-x"}), settings([](Args& a) {
                         // Further inside the word the sign is part of the value, so -jA=B gives
                         // A=B. In -m-x the rest of the word is the value even though it starts
                         // with a dash.
                         a.join_column = "A=B";
                         a.merge_cell = List{"-x"};
                     })},
        AcceptedCase{"dash_values_joined_by_equals",
                     {"-ff=-", "-sf=b.xlsx", "--first-sheet=-Data", "-ss=--x"},
                     settings([](Args& a) {
                         // Joined by the sign, a value may start with dashes without being taken
                         // for another option.
                         a.first_file = "-";
                         a.first_sheet = "-Data";
                         a.second_sheet = "--x";
                     })},

        // Absent differs from empty
        AcceptedCase{"empty_save_as", with_files({"--save-as", ""}), settings([](Args& a) { a.save_as = ""; })},
        AcceptedCase{"empty_join_column_and_merge_cell", with_files({"-j", "", "-m", ""}), settings([](Args& a) {
                         // The merge list holds one empty entry here, which is not the same as an
                         // empty list.
                         a.join_column = "";
                         a.merge_cell = List{""};
                     })},
        AcceptedCase{
            "empty_file_names", {"-ff", "", "-sf", ""}, settings([](Args& a) { a.first_file = a.second_file = ""; })},

        // Words are kept unchanged
        AcceptedCase{"values_keep_blanks_case_and_digits", with_files({"-j", " SKU", "-m", "12", "-fs", "sheet 1 "}),
                     settings([](Args& a) {
                         // Blanks are not trimmed, and 12 stays text because a header is expected
                         // here, not a number.
                         a.first_sheet = "sheet 1 ";
                         a.join_column = " SKU";
                         a.merge_cell = List{"12"};
                     })},

        // Repetition
        AcceptedCase{"merge_list_in_command_line_order", with_files({"-m", "A", "-mB", "--merge-cell", "A"}),
                     settings([](Args& a) {
                         // The merge option adds to its list whichever form it is written in, and
                         // a repeated header is kept.
                         a.merge_cell = List{"A", "B", "A"};
                     })},
        AcceptedCase{"last_occurrence_wins",
                     {"-ff", "old.xlsx", "-sf", "b.xlsx", "--first-file", "a.xlsx", "-j", "A", "-jB",
                      "--max-empty-rows", "1", "--max-empty-rows", "2", "--save-as", "x", "--save-as", "y"},
                     settings([](Args& a) {
                         // Options with a single value are replaced instead, also across forms:
                         // --first-file overrides the earlier -ff, and -jB overrides -j A.
                         a.save_as = "y";
                         a.join_column = "B";
                         a.max_empty_rows = 2;
                     })},
        AcceptedCase{"repeated_flags_stay_on", with_files({"-v", "--verbose", "-v", "--debug", "--debug"}),
                     settings([](Args& a) { a.verbose = a.debug = true; })},

        // Shortened long options
        AcceptedCase{
            "shortened_long_options",
            {"--first-f",     "a.xlsx",   "--second-f",    "b.xlsx", "--first-s", "S1",    "--second-s", "S2",
             "--save",        "out.xlsx", "--jo",          "SKU",    "--me",      "Price", "--verb",     "--dry",
             "--max-empty-r", "1",        "--max-empty-c", "2",      "--al",      "--hi",  "--de"},
            settings([](Args& a) {
                // --first-f and --first-s are the shortest beginnings that tell the two options
                // apart, as are --max-empty-r and --max-empty-c.
                a.first_sheet = "S1";
                a.second_sheet = "S2";
                a.save_as = "out.xlsx";
                a.join_column = "SKU";
                a.merge_cell = List{"Price"};
                a.max_empty_rows = 1;
                a.max_empty_columns = 2;
                a.verbose = a.dry_run = a.allow_override = a.highlight = a.debug = true;
            })},
        AcceptedCase{"shortest_unique_beginnings", with_files({"--sa", "o", "--j", "K", "--v", "--a"}),
                     settings([](Args& a) {
                         // --s would fit --save-as, --second-file and --second-sheet, so --sa is
                         // the least that works; --j, --v and --a each fit a single option.
                         a.save_as = "o";
                         a.join_column = "K";
                         a.verbose = a.allow_override = true;
                     })},
        AcceptedCase{"shortened_with_equals", with_files({"--save=out.xlsx", "--max-empty-c=-3"}),
                     settings([](Args& a) {
                         // The equals sign ends the name, so --save and --max-empty-c are what
                         // gets matched to the long options.
                         a.save_as = "out.xlsx";
                         a.max_empty_columns = -3;
                     })},

        // Whole numbers
        AcceptedCase{"zero_and_negative_limits", with_files({"--max-empty-rows", "0", "--max-empty-columns", "-1"}),
                     settings([](Args& a) {
                         // The parser sets no lower bound: zero and negative limits are passed on
                         // as they are.
                         a.max_empty_rows = 0;
                         a.max_empty_columns = -1;
                     })},
        AcceptedCase{"negative_limit_joined_by_equals", with_files({"--max-empty-columns=-3"}),
                     settings([](Args& a) { a.max_empty_columns = -3; })},
        AcceptedCase{"limit_with_sign_blanks_and_leading_zeros",
                     with_files({"--max-empty-rows", " +7\t", "--max-empty-columns", "007"}),
                     settings([](Args& a) { a.max_empty_rows = a.max_empty_columns = 7; })},
        AcceptedCase{
            "limits_at_the_ends_of_64_bits",
            with_files({"--max-empty-rows", "9223372036854775807", "--max-empty-columns", "-9223372036854775808"}),
            settings([](Args& a) {
                // One step further in either direction would no longer fit the 64-bit settings.
                a.max_empty_rows = int64_max;
                a.max_empty_columns = int64_min;
            })},

        // A negative number after an option is its value, not an option
        AcceptedCase{"negative_numbers_as_values", with_files({"-j", "-1", "-m", "-2.5", "-m", "-.5", "-fs", "-0"}),
                     settings([](Args& a) {
                         // These settings are text, so the words stay as written: -0 keeps its
                         // sign and -.5 gains no leading zero.
                         a.first_sheet = "-0";
                         a.join_column = "-1";
                         a.merge_cell = List{"-2.5", "-.5"};
                     })}),
    [](const testing::TestParamInfo<AcceptedCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace sheetmerge::cli
