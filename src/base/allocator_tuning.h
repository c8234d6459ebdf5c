#pragma once

// How the process uses the C library's allocator, for a run that holds a few very large buffers
// beside many small blocks.

namespace sheetmerge {

// Blocks of 1 MiB and more come from the system and go back to it when freed: the workbooks are
// opened on two threads, whose heaps cannot reuse each other's freed buffers. Called once at the
// program's start, before any large block is allocated.
void tune_allocator();

// Hands the pages of freed blocks at the top of the heap and inside it back to the system. The
// merge calls it once the export list and the key index (many small blocks) are freed and before
// the save needs room for the new sheet, so that the peak of the run is not their pages plus it.
void return_freed_memory();

}  // namespace sheetmerge
