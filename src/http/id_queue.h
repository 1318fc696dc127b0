// A first-in first-out queue of HTTP/2 stream ids that holds no memory while it has never been
// used. Internal to the HTTP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::http {

// A vector read from a moving head, emptied whenever it has been read to its end: unlike
// std::deque, which takes a block as it is made, it holds nothing on a connection that has
// never queued a request. Not thread-safe: one owner thread. push_back may throw
// std::bad_alloc, leaving the queue as it was; front() and pop_front() only when not empty.
class IdQueue {
 public:
  bool empty() const { return head_ == ids_.size(); }
  int32_t front() const { return ids_[head_]; }
  void push_back(int32_t id) { ids_.push_back(id); }
  void pop_front() {
    if (++head_ == ids_.size()) clear();
  }
  // Drops every id, keeping the storage.
  void clear() {
    ids_.clear();
    head_ = 0;
  }
  // Gives the storage back once empty; does nothing otherwise.
  void release() {
    if (empty()) std::vector<int32_t>().swap(ids_), head_ = 0;
  }

 private:
  std::vector<int32_t> ids_;
  std::size_t head_ = 0;
};

}  // namespace tarnwick::http
