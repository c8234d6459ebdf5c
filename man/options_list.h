#pragma once

// The manual page's list of options, laid out in roff from the option table that
// also drives the parser and --help, so the page and the program cannot disagree.

#include <string>

namespace sheetmerge::man {

// One ".TP" entry per option, in the table's order: its forms and value placeholder,
// its help text, and what its kind implies (required, default, repeatable, an
// attached value).
std::string options_list();

}  // namespace sheetmerge::man
