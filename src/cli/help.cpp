#include "help.h"

#include <string_view>
#include <vector>

#include "option_table.h"
#include "text_wrap.h"

namespace sheetmerge::cli {

namespace {

constexpr std::size_t line_width = 78;
constexpr std::size_t help_column = 24;  // where help texts start
constexpr std::size_t option_indent = 2;
constexpr std::string_view usage_prefix = "usage: ";

std::string with_placeholder(std::string_view form, const OptionSpec& option) {
    return takes_value(option) ? std::string(form) + " " + value_placeholder(option) : std::string(form);
}

std::string usage_piece(const OptionSpec& option) {
    const std::string_view form = option.short_form.empty() ? option.long_form : option.short_form;
    const std::string piece = with_placeholder(form, option);
    return option.required ? piece : "[" + piece + "]";
}

// "-ff, --first-file FIRST_FILE", "--save-as SAVE_AS", "-v, --verbose".
std::string invocation(const OptionSpec& option) {
    const std::string long_part = with_placeholder(option.long_form, option);
    return option.short_form.empty() ? long_part : std::string(option.short_form) + ", " + long_part;
}

// The invocation, then the help text from the help column: on the same line when
// the invocation leaves room for two blanks before it, else on the lines below.
std::string option_entry(const OptionSpec& option) {
    const std::string head = std::string(option_indent, ' ') + invocation(option);
    std::vector<std::string> help_lines = wrap_pieces(split_words(option.help), help_column, line_width);
    std::string entry;
    if (head.size() + 2 <= help_column) {
        help_lines.front().replace(0, head.size(), head);
    } else {
        entry = head + "\n";
    }
    for (const std::string& line : help_lines) {
        entry += line + "\n";
    }
    return entry;
}

}  // namespace

std::string usage_summary() {
    std::vector<std::string> pieces;
    for (const OptionSpec& option : option_table()) {
        pieces.push_back(usage_piece(option));
    }
    std::string summary = std::string(usage_prefix) + program_name + "\n";
    for (const std::string& line : wrap_pieces(pieces, usage_prefix.size(), line_width)) {
        summary += line + "\n";
    }
    return summary;
}

std::string help_text() {
    std::string help = usage_summary() + "\noptions:\n";
    for (const OptionSpec& option : option_table()) {
        help += option_entry(option);
    }
    return help;
}

}  // namespace sheetmerge::cli
