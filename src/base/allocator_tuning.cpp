#include "allocator_tuning.h"

#include <malloc.h>

namespace sheetmerge {

void tune_allocator() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void return_freed_memory() { malloc_trim(0); }

}  // namespace sheetmerge
