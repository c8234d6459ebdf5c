#pragma once

#include <functional>
#include <string>

namespace sheetmerge {

// Runs `first`, then `second`, with the outcome of that order: when `second_may_start_early` and
// the process has a second core, `second` runs beside `first` on its own thread. Either way a
// failure of `first` is the one thrown, whatever `second` did, and a failure of `second` only when
// `first` succeeded. The two must not share anything they change.
void run_first_then_second(const std::function<void()>& first, const std::function<void()>& second,
                           bool second_may_start_early);

// Whether reading the file at `path` sooner than planned changes nothing: a regular file. Reading
// a pipe or a device may consume its data or never end, so it waits its turn.
bool reads_without_effect(const std::string& path);

}  // namespace sheetmerge
