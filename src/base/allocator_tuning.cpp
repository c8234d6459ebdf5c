#include "allocator_tuning.h"

#include <cstdlib>  // defines __GLIBC__ under glibc, which the test below needs

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sheetmerge {

// glibc's malloc only; other allocators keep their own ways, which change nothing but memory use.
#if defined(__GLIBC__)
void tune_allocator() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void return_freed_memory() { malloc_trim(0); }
#else
void tune_allocator() {}

void return_freed_memory() {}
#endif

}  // namespace sheetmerge
