#include "http/session_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnwick::http {

SessionMemory::~SessionMemory() {
  for (const Mapped& m : mapped_) ::munmap(m.p, m.size);
}

void SessionMemory::releaseFrameBuffer() {
  if (frameBuffer_) ::madvise(frameBuffer_, frameBufferSize_, MADV_DONTNEED);
}

// The mapping that holds `p`, if any.
std::vector<SessionMemory::Mapped>::iterator SessionMemory::findMapped(void* p) {
  return std::find_if(mapped_.begin(), mapped_.end(), [p](const Mapped& m) { return m.p == p; });
}

void* SessionMemory::allocate(std::size_t size) {
  if (size < kMapFrom) return std::malloc(size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Out of mappings (vm.max_map_count): malloc will do, at the cost of resident pages.
  if (p == MAP_FAILED) return std::malloc(size);
  try {
    mapped_.push_back({p, size});
  } catch (...) {
    ::munmap(p, size);
    return nullptr;
  }
  if (watching_ && !frameBuffer_ && size == kFrameBufferBytes) {
    frameBuffer_ = p;
    frameBufferSize_ = size;
  }
  return p;
}

void SessionMemory::release(void* p) {
  if (!p) return;
  auto it = findMapped(p);
  if (it == mapped_.end()) return std::free(p);
  ::munmap(it->p, it->size);
  if (p == frameBuffer_) frameBuffer_ = nullptr;
  *it = mapped_.back();
  mapped_.pop_back();
}

void* SessionMemory::memAlloc(std::size_t size, void* user) { return of(user).allocate(size); }

void SessionMemory::memFree(void* p, void* user) { of(user).release(p); }

void* SessionMemory::memCalloc(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  const std::size_t n = count * size;
  if (n < kMapFrom) return std::calloc(count, size);
  SessionMemory& me = of(user);
  void* p = me.allocate(n);
  // A fresh mapping is zeros already; touching it would make every page resident.
  if (p && me.findMapped(p) == me.mapped_.end()) std::memset(p, 0, n);
  return p;
}

void* SessionMemory::memRealloc(void* p, std::size_t size, void* user) {
  SessionMemory& me = of(user);
  if (!p) return me.allocate(size);
  auto it = me.findMapped(p);
  if (it == me.mapped_.end() && size < kMapFrom) return std::realloc(p, size);
  // Between malloc and a mapping, or between mappings: the old size is needed for the copy,
  // and malloc does not tell it, so a malloc block grows into a mapping by malloc_usable_size.
  const std::size_t old = it == me.mapped_.end() ? ::malloc_usable_size(p) : it->size;
  void* q = me.allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(size, old));
  me.release(p);
  return q;
}

}  // namespace tarnwick::http
