// What every connection of the HTTP layer carries, whichever protocol it speaks: its place in
// the connection counts, and its peer's address as logs write it. Internal to the HTTP layer.
// The request path the sessions share is in request_path.h.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace http {

// Counts the connections alive in the process, for giving memory back once many have closed,
// and those of the pool thread each was made on, for spreading new ones (Engine).
class ConnectionCount {
 public:
  ConnectionCount() : thread_(threadCount_) {
    live_.fetch_add(1, std::memory_order_relaxed);
    if (thread_) thread_->fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionCount() {
    live_.fetch_sub(1, std::memory_order_relaxed);
    if (thread_) thread_->fetch_sub(1, std::memory_order_relaxed);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  static long live() { return live_.load(std::memory_order_relaxed); }
  // Connections made on the calling thread from now on count in `count` too.
  static void countThisThreadIn(std::atomic<long>* count) { threadCount_ = count; }

 private:
  static inline std::atomic<long> live_{0};
  static inline thread_local std::atomic<long>* threadCount_ = nullptr;
  std::atomic<long>* thread_;
};

// "ip:port", with brackets around an IPv6 address, for logs.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http
