// The memory of one nghttp2 session, given to nghttp2 as its allocator. Internal to the HTTP
// layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace tarnwick::http {

// nghttp2's outbound frame buffer, a little over 16 KiB, is made with the session and kept for
// its life, and frames are written into it from its start: an idle connection needs none of
// its bytes. So a block that large gets a mapping of its own, whose pages are resident only
// once a frame has touched them and which goes back to the system whole when freed; and
// releaseFrameBuffer() drops the frame buffer's pages while the connection is idle (they read
// as zeros when next touched, and nghttp2 writes before it reads). Smaller blocks come from
// malloc.
//
// Owned by the session object; must outlive the nghttp2 session made with mem(), which frees
// into it as it goes. Used on the session's thread only. An allocation that fails returns
// nullptr to nghttp2 and leaves what is already allocated as it was; when the process is out
// of mappings, large blocks come from malloc instead.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  // Unmaps whatever is still mapped.
  ~SessionMemory();

  // The allocator to hand to nghttp2; it points at this object.
  nghttp2_mem* mem() { return &mem_; }

  // Between the two, the one block of the frame buffer's size that nghttp2 makes is taken to
  // be the frame buffer: nghttp2_session_server_new3 makes no other block that large.
  void watchFrameBuffer(bool on) { watching_ = on; }

  // Gives the frame buffer's pages back to the system. Only while nghttp2 is not inside
  // nghttp2_session_mem_send and has no frame under way (it returned 0).
  void releaseFrameBuffer();

 private:
  static constexpr std::size_t kMapFrom = 8192;
  // The frame buffer's size: a frame header, a byte of padding length, the largest payload.
  static constexpr std::size_t kFrameBufferBytes = 9 + 1 + 16384;

  struct Mapped {
    void* p;
    std::size_t size;
  };

  static SessionMemory& of(void* user) { return *static_cast<SessionMemory*>(user); }
  std::vector<Mapped>::iterator findMapped(void* p);
  void* allocate(std::size_t size);
  void release(void* p);

  static void* memAlloc(std::size_t size, void* user);
  static void memFree(void* p, void* user);
  static void* memCalloc(std::size_t count, std::size_t size, void* user);
  static void* memRealloc(void* p, std::size_t size, void* user);

  nghttp2_mem mem_{this, memAlloc, memFree, memCalloc, memRealloc};
  std::vector<Mapped> mapped_;
  void* frameBuffer_ = nullptr;
  std::size_t frameBufferSize_ = 0;
  bool watching_ = false;
};

}  // namespace tarnwick::http
