// A vector that one kind of walk reuses on each thread, so that walking a small value
// allocates nothing. Internal to the JSON module.
#pragma once

#include <cstddef>
#include <vector>

namespace tarnwick::json::detail {

// `Owner` is a type of the walk's own, so that two walks never share a vector. A walk must
// not start itself again while it runs: the vector is held from construction to destruction.
template <class T, class Owner>
class Scratch {
 public:
  Scratch() : v_(storage()) { v_.clear(); }
  ~Scratch() {
    v_.clear();
    // A walk down a deeply nested value leaves no large block behind.
    if (v_.capacity() > kKeep) std::vector<T>().swap(v_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::vector<T>& get() { return v_; }

 private:
  static constexpr std::size_t kKeep = 256;
  // Per thread, and only ever a cache of capacity: it holds nothing between two uses, so
  // servers in one process share nothing through it.
  static std::vector<T>& storage() {
    thread_local std::vector<T> v;
    return v;
  }
  std::vector<T>& v_;
};

}  // namespace tarnwick::json::detail
