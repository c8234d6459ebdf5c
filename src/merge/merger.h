#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sheetmerge {

// One whole merge: opens both workbooks, locates the columns, moves the values from file2's sheet
// into file1's, and writes the result to save_as (or file1) unless dry_run. Runs that write one
// file take turns, each reading what the one before saved. Throws Error on failure.
void merge(const std::string& file1, const std::string& file2, const std::string& sheet1, const std::string& sheet2,
           const std::optional<std::string>& join_column, const std::optional<std::vector<std::string>>& merge_cells,
           std::int64_t max_empty_rows = 10, std::int64_t max_empty_columns = 10,
           const std::optional<std::string>& save_as = std::nullopt, bool verbose = false, bool dry_run = false,
           bool override = false, bool highlight = false, bool debug = false);

/// Used by tests: called in a run that saves, once its save line is out and before the save takes
/// its target (the lock of a --save-as target, the checks, the write); empty in the tool.
std::function<void()>& before_save_hook();

}  // namespace sheetmerge
