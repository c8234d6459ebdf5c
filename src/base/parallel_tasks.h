#pragma once

// Runs tasks 0 .. count-1 on up to `threads` threads, the calling one among them, each task once,
// and returns when all are done. When the system refuses a thread, those running do all the tasks.
// A task must not throw (keep its failure with its result).

#include <cstddef>
#include <functional>

namespace sheetmerge {

void run_tasks(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace sheetmerge
