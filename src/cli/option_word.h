#pragma once

// Recognises the option that a command-line word names, with any value written in
// the same word.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "option_table.h"

namespace sheetmerge::cli {

struct OptionWord {
    const OptionSpec* option;
    std::optional<std::string> inline_value;  // after "=", or attached to a one-letter option
};

// Why a word names no option; the text is the problem for the error line.
struct NotAnOption {
    std::string problem;
};

// Accepted forms: a short form exactly ("-ff", "-j"), a long form or a beginning of
// it that belongs to one long form alone ("--save"), either followed by "=value";
// and a one-letter short option that takes a value followed directly by it ("-jSKU").
// Short forms are never shortened and one-letter flags are never grouped.
std::variant<OptionWord, NotAnOption> recognize_option(std::string_view word);

// Whether a word after an option that needs a value is that value: it is, unless it
// begins with a dash and is not a negative number in digits ("-1", "-2.5", "-.5").
bool is_value_word(std::string_view word);

}  // namespace sheetmerge::cli
