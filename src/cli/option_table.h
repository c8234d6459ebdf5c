#pragma once

// The one declaration of the command-line options. The parser, the help and the
// usage summary are all driven by this table, so an option is described once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"

namespace sheetmerge::cli {

// The built-in help option: it stores nothing, it asks for the help.
struct ShowHelp {};

// Where an option stores what it is given. The kind of setting also fixes how the
// option is written: a bool is a flag, an optional vector collects one value per
// occurrence, every other kind takes exactly one value.
using OptionTarget = std::variant<ShowHelp, bool Args::*, std::string Args::*, std::optional<std::string> Args::*,
                                  std::optional<std::vector<std::string>> Args::*, std::int64_t Args::*>;

struct OptionSpec {
    std::string_view short_form;  // "-ff", "-j"; empty when the option has only a long form
    std::string_view long_form;   // "--first-file"
    bool required;
    OptionTarget target;
    std::string_view help;
};

// The help option first, then the program's options in the order the help lists them.
std::span<const OptionSpec> option_table();

bool takes_value(const OptionSpec& option);

// "-ff/--first-file", or "--save-as" for an option without a short form; used in error lines.
std::string display_name(const OptionSpec& option);

// The placeholder shown for the option's value: "--first-file" gives "FIRST_FILE".
std::string value_placeholder(const OptionSpec& option);

}  // namespace sheetmerge::cli
