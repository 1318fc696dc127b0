// Handing freed heap memory back to the system. glibc keeps what a burst of large requests
// freed in its arenas, resident, until something asks for it back: without a trim the process
// would stay at its peak size long after the burst. Every function may be called from any
// thread; a failure to read the process's own figures leaves the heap as it was.
//
// The heap is the process's, so whether it is tuned and trimmed is the decision of whoever
// owns the process: the binary's main() calls tuneProcessMemory(); a host that embeds the
// library does so only by asking (tarnwick::Options::tuneProcessMemory). Nothing in the HTTP
// layer calls it by itself, and until it is called the trims below do nothing.
#pragma once

#include <cstddef>

namespace tarnwick::http {

// Sets the allocator's policy for the life of the process: a block of 1 MiB or more gets a
// mapping of its own, handed back to the system the moment it is freed, and an arena gives
// back the free memory at its top once that passes 2 MiB. glibc's defaults instead raise
// both marks as large blocks come and go (to 32 and 64 MiB), and malloc_trim never touches
// the top of a thread's arena: every pool thread that once read a large body kept it
// resident. From then on the pools started trim the heap once a second when much is free
// (trimHeapIfMuchFree), and trimHeap() trims. Lasts for the life of the process; calling it
// again changes nothing. Call before the servers that should trim start.
void tuneProcessMemory();

// True once tuneProcessMemory() has been called.
bool processMemoryTuned();

// How much newly freed memory the arenas may hold before the heap is trimmed. Well below
// the 64 MiB that a burst may leave behind it, so that what stays untrimmed is small beside
// it; far above what a busy pool frees and takes again within a
// second, so that steady traffic never pays for a trim.
inline constexpr std::size_t kTrimThreshold = std::size_t{32} << 20;

// Meant to be called about once a second by the pool. Does nothing until tuneProcessMemory(). Trims
// the heap when the allocator's arenas hold `threshold` more free bytes than the last trim left
// them with: memory a trim already handed back is not trimmed again every second for nothing. Cheap
// when nothing is to be trimmed: one look at the allocator's figures, which walks its lists of free
// blocks.
void trimHeapIfMuchFree(std::size_t threshold = kTrimThreshold);

// Trims the heap now, whatever is free: for a caller that has just freed a great deal at
// once, such as clearing the store. Does nothing until tuneProcessMemory(). Takes as long as
// walking the heap does (milliseconds for a large one), on the calling thread.
void trimHeap();

}  // namespace tarnwick::http
