#include "thread_count.h"

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace sheetmerge {
namespace {

// How many CPUs the process may run on (taskset, a container's CPU set; on Windows its affinity
// mask, as `start /affinity` sets it); 0 when the system does not say.
unsigned allowed_cpus() {
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) return 0;
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
}

}  // namespace

unsigned usable_threads() {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency counts every online CPU, also those the process may not run on: more
    // threads than that only take turns on the same cores.
    if (const unsigned allowed = allowed_cpus(); allowed > 0) threads = std::min(threads, allowed);
    return threads;
}

}  // namespace sheetmerge
