#include "options_list.h"

#include <gtest/gtest.h>

#include <string>

namespace sheetmerge::man {
namespace {

// The entry of the list whose forms line holds the given roff form, from its ".TP" to the next.
std::string entry_of(const std::string& roff_form) {
    const std::string list = options_list();
    const auto forms = list.find(roff_form + "\\fR");
    if (forms == std::string::npos) {
        return "";
    }
    const auto start = list.rfind(".TP\n", forms);
    const auto end = list.find(".TP\n", forms);
    return list.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct EntryCase {
    std::string name;
    std::string roff_form;
    std::string expected;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class OptionsListEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(OptionsListEntry, ShowsFormsHelpAndWhatTheKindImplies) {
    EXPECT_EQ(entry_of(GetParam().roff_form), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsListEntry,
    testing::Values(
        EntryCase{"help_first_without_value", R"(\fB\-h\fR, \fB\-\-help)",
                  ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow this help message and exit.\n"},
        EntryCase{"required_value", R"(\fB\-\-first\-file)",
                  ".TP\n\\fB\\-ff\\fR, \\fB\\-\\-first\\-file\\fR \\fIFIRST_FILE\\fR\nFirst file to merge.\nRequired.\n"},
        EntryCase{"text_default", R"(\fB\-\-second\-sheet)",
                  ".TP\n\\fB\\-ss\\fR, \\fB\\-\\-second\\-sheet\\fR \\fISECOND_SHEET\\fR\nSheet on the second file.\n"
                  "Default: \\fBSheet1\\fR.\n"},
        EntryCase{"number_default", R"(\fB\-\-max\-empty\-rows)",
                  ".TP\n\\fB\\-\\-max\\-empty\\-rows\\fR \\fIMAX_EMPTY_ROWS\\fR\n"
                  "Number of empty rows to encounter before considering file finished.\nDefault: \\fB10\\fR.\n"},
        EntryCase{"absent_default_says_nothing", R"(\fB\-\-save\-as)",
                  ".TP\n\\fB\\-\\-save\\-as\\fR \\fISAVE_AS\\fR\nSave the output to a different file name.\n"},
        EntryCase{"one_letter_value_attached", R"(\fB\-\-join\-column)",
                  ".TP\n\\fB\\-j\\fR, \\fB\\-\\-join\\-column\\fR \\fIJOIN_COLUMN\\fR\n"
                  "Header of the column to use for the merge, must be the same in both files.\n"
                  "The value may also be attached: \\fB\\-j\\fR\\fIJOIN_COLUMN\\fR.\n"},
        EntryCase{"repeatable_and_attached", R"(\fB\-\-merge\-cell)",
                  ".TP\n\\fB\\-m\\fR, \\fB\\-\\-merge\\-cell\\fR \\fIMERGE_CELL\\fR\nHeader of the columns to merge.\n"
                  "May be given more than once: each occurrence adds its value to the list, in order.\n"
                  "The value may also be attached: \\fB\\-m\\fR\\fIMERGE_CELL\\fR.\n"},
        EntryCase{"one_letter_flag_takes_nothing_attached", R"(\fB\-\-verbose)",
                  ".TP\n\\fB\\-v\\fR, \\fB\\-\\-verbose\\fR\nPrint logs to console.\n"},
        EntryCase{"last_entry_ends_the_list", R"(\fB\-\-debug)",
                  ".TP\n\\fB\\-\\-debug\\fR\nPrint ALL logs to console.\n"}),
    [](const testing::TestParamInfo<EntryCase>& param_info) { return param_info.param.name; });

TEST(OptionsList, StartsWithAnEntry) { EXPECT_TRUE(options_list().starts_with(".TP\n")); }

}  // namespace
}  // namespace sheetmerge::man
