/*
 * Feeds parse_command_line word lists that it must reject and compares the complete error text,
 * not just the outcome. Each row of the table gives a test name, the words and the part of the
 * message that differs; one parameterised test puts the usage summary and the program name in
 * front of it. Rows built with with_files already hold both required options, so their message has
 * to come from the extra words. Several rows leave the file options out, to pin which of two
 * problems is reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help.h"
#include "options.h"

namespace sheetmerge::cli {
namespace {

struct RejectedCase {
    // Becomes the last part of the gtest test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    std::string name;
    // The words after the program name, already split: "5 6" is a single word. A word starting
    // with a dash is not taken as the value of the option before it unless it looks like a plain
    // negative number. So "-2.5" after --max-empty-rows gets as far as the number check and fails
    // there, while "-1e3" in the same place gives "expected one value". A value joined with "=",
    // as in "--max-empty-columns=- 5", is always taken as the value.
    std::vector<std::string> words;
    // Known options appear under their full spellings, however they were typed: "--high=yes" is
    // reported as --highlight and "-v=1" as -v/--verbose. An ambiguous beginning is shown as typed
    // but without its value, so "--max-empty=5" gives --max-empty; an unrecognized word is quoted
    // whole, as in '--=x'.
    std::string problem;  // the text after "<program name>: error: "
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// RejectedCase. Failures then show the row's name instead of a dump of the whole object.
void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

class ParseRejected : public testing::TestWithParam<RejectedCase> {};

TEST_P(ParseRejected, GivesTheUsageSummaryAndTheProblem) {
    const ParseResult result = parse_command_line(GetParam().words);
    // Stops at any other outcome, because comparing the text would then only add a second failure
    // that hides the real one.
    ASSERT_EQ(result.outcome, ParseResult::Outcome::usage_error);
    // For the word "-x" the text must be the usage summary, then the program name, then ": error:
    // unrecognized argument: '-x'" and one line break. Nothing is put between the summary and the
    // program name, so a line break there has to come from usage_summary() itself.
    EXPECT_EQ(result.text, usage_summary() + std::string(program_name) + ": error: " + GetParam().problem + "\n");
}

using Words = std::vector<std::string>;

Words with_files(Words words) {
    // Goes in front so that the words under test stay last. {"--save-as"} becomes -ff a.xlsx -sf
    // b.xlsx --save-as, where --save-as really has no word after it; with the files appended, -ff
    // would follow and the row would test a dash word instead.
    words.insert(words.begin(), {"-ff", "a.xlsx", "-sf", "b.xlsx"});
    return words;
}

// Expected when neither file option is given; the first file is named before the second. With only
// one missing, the sentence keeps its plural wording and lists just that option.
const std::string both_required = "the following arguments are required: -ff/--first-file, -sf/--second-file";

// Problems are reported in word order and the first one wins: {"--bogus", "--first"} reports
// --bogus, not the ambiguous --first. Missing file options come last, so "-j" alone complains
// about its value. A long option may be shortened while just one option matches: "--high" is
// enough for --highlight, but "--h" also fits --help. The candidates in an ambiguity message are
// not sorted by letter: --dry-run comes before --debug.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseRejected,
    testing::Values(
        // Required options
        RejectedCase{"no_words", {}, both_required}, RejectedCase{"only_flags", {"-v", "--dry-run"}, both_required},
        RejectedCase{
            "second_file_missing", {"-ff", "a.xlsx"}, "the following arguments are required: -sf/--second-file"},
        RejectedCase{"first_file_missing",
                     {"--second-file", "b.xlsx", "-j", "SKU"},
                     "the following arguments are required: -ff/--first-file"},

        // A value that is missing
        RejectedCase{
            "value_option_as_last_word", {"-sf", "b.xlsx", "-ff"}, "argument -ff/--first-file: expected one value"},
        RejectedCase{"long_value_option_as_last_word", with_files({"--save-as"}),
                     "argument --save-as: expected one value"},
        RejectedCase{"dash_word_after_value_option", with_files({"--first-sheet", "-Data"}),
                     "argument -fs/--first-sheet: expected one value"},
        RejectedCase{"option_after_value_option", with_files({"-j", "-v"}),
                     "argument -j/--join-column: expected one value"},
        RejectedCase{"long_option_after_merge_cell", with_files({"-m", "--debug"}),
                     "argument -m/--merge-cell: expected one value"},
        RejectedCase{"help_after_value_option", with_files({"-j", "-h"}),
                     "argument -j/--join-column: expected one value"},
        RejectedCase{"lone_dash_after_value_option", with_files({"-ss", "-"}),
                     "argument -ss/--second-sheet: expected one value"},
        RejectedCase{"double_dash_after_value_option", with_files({"-ss", "--"}),
                     "argument -ss/--second-sheet: expected one value"},
        RejectedCase{"number_in_other_notation_after_value_option", with_files({"--max-empty-rows", "-1e3"}),
                     "argument --max-empty-rows: expected one value"},
        RejectedCase{
            "missing_value_reported_before_missing_files", {"-j"}, "argument -j/--join-column: expected one value"},

        // Whole numbers
        RejectedCase{"fraction", with_files({"--max-empty-rows", "1.5"}),
                     "argument --max-empty-rows: invalid whole number: '1.5'"},
        RejectedCase{"negative_fraction", with_files({"--max-empty-rows", "-2.5"}),
                     "argument --max-empty-rows: invalid whole number: '-2.5'"},
        RejectedCase{"word", with_files({"--max-empty-rows", "ten"}),
                     "argument --max-empty-rows: invalid whole number: 'ten'"},
        RejectedCase{"empty_number", with_files({"--max-empty-rows", ""}),
                     "argument --max-empty-rows: invalid whole number: ''"},
        RejectedCase{"only_blanks", with_files({"--max-empty-rows", "  "}),
                     "argument --max-empty-rows: invalid whole number: '  '"},
        RejectedCase{"hexadecimal", with_files({"--max-empty-rows", "0x10"}),
                     "argument --max-empty-rows: invalid whole number: '0x10'"},
        RejectedCase{"exponent", with_files({"--max-empty-columns", "1e3"}),
                     "argument --max-empty-columns: invalid whole number: '1e3'"},
        RejectedCase{"digit_separator", with_files({"--max-empty-columns", "1_000"}),
                     "argument --max-empty-columns: invalid whole number: '1_000'"},
        RejectedCase{"two_signs", with_files({"--max-empty-columns", "+-5"}),
                     "argument --max-empty-columns: invalid whole number: '+-5'"},
        RejectedCase{"blank_after_sign", with_files({"--max-empty-columns=- 5"}),
                     "argument --max-empty-columns: invalid whole number: '- 5'"},
        RejectedCase{"two_numbers", with_files({"--max-empty-columns", "5 6"}),
                     "argument --max-empty-columns: invalid whole number: '5 6'"},
        RejectedCase{"letters_joined_by_equals", with_files({"--max-empty-columns=abc"}),
                     "argument --max-empty-columns: invalid whole number: 'abc'"},
        RejectedCase{"above_64_bits", with_files({"--max-empty-rows", "9223372036854775808"}),
                     "argument --max-empty-rows: whole number out of range: '9223372036854775808'"},
        RejectedCase{"below_64_bits", with_files({"--max-empty-columns=-9223372036854775809"}),
                     "argument --max-empty-columns: whole number out of range: '-9223372036854775809'"},
        RejectedCase{"bad_number_reported_before_missing_files",
                     {"--max-empty-rows", "x"},
                     "argument --max-empty-rows: invalid whole number: 'x'"},

        // Shared beginnings of long options
        RejectedCase{"first", with_files({"--first", "x"}),
                     "ambiguous option: --first could match --first-file, --first-sheet"},
        RejectedCase{"second", with_files({"--second", "x"}),
                     "ambiguous option: --second could match --second-file, --second-sheet"},
        RejectedCase{"max", with_files({"--max", "5"}),
                     "ambiguous option: --max could match --max-empty-rows, --max-empty-columns"},
        RejectedCase{"max_with_equals", with_files({"--max-empty=5"}),
                     "ambiguous option: --max-empty could match --max-empty-rows, --max-empty-columns"},
        RejectedCase{"d", with_files({"--d"}), "ambiguous option: --d could match --dry-run, --debug"},
        RejectedCase{"h", with_files({"--h"}), "ambiguous option: --h could match --help, --highlight"},
        RejectedCase{"s", with_files({"--s", "x"}),
                     "ambiguous option: --s could match --second-file, --second-sheet, --save-as"},
        RejectedCase{"m", with_files({"--m", "x"}),
                     "ambiguous option: --m could match --merge-cell, --max-empty-rows, --max-empty-columns"},
        RejectedCase{"shared_beginning_without_files",
                     {"--first", "a.xlsx"},
                     "ambiguous option: --first could match --first-file, --first-sheet"},

        // Words that are no option
        RejectedCase{"file_name_without_option", with_files({"c.xlsx"}), "unrecognized argument: 'c.xlsx'"},
        RejectedCase{
            "file_name_first", {"c.xlsx", "-ff", "a.xlsx", "-sf", "b.xlsx"}, "unrecognized argument: 'c.xlsx'"},
        RejectedCase{"extra_word_after_value", with_files({"-j", "SKU", "Price"}), "unrecognized argument: 'Price'"},
        RejectedCase{"empty_word_without_option", with_files({""}), "unrecognized argument: ''"},
        RejectedCase{"f_is_neither_ff_nor_fs", {"-f", "a.xlsx", "-sf", "b.xlsx"}, "unrecognized argument: '-f'"},
        RejectedCase{"value_attached_to_two_letter_option",
                     {"-ffa.xlsx", "-sf", "b.xlsx"},
                     "unrecognized argument: '-ffa.xlsx'"},
        RejectedCase{"value_attached_to_fs", with_files({"-fsData"}), "unrecognized argument: '-fsData'"},
        RejectedCase{"one_letter_flags_are_not_grouped", with_files({"-vh"}), "unrecognized argument: '-vh'"},
        RejectedCase{"unknown_short_option", with_files({"-x"}), "unrecognized argument: '-x'"},
        RejectedCase{"unknown_long_option", with_files({"--bogus"}), "unrecognized argument: '--bogus'"},
        RejectedCase{"longer_than_the_option", with_files({"--debugs"}), "unrecognized argument: '--debugs'"},
        RejectedCase{"long_option_behind_one_dash",
                     {"-first-file", "a.xlsx", "-sf", "b.xlsx"},
                     "unrecognized argument: '-first-file'"},
        RejectedCase{"three_dashes", with_files({"---debug"}), "unrecognized argument: '---debug'"},
        RejectedCase{"lone_dash", with_files({"-"}), "unrecognized argument: '-'"},
        RejectedCase{"lone_double_dash", with_files({"--"}), "unrecognized argument: '--'"},
        RejectedCase{"double_dash_with_equals", with_files({"--=x"}), "unrecognized argument: '--=x'"},
        RejectedCase{"negative_number_without_option", with_files({"-5"}), "unrecognized argument: '-5'"},
        RejectedCase{"first_problem_is_reported", {"--bogus", "--first"}, "unrecognized argument: '--bogus'"},

        // Flags given a value
        RejectedCase{"flag_with_value", with_files({"--dry-run=x"}), "argument --dry-run: takes no value, got 'x'"},
        RejectedCase{"flag_with_empty_value", with_files({"--dry-run="}), "argument --dry-run: takes no value, got ''"},
        RejectedCase{"short_flag_with_value", with_files({"-v=1"}), "argument -v/--verbose: takes no value, got '1'"},
        RejectedCase{"shortened_flag_with_value", with_files({"--high=yes"}),
                     "argument --highlight: takes no value, got 'yes'"},
        RejectedCase{"help_with_value", {"--help=x"}, "argument -h/--help: takes no value, got 'x'"}),
    [](const testing::TestParamInfo<RejectedCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace sheetmerge::cli
