/*
 * Fixes the help text character by character and checks which command lines lead to it. The usage
 * block and the option list are spelled out here and joined into the full help, which is compared
 * both with the help function's result and with the text that parsing gives. A change to an
 * option's name, wording or line breaks has to be made here as well.
 */
#include "help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace sheetmerge::cli {
namespace {

// Brackets mark what may be left out, so -ff and -sf stand without them. Continuation lines are
// indented by seven blanks, the width of "usage: ".
const std::string expected_usage =
    "usage: Selectively merge cells from two excels based on a common column\n"
    "       [-h] -ff FIRST_FILE [-fs FIRST_SHEET] -sf SECOND_FILE\n"
    "       [-ss SECOND_SHEET] [--save-as SAVE_AS] [-j JOIN_COLUMN] [-m MERGE_CELL]\n"
    "       [-v] [--dry-run] [--max-empty-rows MAX_EMPTY_ROWS]\n"
    "       [--max-empty-columns MAX_EMPTY_COLUMNS] [--allow-override]\n"
    "       [--highlight] [--debug]\n";

// Help texts start after 24 characters. "  --save-as SAVE_AS" takes 19 and keeps its text on the
// same line; "  -ff, --first-file FIRST_FILE" takes 30, so its text moves to the next.
const std::string expected_options =
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -ff, --first-file FIRST_FILE\n"
    "                        First file to merge\n"
    "  -fs, --first-sheet FIRST_SHEET\n"
    "                        Sheet on the first file\n"
    "  -sf, --second-file SECOND_FILE\n"
    "                        Second file to merge\n"
    "  -ss, --second-sheet SECOND_SHEET\n"
    "                        Sheet on the second file\n"
    "  --save-as SAVE_AS     Save the output to a different file name\n"
    "  -j, --join-column JOIN_COLUMN\n"
    "                        Header of the column to use for the merge, must be the\n"
    "                        same in both files\n"
    "  -m, --merge-cell MERGE_CELL\n"
    "                        Header of the columns to merge\n"
    "  -v, --verbose         Print logs to console\n"
    "  --dry-run             Do not save\n"
    "  --max-empty-rows MAX_EMPTY_ROWS\n"
    "                        Number of empty rows to encounter before considering\n"
    "                        file finished\n"
    "  --max-empty-columns MAX_EMPTY_COLUMNS\n"
    "                        Number of empty columns to encounter before\n"
    "                        considering file finished\n"
    "  --allow-override      Override cells in the destination file if they are not\n"
    "                        empty\n"
    "  --highlight           Color cells written by this script\n"
    "  --debug               Print ALL logs to console\n";

// The blank line belongs to neither part, so the usage summary ends with the line break of its
// last line.
const std::string expected_help = expected_usage + "\n" + expected_options;

TEST(Help, ListsEveryOptionWithItsHelpText) { EXPECT_EQ(help_text(), expected_help); }

TEST(Help, UsageSummaryIsTheHeadOfTheHelp) { EXPECT_EQ(usage_summary(), expected_usage); }

// The parameter is the command line without the program's name. The shortened --he is enough for
// --help, while --h would also fit --highlight.
class HelpRequested : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpRequested, GivesTheHelp) {
    const ParseResult result = parse_command_line(GetParam());
    ASSERT_EQ(result.outcome, ParseResult::Outcome::help) << result.text;
    EXPECT_EQ(result.text, expected_help);
}

// The help wins over missing required options and over anything after it.
INSTANTIATE_TEST_SUITE_P(CommandLines, HelpRequested,
                         testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--he"}, std::vector<std::string>{"--hel"},
                                         std::vector<std::string>{"-ff", "a.xlsx", "-sf", "b.xlsx", "-h"},
                                         std::vector<std::string>{"-v", "-j", "SKU", "--help"},
                                         std::vector<std::string>{"-h", "--bogus", "c.xlsx"},
                                         std::vector<std::string>{"-h", "--max-empty-rows", "ten"},
                                         std::vector<std::string>{"--help", "-ff"}));

}  // namespace
}  // namespace sheetmerge::cli
