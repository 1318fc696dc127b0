// Fuzzes the HTTP/2 session with whole client byte streams, in process.
//
// Each input is what a client sends after the connection preface: the target writes the
// preface and then the input into one end of a connected socket pair and shuts its send side
// down. The real session (http2_session.cpp, our nghttp2 callbacks) serves the other end with the
// mock's own routes and handlers on a fresh state, so every frame kind, HPACK input and handler
// path is reachable. Small limits make the 413 and 431 paths reachable; an intercept hook on
// /fault/... paths reaches the ways a request can be answered or dropped before routing.
// fuzz/http2_seeds.py writes the seeds (fuzz/corpus/http2/).
//
// What must hold for every input:
// - the session ends and is freed once the client's bytes end;
// - what the server wrote is a sequence of whole frames, starting with its SETTINGS, none
//   longer than the default maximum frame size, none on an even (server-opened) stream;
// - every header block decodes (HPACK) and is a reply: ":status" first with three digits, no
//   other pseudo-field, no connection-specific field, interim (1xx) replies only before the
//   final one and never ending the stream;
// - a stream gets nothing after the server ended it (END_STREAM: only WINDOW_UPDATE or
//   RST_STREAM; RST_STREAM: nothing at all), DATA only after its final reply, and a reply
//   that ends with Content-Length has that many DATA bytes (or none, the reply to HEAD);
// - no reply opens after a GOAWAY on a stream above its last-stream-id;
// - every final reply's status was told to onServed, the layer's own 413 and 431 included;
//   what the layer refused by itself (those, a target it cannot parse, a stream nghttp2 reset
//   for a malformed request) is told marked refused, with no fault rule, and never reached
//   the intercept hook, which saw every other request told of.
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http2_session.h"
#include "http/message.h"
#include "http/options.h"
#include "http/router.h"
#include "mock/routes.h"
#include "mock/state.h"
#include "session_fuzz.h"

using namespace tarnwick;

namespace {

namespace asio = boost::asio;
using session_fuzz::Client;
using session_fuzz::Heard;
using session_fuzz::intercepted;
using session_fuzz::listServed;
using session_fuzz::listStatuses;
using session_fuzz::options;
using session_fuzz::served;
using session_fuzz::Socket;
using Session = http::Http2Session;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void fail(std::string_view what, std::string_view a = {}) {
  std::fprintf(stderr, "http2_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(a.size()), a.data());
  std::abort();
}

struct Inflater {
  Inflater() {
    if (nghttp2_hd_inflate_new(&p) != 0) fail("no HPACK inflater");
  }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
  nghttp2_hd_inflater* p = nullptr;
};

// What the server sent on one stream so far.
struct StreamSeen {
  bool finalReply = false;
  bool ended = false;  // END_STREAM sent
  bool reset = false;  // RST_STREAM sent
  bool haveLength = false;
  std::uint64_t length = 0;
  std::uint64_t dataBytes = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decodes one header block and checks that it is a reply; returns its status and sets the
// Content-Length, if any.
int checkReplyBlock(Inflater& inflater, std::string_view block, StreamSeen& seen) {
  int status = -1;
  bool first = true;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater.p, &nv, &flags, in, left, 1);
    if (used < 0) fail("reply header block does not decode");
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (first) {
        if (name != ":status" || value.size() != 3 || !isDigit(value[0]) || !isDigit(value[1]) ||
            !isDigit(value[2]) || value[0] < '1' || value[0] > '5') {
          fail("reply does not start with a three-digit :status",
               std::string(name) + ": " + std::string(value));
        }
        status = std::stoi(std::string(value));
        first = false;
      } else if (!name.empty() && name[0] == ':') {
        fail("pseudo-field after :status", name);
      } else {
        for (std::string_view banned :
             {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
          if (name == banned) fail("connection-specific field in a reply", name);
        }
        if (name == "content-length") {
          if (seen.haveLength) fail("two content-length fields");
          if (value.empty() || value.size() > 12) fail("bad content-length", value);
          std::uint64_t n = 0;
          for (char c : value) {
            if (!isDigit(c)) fail("bad content-length", value);
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
          }
          seen.haveLength = true;
          seen.length = n;
        }
      }
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater.p);
      break;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) fail("reply header block cut short");
  }
  if (status < 0) fail("empty reply header block");
  return status;
}

// Splits what the server wrote into frames and checks them; returns the final replies'
// statuses.
std::vector<int> checkFrames(std::string_view out) {
  if (out.empty()) return {};  // closed before its SETTINGS went out
  std::vector<int> statuses;
  std::map<std::int32_t, StreamSeen> streams;
  Inflater inflater;
  std::int32_t goawayLast = INT32_MAX;
  std::size_t pos = 0;
  bool firstFrame = true;
  // A header block and the stream it is for, while CONTINUATIONs are due.
  std::string block;
  std::int32_t blockStream = 0;
  bool blockEnds = false;
  while (pos < out.size()) {
    if (out.size() - pos < 9) fail("frame header cut short");
    const auto* h = reinterpret_cast<const std::uint8_t*>(out.data() + pos);
    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint8_t type = h[3];
    const std::uint8_t flags = h[4];
    const std::int32_t id =
        static_cast<std::int32_t>(((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) |
                                   (std::uint32_t{h[7]} << 8) | h[8]) &
                                  0x7fffffffu);
    if (length > 16384) fail("frame longer than the default maximum");
    if (out.size() - pos - 9 < length) fail("frame payload cut short");
    const std::string_view payload = out.substr(pos + 9, length);
    pos += 9 + length;
    if (firstFrame && (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK))) {
      fail("the server does not start with its SETTINGS");
    }
    firstFrame = false;
    if (id != 0 && id % 2 == 0) fail("frame on an even stream");
    if (!block.empty() || blockStream != 0) {
      if (type != NGHTTP2_CONTINUATION || id != blockStream) fail("header block interrupted");
    }
    if (id == 0) {
      if (type == NGHTTP2_HEADERS || type == NGHTTP2_DATA || type == NGHTTP2_RST_STREAM ||
          type == NGHTTP2_CONTINUATION) {
        fail("stream frame on stream 0");
      }
      if (type == NGHTTP2_GOAWAY) {
        if (payload.size() < 8) fail("GOAWAY too short");
        const auto* g = reinterpret_cast<const std::uint8_t*>(payload.data());
        const std::int32_t last =
            static_cast<std::int32_t>(((std::uint32_t{g[0]} << 24) | (std::uint32_t{g[1]} << 16) |
                                       (std::uint32_t{g[2]} << 8) | g[3]) &
                                      0x7fffffffu);
        goawayLast = std::min(goawayLast, last);
      }
      if (type == NGHTTP2_PUSH_PROMISE) fail("server push");
      continue;
    }
    StreamSeen& seen = streams[id];
    if (seen.reset) fail("frame on a stream after the server reset it");
    if (seen.ended && type != NGHTTP2_WINDOW_UPDATE && type != NGHTTP2_RST_STREAM) {
      fail("frame on a stream after the server ended it");
    }
    switch (type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION: {
        if (type == NGHTTP2_CONTINUATION && blockStream != id) fail("CONTINUATION out of place");
        std::string_view fragment = payload;
        if (type == NGHTTP2_HEADERS) {
          if (seen.finalReply) fail("trailers from the server");
          if (id > goawayLast && !seen.finalReply) fail("reply opened above the GOAWAY's stream");
          if (flags & NGHTTP2_FLAG_PADDED) fail("padded HEADERS from the server");
          if (flags & NGHTTP2_FLAG_PRIORITY) fail("HEADERS with priority from the server");
          blockEnds = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
          blockStream = id;
        }
        block.append(fragment);
        if ((flags & NGHTTP2_FLAG_END_HEADERS) == 0) break;
        const int status = checkReplyBlock(inflater, block, seen);
        block.clear();
        blockStream = 0;
        if (status < 200) {
          if (blockEnds) fail("interim reply ends the stream");
          seen.haveLength = false;
        } else {
          seen.finalReply = true;
          statuses.push_back(status);
        }
        if (blockEnds) seen.ended = true;
        break;
      }
      case NGHTTP2_DATA: {
        if (!seen.finalReply) fail("DATA before the reply");
        if (flags & NGHTTP2_FLAG_PADDED) fail("padded DATA from the server");
        seen.dataBytes += payload.size();
        if (seen.haveLength && seen.dataBytes > seen.length) fail("DATA past content-length");
        if (flags & NGHTTP2_FLAG_END_STREAM) seen.ended = true;
        break;
      }
      case NGHTTP2_RST_STREAM:
        seen.reset = true;
        break;
      case NGHTTP2_WINDOW_UPDATE:
        break;
      default:
        fail("unexpected frame type on a stream", std::to_string(type));
    }
    if (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
      if (seen.ended && seen.finalReply && seen.haveLength && seen.dataBytes != 0 &&
          seen.dataBytes != seen.length) {
        fail("reply body differs from its content-length");
      }
    }
  }
  return statuses;
}

// A reply can go out only for a request the hook heard of, the layer's own 413 and 431
// included; a heard request may get no reply (its stream reset, the connection closed first).
// A refusal has the layer's status, or 0 for a stream reset, and no fault rule; every request
// told of and not refused went through the intercept hook once.
void checkServed(std::vector<int> replies) {
  std::vector<int> heard;
  std::size_t notRefused = 0;
  for (const Heard& h : served) {
    heard.push_back(h.status);
    if (!h.refused) {
      ++notRefused;
      continue;
    }
    if (h.status != 0 && h.status != 400 && h.status != 413 && h.status != 431) {
      fail("a refusal told with a status the layer never sends", listServed());
    }
    if (h.rule != 0) fail("a refused request told with a fault rule", listServed());
  }
  std::sort(heard.begin(), heard.end());
  std::sort(replies.begin(), replies.end());
  if (!std::includes(heard.begin(), heard.end(), replies.begin(), replies.end())) {
    fail("a reply that onServed never heard of",
         "served " + listServed() + "/ sent " + listStatuses(replies));
  }
  if (notRefused != intercepted) {
    fail("the intercept hook and onServed disagree on the requests routed",
         std::to_string(intercepted) + " intercepted / served " + listServed());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  served.clear();
  intercepted = 0;
  // A fresh store per input, so that each one runs on its own.
  Settings settings;
  settings.authToken = "fuzz-token";
  settings.authUser = "admin";
  settings.authPassword = "secret";
  settings.maxStateBytes = 1u << 20;
  std::unique_ptr<state> store = newState(settings);
  http::Router router;
  buildRoutes(router, *store);

  asio::io_context ioc(1);
  Socket serverEnd(ioc);
  Client client{Socket(ioc)};
  asio::local::connect_pair(client.socket, serverEnd);

  std::weak_ptr<Session> session;
  {
    auto s = Session::serve(http::SessionTransport(std::move(serverEnd)), router, options(), "fuzz",
                            http::ConnectionToken());
    if (!s) fail("nghttp2 cannot make a session");
    session = s;
  }

  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  if (std::string error = session_fuzz::runToEnd(ioc, client, asio::buffer(input), session);
      !error.empty()) {
    fail(error);
  }

  static const bool dump = std::getenv("TARNWICK_FUZZ_DUMP") != nullptr;
  if (dump) std::fwrite(client.received.data(), 1, client.received.size(), stderr);
  checkServed(checkFrames(client.received));
  return 0;
}
