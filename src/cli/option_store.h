#pragma once

// Stores what one occurrence of an option gives into the parsed options.

#include <optional>
#include <string>

#include "option_table.h"

namespace sheetmerge::cli {

// Stores the value of an option that takes one: a text replaces the earlier one,
// a collecting option appends, a whole-number option converts it first.
// Gives the problem for the error line when the value cannot be used.
std::optional<std::string> store_value(Args& args, const OptionSpec& option, const std::string& value);

// Turns a flag on; a flag given again stays on.
void set_flag(Args& args, const OptionSpec& option);

}  // namespace sheetmerge::cli
