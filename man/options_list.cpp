#include "options_list.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "option_table.h"
#include "roff_text.h"

namespace sheetmerge::man {

namespace {

using cli::OptionSpec;

std::string bold(std::string_view form) { return "\\fB" + roff_option(form) + "\\fR"; }

std::string placeholder(const OptionSpec& option) {
    return "\\fI" + roff_text(cli::value_placeholder(option)) + "\\fR";
}

// "\fB\-ff\fR, \fB\-\-first\-file\fR \fIFIRST_FILE\fR", as --help shows the forms.
std::string forms_line(const OptionSpec& option) {
    std::string line = option.short_form.empty() ? "" : bold(option.short_form) + ", ";
    line += bold(option.long_form);
    if (cli::takes_value(option)) {
        line += " " + placeholder(option);
    }
    return line;
}

// The default a setting has when its option is not given, or nothing when the
// default says nothing to a reader (off, absent, empty).
std::string default_value(const OptionSpec& option) {
    const cli::Args defaults;
    return std::visit(
        [&defaults](const auto& target) -> std::string {
            using Target = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<Target, std::string cli::Args::*>) {
                return defaults.*target;
            } else if constexpr (std::is_same_v<Target, std::int64_t cli::Args::*>) {
                return std::to_string(defaults.*target);
            } else {
                return "";
            }
        },
        option.target);
}

bool collects_values(const OptionSpec& option) {
    return std::holds_alternative<std::optional<std::vector<std::string>> cli::Args::*>(option.target);
}

// The parser takes the value of a one-letter option attached directly ("-jSKU").
bool takes_attached_value(const OptionSpec& option) {
    return option.short_form.size() == 2 && cli::takes_value(option);
}

// What the option's kind implies, one sentence to a line, or nothing.
std::string notes(const OptionSpec& option) {
    std::string text;
    if (option.required) {
        text += "Required.\n";
    }
    if (const std::string value = default_value(option); !value.empty()) {
        text += "Default: \\fB" + roff_text(value) + "\\fR.\n";
    }
    if (collects_values(option)) {
        text += "May be given more than once: each occurrence adds its value to the list, in order.\n";
    }
    if (takes_attached_value(option)) {
        text += "The value may also be attached: " + bold(option.short_form) + placeholder(option) + ".\n";
    }
    return text;
}

std::string entry(const OptionSpec& option) {
    return ".TP\n" + forms_line(option) + "\n" + roff_text(option.help) + ".\n" + notes(option);
}

}  // namespace

std::string options_list() {
    std::string list;
    for (const OptionSpec& option : cli::option_table()) {
        list += entry(option);
    }
    return list;
}

}  // namespace sheetmerge::man
