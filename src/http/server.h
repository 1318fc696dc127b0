// The listeners: plain HTTP/1.x and HTTPS (HTTP/1.1 or HTTP/2 by ALPN), all connections run
// asynchronously on one fixed pool of threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/router.h"

namespace http {

// The fixed pool of threads that runs every connection and every HTTP/2 request. Never one
// thread per connection: each connection's steps run on its own strand of this pool.
class Engine {
 public:
  // `threads` 0 means one per hardware thread.
  explicit Engine(unsigned threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  // Starts the threads; later calls do nothing. Thread-safe.
  void start();

 private:
  unsigned threadCount_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::once_flag started_;
  std::vector<std::thread> threads_;
};

struct ServerOptions {
  // A request body past this is answered 413 without being buffered whole.
  std::size_t maxBodyBytes = 64u << 20;
  // The request line and header block of HTTP/1.x, and the header list of HTTP/2.
  std::size_t maxHeaderBytes = 1u << 20;
  // Called once the listener is bound, with the address it got (useful with port 0).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> onListening;
};

// Parses a listen address: "host:port", ":port" (all interfaces), "[v6]:port". Host names
// are resolved. Returns false and sets *error on a malformed address.
bool parseListenAddress(std::string_view addr, boost::asio::ip::tcp::endpoint* out,
                        std::string* error);

// Opens a listener on `addr` and serves plain HTTP/1.0 and HTTP/1.1 with `router` on the
// engine's pool, which it starts. Blocks until the listener fails for good and returns that
// failure's text, such as "listen tcp :8080: bind: address already in use". `router` must
// outlive the process's serving.
std::string servePlain(Engine& engine, const std::string& addr, const Router& router,
                       const ServerOptions& options);

// As servePlain, over TLS with `tls` (which must already hold the certificate and the ALPN
// choice): HTTP/2 when ALPN picked "h2", HTTP/1.1 otherwise. A connection whose first bytes
// are plain HTTP gets a raw 400 reply. Each failed handshake is logged and ends only that
// connection.
std::string serveTLS(Engine& engine, const std::string& addr, const Router& router,
                     boost::asio::ssl::context& tls, const ServerOptions& options);

}  // namespace http
