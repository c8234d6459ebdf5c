#pragma once

// The help and the usage summary, laid out from the option table.

#include <string>

namespace sheetmerge::cli {

// "usage: " and the program's name, then every option on wrapped lines;
// required options are shown bare, the others in brackets.
std::string usage_summary();

// The usage summary, a blank line, then each option with its help text.
std::string help_text();

}  // namespace sheetmerge::cli
