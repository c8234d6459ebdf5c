#pragma once

namespace sheetmerge {

// How many threads the process can run at once: the machine's hardware threads
// (std::thread::hardware_concurrency), fewer when the process is pinned to fewer CPUs; at least 1.
unsigned usable_threads();

}  // namespace sheetmerge
