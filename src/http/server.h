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

// What a hook makes of a request before it is routed.
struct Intercept {
  enum class Kind {
    Pass,   // route as usual
    Reply,  // answer with an error reply of `status` and `text`; the handler never runs
    Delay,  // wait `delay`, then route as usual
    Close,  // close the connection without a reply
    Reset,  // HTTP/2: reset the stream; HTTP/1.x: abort the connection (TCP reset)
  };
  Kind kind = Kind::Pass;
  int status = 0;
  std::string text;
  std::chrono::milliseconds delay{0};
};

// What the layer tells of each request it finished, answered or dropped.
struct Served {
  std::string_view listener;  // ServerOptions::name
  int version = 11;           // 10, 11 or 20
  int status = 0;             // 0 when no reply was sent
  std::size_t requestBodyBytes = 0;
  std::size_t replyBodyBytes = 0;
  std::chrono::system_clock::time_point start;  // when the request's header had arrived
  std::chrono::steady_clock::duration duration{};
};

struct ServerOptions {
  // Names this listener to the hooks ("https", "http").
  std::string name;
  // A request body past this is answered 413 without being buffered whole.
  std::size_t maxBodyBytes = 64u << 20;
  // The request line and header block of HTTP/1.x, and the header list of HTTP/2.
  std::size_t maxHeaderBytes = 1u << 20;
  // Called once the listener is bound, with the address it got (useful with port 0).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> onListening;
  // Optional hooks, called on pool threads, any number at once: they must be thread-safe.
  // `intercept` sees each request whose target parsed, before routing; `onServed` sees each
  // finished request with what became of it.
  std::function<Intercept(const Request&)> intercept;
  std::function<void(const Request&, const Served&)> onServed;
  // TLS listeners only: the settings for a handshake on the calling pool thread. Unset, every
  // handshake uses the settings serveTLS was given.
  std::function<SSL_CTX*()> tlsSettings;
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
