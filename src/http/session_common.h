// Pieces shared by the HTTP/1.x and HTTP/2 connections. Internal to the HTTP layer.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>

#include "http/log.h"
#include "http/message.h"
#include "http/router.h"
#include "http/options.h"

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

// Fills the request's path fields from its target. A target that cannot be parsed is
// answered 400 by the layer itself: `reply` is then filled and false returned.
bool prepareRequest(Request& request, Reply& reply);

// Runs the router on one prepared request. A handler that throws never takes the process down: the
// failure is logged, and false tells the caller to drop the connection (HTTP/1) or the stream
// (HTTP/2), since nothing trustworthy can be sent.
bool serveRequest(const Router& router, const Request& request, Reply& reply);

// Fills `served` for a request that ends now.
Served servedNow(const ServerOptions& options, const Request& request, int status,
                 std::size_t replyBodyBytes, std::chrono::steady_clock::time_point began,
                 std::chrono::system_clock::time_point beganWall);

}  // namespace http
