// Fuzzes the HTTP/1 session with whole client byte streams, in process.
//
// Each input is written into one end of a connected socket pair, whose send side is then shut
// down; the real session serves the other end with a small router. The event loop runs until
// nothing is left to do, which must be when the session has closed its end and the client has
// read to the end. Small limits make the 413 and 431 paths reachable; an intercept hook on
// /fault/... paths reaches the ways a request can be answered or dropped before routing.
//
// What must hold for every input:
// - the session ends and is freed (a stream that ends must end the connection);
// - what the server wrote is a sequence of whole replies, each starting with "HTTP/1.0 " or
//   "HTTP/1.1 " and a three-digit status, framed by Content-Length (or by having no body);
// - nothing follows a reply that closes the connection, and 413 and 431 always close it;
// - the onServed hook hears of every request answered or dropped, in order, with the status
//   sent: the layer's own 400, 413 and 431 included, which it marks refused and which end the
//   connection; the intercept hook sees every request but those refused, and those once.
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1.h"
#include "http/message.h"
#include "http/options.h"
#include "http/reply_wire.h"
#include "http/router.h"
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

[[noreturn]] void fail(std::string_view what, std::string_view a = {}) {
  std::fprintf(stderr, "http1_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(a.size()), a.data());
  std::abort();
}

void handleEcho(http::Reply& reply, const http::Request& request) {
  std::string text = "size=" + std::to_string(request.body.size()) + "\n";
  if (!request.bodyError.empty()) text += "error=" + request.bodyError + "\n";
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.write(text);
}

void handleHealthz(http::Reply& reply, const http::Request&) {
  reply.writeHeader(200);
  reply.write("ok");
}

const http::Router& router() {
  static const http::Router* r = [] {
    auto* r = new http::Router;
    r->handle("/echo", handleEcho);
    r->handle("/mgmt/shared/file-transfer/uploads/", handleEcho);
    r->handle("/healthz", handleHealthz);
    return r;
  }();
  return *r;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits what the server wrote into replies, checks each one and returns their statuses
// (without the interim 100).
std::vector<int> checkReplies(std::string_view out) {
  std::vector<int> statuses;
  std::size_t pos = 0;
  bool closed = false;
  while (pos < out.size()) {
    std::string_view rest = out.substr(pos);
    if (closed) fail("bytes after a reply that closes the connection", rest.substr(0, 200));
    if (!startsWith(rest, "HTTP/1.0 ") && !startsWith(rest, "HTTP/1.1 ")) {
      fail("reply does not start with HTTP/1.x", rest.substr(0, 200));
    }
    const std::size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fail("reply header not terminated", rest.substr(0, 200));
    const std::string_view head = rest.substr(0, headEnd + 2);
    if (head.size() < 14 || !isDigit(head[9]) || !isDigit(head[10]) || !isDigit(head[11]) ||
        head[12] != ' ') {
      fail("malformed status line", head.substr(0, 200));
    }
    const bool v11 = head[7] == '1';
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');

    bool haveLength = false, connClose = false, connKeepAlive = false;
    std::size_t length = 0;
    std::size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      const std::size_t eol = head.find("\r\n", line);
      const std::string_view field = head.substr(line, eol - line);
      line = eol + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) fail("malformed header field", field);
      const std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      for (unsigned char c : field) {
        if (c < 0x20 && c != '\t') fail("control byte in a reply header", field);
      }
      if (http::equalsIgnoreCase(name, "Content-Length")) {
        if (haveLength) fail("two Content-Length fields", head);
        if (value.empty() || value.size() > 12) fail("bad Content-Length", field);
        for (char c : value) {
          if (!isDigit(c)) fail("bad Content-Length", field);
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        haveLength = true;
      } else if (http::equalsIgnoreCase(name, "Connection")) {
        connClose = connClose || http::equalsIgnoreCase(value, "close");
        connKeepAlive = connKeepAlive || http::equalsIgnoreCase(value, "keep-alive");
      } else if (http::equalsIgnoreCase(name, "Transfer-Encoding")) {
        fail("reply is not framed by Content-Length", head);
      }
    }
    pos += headEnd + 4;

    if (status >= 100 && status < 200) {
      if (status != 100 || haveLength) fail("unexpected interim reply", head);
      continue;
    }
    if (!haveLength) {
      if (!http::statusHasNoBody(status)) fail("reply without Content-Length", head);
    } else if (length > 0 && (pos == out.size() || startsWith(out.substr(pos), "HTTP/1."))) {
      // The reply to HEAD: the length of the body it would have had, and no body. No body
      // this server sends begins like a status line, so this cannot be a body; a body cut
      // short after its first byte is still caught below.
    } else {
      if (length > out.size() - pos) fail("reply body cut short", head);
      pos += length;
    }
    closed = v11 ? connClose : !connKeepAlive;
    if ((status == 413 || status == 431) && !closed) fail("413/431 keeps the connection", head);
    statuses.push_back(status);
  }
  return statuses;
}

// onServed tells of each request as it was answered (0: dropped without a reply, which ends
// the connection), in the order of the replies. What the layer answers by itself (a target
// or a stream it cannot parse, a header too large, a body over the limit) is told of too,
// marked refused, with the layer's status; it ends the connection, and it never reached the
// intercept hook, which saw every other request.
void checkServed(const std::vector<int>& replies) {
  std::vector<int> answered;
  std::size_t notRefused = 0;
  for (std::size_t i = 0; i < served.size(); ++i) {
    const Heard& h = served[i];
    const bool last = i + 1 == served.size();
    if (h.refused) {
      if (h.status != 400 && h.status != 413 && h.status != 431) {
        fail("a refusal told with a status the layer never sends", listServed());
      }
      if (h.rule != 0) fail("a refused request told with a fault rule", listServed());
      if (!last) fail("requests served after one the layer refused", listServed());
    } else {
      ++notRefused;
    }
    if (h.status != 0) {
      answered.push_back(h.status);
    } else if (!last) {
      fail("requests served after one was dropped", listServed());
    }
  }
  if (answered != replies) {
    fail("onServed disagrees with the replies",
         "served " + listServed() + "/ sent " + listStatuses(replies));
  }
  if (notRefused != intercepted) {
    fail("the intercept hook and onServed disagree on the requests routed",
         std::to_string(intercepted) + " intercepted / served " + listServed());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A server that closes early makes the client's write fail; it must fail, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  served.clear();
  intercepted = 0;
  asio::io_context ioc(1);
  Socket serverEnd(ioc);
  Client client{Socket(ioc)};
  asio::local::connect_pair(client.socket, serverEnd);

  std::weak_ptr<http::Http1Session<Socket>> session;
  {
    auto s = std::make_shared<http::Http1Session<Socket>>(
        std::move(serverEnd), boost::beast::flat_buffer(), router(), options(), "fuzz");
    session = s;
    s->run();
  }

  if (std::string error = session_fuzz::runToEnd(ioc, client, asio::buffer(data, size), session);
      !error.empty()) {
    fail(error);
  }

  // For triage: `TARNWICK_FUZZ_DUMP=1 http1_fuzz crash-...` shows what the server wrote.
  static const bool dump = std::getenv("TARNWICK_FUZZ_DUMP") != nullptr;
  if (dump) std::fwrite(client.received.data(), 1, client.received.size(), stderr);
  checkServed(checkReplies(client.received));
  return 0;
}
