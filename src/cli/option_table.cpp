#include "option_table.h"

#include <array>
#include <cctype>

namespace sheetmerge::cli {

namespace {

constexpr std::array<OptionSpec, 15> options{{
    {"-h", "--help", false, ShowHelp{}, "show this help message and exit"},
    {"-ff", "--first-file", true, &Args::first_file, "First file to merge"},
    {"-fs", "--first-sheet", false, &Args::first_sheet, "Sheet on the first file"},
    {"-sf", "--second-file", true, &Args::second_file, "Second file to merge"},
    {"-ss", "--second-sheet", false, &Args::second_sheet, "Sheet on the second file"},
    {"", "--save-as", false, &Args::save_as, "Save the output to a different file name"},
    {"-j", "--join-column", false, &Args::join_column,
     "Header of the column to use for the merge, must be the same in both files"},
    {"-m", "--merge-cell", false, &Args::merge_cell, "Header of the columns to merge"},
    {"-v", "--verbose", false, &Args::verbose, "Print logs to console"},
    {"", "--dry-run", false, &Args::dry_run, "Do not save"},
    {"", "--max-empty-rows", false, &Args::max_empty_rows,
     "Number of empty rows to encounter before considering file finished"},
    {"", "--max-empty-columns", false, &Args::max_empty_columns,
     "Number of empty columns to encounter before considering file finished"},
    {"", "--allow-override", false, &Args::allow_override,
     "Override cells in the destination file if they are not empty"},
    {"", "--highlight", false, &Args::highlight, "Color cells written by this script"},
    {"", "--debug", false, &Args::debug, "Print ALL logs to console"},
}};

}  // namespace

std::span<const OptionSpec> option_table() { return options; }

bool takes_value(const OptionSpec& option) {
    return !std::holds_alternative<ShowHelp>(option.target) && !std::holds_alternative<bool Args::*>(option.target);
}

std::string display_name(const OptionSpec& option) {
    if (option.short_form.empty()) {
        return std::string(option.long_form);
    }
    return std::string(option.short_form) + "/" + std::string(option.long_form);
}

std::string value_placeholder(const OptionSpec& option) {
    std::string placeholder;
    for (char c : option.long_form.substr(2)) {
        placeholder += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return placeholder;
}

}  // namespace sheetmerge::cli
