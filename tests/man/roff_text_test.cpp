#include "roff_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sheetmerge::man {
namespace {

struct RoffCase {
    std::string name;
    std::string text;
    std::string expected;
};

void PrintTo(const RoffCase& c, std::ostream* out) { *out << c.name; }

class RoffText : public testing::TestWithParam<RoffCase> {};

TEST_P(RoffText, PrintsAsWritten) { EXPECT_EQ(roff_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RoffText,
    testing::Values(RoffCase{"plain_text_unchanged", "Do not save", "Do not save"},
                    RoffCase{"empty", "", ""},
                    RoffCase{"backslash_escaped", R"(C:\books\a.xlsx)", R"(C:\ebooks\ea.xlsx)"},
                    RoffCase{"font_escape_disarmed", R"(\fBbold)", R"(\efBbold)"},
                    RoffCase{"leading_dot_guarded", ".xls files", R"(\&.xls files)"},
                    RoffCase{"leading_apostrophe_guarded", "'quoted'", R"(\&'quoted')"},
                    RoffCase{"inner_dot_and_apostrophe_unchanged", "file.xlsx isn't", "file.xlsx isn't"},
                    RoffCase{"dot_after_line_break_guarded", "one\n.two\n'three", "one\n\\&.two\n\\&'three"},
                    RoffCase{"dashes_left_as_hyphens", "date-times", "date-times"}),
    [](const testing::TestParamInfo<RoffCase>& param_info) { return param_info.param.name; });

class RoffOption : public testing::TestWithParam<RoffCase> {};

TEST_P(RoffOption, DashesAreMinusSigns) { EXPECT_EQ(roff_option(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, RoffOption,
                         testing::Values(RoffCase{"short", "-j", R"(\-j)"},
                                         RoffCase{"two_letters", "-ff", R"(\-ff)"},
                                         RoffCase{"long", "--first-file", R"(\-\-first\-file)"},
                                         RoffCase{"backslash_still_escaped", R"(-a\b)", R"(\-a\eb)"}),
                         [](const testing::TestParamInfo<RoffCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace sheetmerge::man
