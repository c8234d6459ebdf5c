#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sheetmerge::cli {

// The parsed options: one setting per declared option, named after its long form.
struct Args {
    std::string first_file;
    std::string first_sheet = "Sheet1";
    std::string second_file;
    std::string second_sheet = "Sheet1";
    std::optional<std::string> save_as;
    std::optional<std::string> join_column;
    std::optional<std::vector<std::string>> merge_cell;
    bool verbose = false;
    bool dry_run = false;
    std::int64_t max_empty_rows = 10;
    std::int64_t max_empty_columns = 10;
    bool allow_override = false;
    bool highlight = false;
    bool debug = false;
};

struct ParseResult {
    enum class Outcome { run, help, usage_error };
    Outcome outcome = Outcome::run;
    Args args;         // set when outcome is run
    std::string text;  // the help (for standard output) or the usage summary and error line (for the error stream)
};

// The program's name wherever the parser shows one.
inline constexpr const char* program_name = "Selectively merge cells from two excels based on a common column";

// Parses the command-line words after the program's own path.
ParseResult parse_command_line(const std::vector<std::string>& words);

}  // namespace sheetmerge::cli
