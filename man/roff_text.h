#pragma once

// Text set into a roff (man page) source, so that roff prints it as written.

#include <string>
#include <string_view>

namespace sheetmerge::man {

// The text with every backslash written as roff's escape for it, and a zero-width
// guard before a "." or "'" that starts a line (roff would read a request there).
std::string roff_text(std::string_view text);

// A command-line form such as "--first-file": as roff_text, and each dash written
// as roff's minus sign, so that it prints as the character a user types.
std::string roff_option(std::string_view form);

}  // namespace sheetmerge::man
