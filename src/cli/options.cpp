// The command-line parser. No packaged C++ parser handles two-letter options
// behind one dash ("-ff") together with unique shortening of long options, so
// this is a small one of our own, driven by the option table.
//
// Words are read left to right; the first problem met ends the parse, and so does
// the help option. The required options are checked once all words are read, so
// the help is shown even when they are missing.

#include "options.h"

#include <cstddef>

#include "help.h"
#include "option_store.h"
#include "option_table.h"
#include "option_word.h"

namespace sheetmerge::cli {

namespace {

ParseResult usage_error(const std::string& problem) {
    ParseResult result;
    result.outcome = ParseResult::Outcome::usage_error;
    result.text = usage_summary() + program_name + ": error: " + problem + "\n";
    return result;
}

ParseResult help_request() {
    ParseResult result;
    result.outcome = ParseResult::Outcome::help;
    result.text = help_text();
    return result;
}

// "the following arguments are required: -ff/--first-file, -sf/--second-file",
// or nothing when every required option was given.
std::optional<std::string> missing_required(const std::vector<bool>& given) {
    std::string names;
    const auto options = option_table();
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].required && !given[i]) {
            names += (names.empty() ? "" : ", ") + display_name(options[i]);
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    return "the following arguments are required: " + names;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& words) {
    ParseResult result;
    const auto options = option_table();
    std::vector<bool> given(options.size(), false);

    for (std::size_t i = 0; i < words.size(); ++i) {
        auto recognized = recognize_option(words[i]);
        if (const auto* not_option = std::get_if<NotAnOption>(&recognized)) {
            return usage_error(not_option->problem);
        }
        auto& [option, value] = std::get<OptionWord>(recognized);
        given[static_cast<std::size_t>(option - options.data())] = true;

        if (!takes_value(*option)) {
            if (value) {
                return usage_error("argument " + display_name(*option) + ": takes no value, got '" + *value + "'");
            }
            if (std::holds_alternative<ShowHelp>(option->target)) {
                return help_request();
            }
            set_flag(result.args, *option);
            continue;
        }

        if (!value) {
            if (i + 1 == words.size() || !is_value_word(words[i + 1])) {
                return usage_error("argument " + display_name(*option) + ": expected one value");
            }
            value = words[++i];
        }
        if (auto problem = store_value(result.args, *option, *value)) {
            return usage_error(*problem);
        }
    }

    if (auto problem = missing_required(given)) {
        return usage_error(*problem);
    }
    return result;
}

}  // namespace sheetmerge::cli
