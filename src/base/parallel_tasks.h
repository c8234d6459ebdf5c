#pragma once

// Running work side by side: many tasks of one kind on a number of threads, or two different
// pieces of work with the outcome of running them one after the other.

#include <cstddef>
#include <functional>

namespace sheetmerge {

// Runs tasks 0 .. count-1 on up to `threads` threads, the calling one among them, each task once,
// and returns when all are done. When the system refuses a thread, those running do all the tasks.
// A task must not throw (keep its failure with its result).
void run_tasks(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

// Runs `first`, then `second`, with the outcome of that order: when `second_may_start_early` and
// the process has a second core, `second` runs beside `first` on its own thread. Either way a
// failure of `first` is the one thrown, whatever `second` did, and a failure of `second` only when
// `first` succeeded. The two must not share anything they change.
void run_first_then_second(const std::function<void()>& first, const std::function<void()>& second,
                           bool second_may_start_early);

}  // namespace sheetmerge
