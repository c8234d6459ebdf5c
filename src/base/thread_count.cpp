#include "thread_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace sheetmerge {

unsigned usable_threads() {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency counts every online CPU, also those the process may not run on (taskset,
    // a container's CPU set): more threads than that only take turns on the same cores.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        threads = std::min(threads, static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed))));
    return threads;
}

}  // namespace sheetmerge
