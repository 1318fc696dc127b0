// The listeners: plain HTTP/1.x and HTTPS (HTTP/1.1 or HTTP/2 by ALPN), all connections run
// asynchronously on one fixed pool of threads.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"
#include "http/options.h"
#include "http/router.h"

namespace http {

// The fixed pool of threads that runs every connection and every HTTP/2 request: one
// io_context per thread, each run by that thread alone. A connection lives on one context for
// its whole life, so its steps never run at the same time and need no strand; and work handed
// from thread to thread is rare, which keeps wake-ups (and their kernel cost) off the request
// path. Never one thread per connection.
class Engine {
 public:
  // `threads` 0 means one per CPU this process may run on.
  explicit Engine(unsigned threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The context of timers that belong to no connection.
  boost::asio::io_context& context() { return *contexts_[0]; }
  // Each thread's context, 0 to size() - 1.
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }
  // Starts the threads; later calls do nothing. Thread-safe.
  void start();

  // Where a connection that thread `i` accepted is best served: on `i`, unless `i` holds
  // far more connections than the thread that holds the fewest, which is then returned
  // (counted as holding one more until release(j) says the connection arrived).
  std::size_t placeConnection(std::size_t i);
  void release(std::size_t i) { held_[i].fetch_sub(1, std::memory_order_relaxed); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  // Connections alive on each thread, and those on their way to it.
  std::unique_ptr<std::atomic<long>[]> held_;
  std::once_flag started_;
  std::vector<std::thread> threads_;
};

// Parses a listen address: "host:port", ":port" (all interfaces), "[v6]:port". Host names
// are resolved. Returns false and sets *error on a malformed address.
bool parseListenAddress(std::string_view addr, boost::asio::ip::tcp::endpoint* out,
                        std::string* error);

// Opens a listener on `addr` and serves plain HTTP/1.0 and HTTP/1.1 with `router` on the
// engine's pool, which it starts. Every pool thread accepts from the one listening socket and
// serves the connections it accepted; a port that anything else holds is refused. Blocks
// until the listener fails for good and returns that failure's text, such as
// "listen tcp :8080: bind: address already in use". `router` must outlive the process's
// serving.
std::string servePlain(Engine& engine, const std::string& addr, const Router& router,
                       const ServerOptions& options);

// As servePlain, over TLS with `tls` (which must already hold the certificate and the ALPN
// choice): HTTP/2 when ALPN picked "h2", HTTP/1.1 otherwise. A connection whose first bytes
// are plain HTTP gets a raw 400 reply. Each failed handshake is logged and ends only that
// connection.
std::string serveTLS(Engine& engine, const std::string& addr, const Router& router,
                     boost::asio::ssl::context& tls, const ServerOptions& options);

}  // namespace http
