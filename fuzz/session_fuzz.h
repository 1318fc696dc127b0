// What the HTTP/1 and HTTP/2 session fuzz targets share: the server options with their two
// hooks, what the hooks heard of the current input, and the client end of the socket pair.
// Each target is a program of its own that runs one input at a time on one thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/options.h"

namespace session_fuzz {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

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

}  // namespace session_fuzz
