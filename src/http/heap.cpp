#include "http/heap.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace tarnwick::http {

namespace {

// The heap is one per process, so what is known of it is too. Guarded by trimMu: the pool's
// check and a trim asked for by a handler may run at once on two threads.
std::mutex trimMu;
// The arenas' free bytes as a trim left them, or lower when they have been taken since. A
// trim hands the free pages back but the allocator still counts them free; only what is
// freed beyond this mark can be resident again.
std::size_t freeAfterTrim = 0;
std::atomic<bool> tuned{false};

// Free bytes in all of the allocator's arenas (not the blocks it maps one by one, which go
// back to the system as they are freed).
std::size_t arenaFreeBytes() { return ::mallinfo2().fordblks; }

void trimLocked() {
  ::malloc_trim(0);
  freeAfterTrim = arenaFreeBytes();
}

}  // namespace

void tuneProcessMemory() {
  std::lock_guard lock(trimMu);
  // Setting either mark by hand also stops glibc from moving them.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  tuned.store(true, std::memory_order_release);
}

bool processMemoryTuned() { return tuned.load(std::memory_order_acquire); }

void trimHeapIfMuchFree(std::size_t threshold) {
  if (!processMemoryTuned()) return;
  std::lock_guard lock(trimMu);
  std::size_t free = arenaFreeBytes();
  // Free memory taken again lowers the mark, so that the next large free is measured from
  // the heap as it is.
  if (free < freeAfterTrim) freeAfterTrim = free;
  if (free - freeAfterTrim >= threshold) trimLocked();
}

void trimHeap() {
  if (!processMemoryTuned()) return;
  std::lock_guard lock(trimMu);
  trimLocked();
}

}  // namespace tarnwick::http
