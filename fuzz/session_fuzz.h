// What the HTTP/1 and HTTP/2 session fuzz targets share: the server options with their two
// hooks, what the hooks heard of the current input, and the client end of the socket pair.
// Each target is a program of its own that runs one input at a time on one thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/options.h"

using namespace tarnwick;

namespace session_fuzz {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// A stream of tiny pipelined requests takes a few handlers each; far more than this for one
// input means the session is spinning.
constexpr std::size_t kMaxHandlers = 2'000'000;
// Only a safety net: an idle wait this long means the session is stuck on bytes that never come.
constexpr auto kIdleLimit = std::chrono::seconds(5);

// What onServed heard of the current input, in order, and how many requests the intercept
// hook saw; the target clears both before each input.
struct Heard {
  int status;
  bool refused;
  std::uint64_t rule;
};
inline std::vector<Heard> served;
inline std::size_t intercepted = 0;

// Requests under /fault/ take the hook's other ways: an error reply, a (zero) delay, a close
// without a reply, an abortive close.
inline http::Intercept intercept(const http::Request& request) {
  ++intercepted;
  http::Intercept hook;
  if (request.path == "/fault/reply") {
    hook.kind = http::Intercept::Kind::Reply;
    hook.status = 503;
    hook.text = "injected";
  } else if (request.path == "/fault/delay") {
    hook.kind = http::Intercept::Kind::Delay;
  } else if (request.path == "/fault/close") {
    hook.kind = http::Intercept::Kind::Close;
  } else if (request.path == "/fault/reset") {
    hook.kind = http::Intercept::Kind::Reset;
  }
  return hook;
}

// Small bounds, so that the 413 and 431 paths are in reach of short inputs.
inline const http::ServerOptions& options() {
  static const http::ServerOptions* o = [] {
    auto* o = new http::ServerOptions;
    o->name = "fuzz";
    o->maxBodyBytes = 64u << 10;
    o->maxHeaderBytes = 8u << 10;
    o->intercept = intercept;
    o->onServed = [](const http::Request&, const http::Served& s) {
      served.push_back({s.status, s.refused, s.rule});
    };
    return o;
  }();
  return *o;
}

// The client end: whatever the target writes, then reads until the server's end is closed.
struct Client {
  explicit Client(Socket s) : socket(std::move(s)) {}

  void doRead() {
    socket.async_read_some(asio::buffer(buf),
                           [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n); });
  }
  void onRead(boost::system::error_code ec, std::size_t n) {
    received.append(buf, n);
    if (!ec) return doRead();
    // A peer that closes with our bytes still unread resets rather than ends the stream; the
    // replies before it have all been read by then.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      ended = true;
    } else {
      readError = ec.message();
    }
  }

  Socket socket;
  char buf[16384];
  std::string received;
  bool ended = false;
  std::string readError;
};

inline std::string listStatuses(const std::vector<int>& v) {
  std::string out;
  for (int s : v) out += std::to_string(s) + " ";
  return out;
}

inline std::string listServed() {
  std::string out;
  for (const Heard& h : served) out += std::to_string(h.status) + (h.refused ? "r " : " ");
  return out;
}

// Writes `bytes` from the client, then shuts its sending side, and runs the loop until nothing
// is left to do. Returns "" when that is because the session closed its end, the client read to
// that end and the session is gone; otherwise what went wrong.
template <class Session>
std::string runToEnd(asio::io_context& ioc, Client& client, asio::const_buffer bytes,
                     const std::weak_ptr<Session>& session) {
  asio::async_write(client.socket, bytes, [&client](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.socket.shutdown(Socket::shutdown_send, ignored);
  });
  client.doRead();

  std::size_t handlers = 0;
  while (ioc.run_one_for(kIdleLimit) != 0) {
    if (++handlers > kMaxHandlers) return "session does not finish: too many handlers";
  }
  if (!ioc.stopped()) return "session stuck: nothing happened for a while";
  if (!client.readError.empty()) return "client read failed: " + client.readError;
  if (!client.ended) return "server end never closed";
  if (!session.expired()) return "session outlives its connection";
  return "";
}

}  // namespace session_fuzz
