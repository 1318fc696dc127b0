// HTTP/1 message framing in process, over a connected pair of local stream sockets: requests
// whose body length is ambiguous, that name no Host or two, whose chunk-size lines or trailers
// have no end, and trailer fields that try to pass for header fields. What must hold: the
// layer answers such a request itself and closes, and nothing after it is ever served as a
// request of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/http1.h"
#include "http/message.h"
#include "http/options.h"
#include "http/router.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Far past anything a session on one thread takes to answer: reaching it means it hangs.
constexpr auto kHang = std::chrono::seconds(5);

struct Outcome {
  std::string received;          // every byte the session wrote
  std::vector<std::string> ran;  // the targets whose handler ran
  bool closed = false;           // the session closed its end
};

// Serves `bytes` (sent at once, the send side left open) with small limits and returns what
// came back. The handler of every path records that it ran and echoes whether the request
// carries the X-Secret header field.
Outcome exchange(const std::string& bytes) {
  ::signal(SIGPIPE, SIG_IGN);
  Outcome out;
  Router router;
  router.handle("/", [&out](Reply& reply, const Request& request) {
    out.ran.push_back(request.target);
    reply.write(request.headers.has("X-Secret") ? "secret seen" : "no secret");
  });
  ServerOptions options;
  options.maxHeaderBytes = 8192;
  options.maxBodyBytes = 1 << 20;

  asio::io_context ioc(1);
  Socket serverEnd(ioc), client(ioc);
  asio::local::connect_pair(client, serverEnd);
  std::make_shared<Http1Session<Socket>>(std::move(serverEnd), boost::beast::flat_buffer(), router,
                                         options, "test")
      ->run();
  asio::async_write(client, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
  char buf[16384];
  std::function<void()> doRead = [&] {
    client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      out.received.append(buf, n);
      if (ec) {
        out.closed = true;
        return ioc.stop();
      }
      doRead();
    });
  };
  doRead();
  ioc.run_for(kHang);
  return out;
}

std::string statusLine(const Outcome& o) { return o.received.substr(0, o.received.find("\r\n")); }

// The second request on each connection would create state on a real route; it must never
// run, which `ran` shows.
constexpr const char* kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(Http1Framing, AmbiguousBodyLengthsAreRefusedAndWhatFollowsIsNeverARequest) {
  struct Case {
    const char* name;
    std::string head;  // the fields after the request line, ending in the blank line
    std::string line = "POST /first HTTP/1.1\r\nHost: x\r\n";
  };
  const Case cases[] = {
      {"a coding other than chunked", "Transfer-Encoding: xchunked\r\n\r\n"},
      {"gzip alone", "Transfer-Encoding: gzip\r\n\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n\r\n"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
      {"a length with gzip", "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
      {"a length with chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HTTP/1.0 with chunked",
       "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n",
       "POST /first HTTP/1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = exchange(c.line + c.head + kSmuggled);
    EXPECT_EQ(statusLine(o), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(o.received.find("Connection: close\r\n"), std::string::npos) << o.received;
    EXPECT_TRUE(o.closed);
    EXPECT_TRUE(o.ran.empty()) << o.ran.front();
  }
  // The well-formed form of the same is served, and so is the request after it.
  const Outcome ok =
      exchange("POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
               std::string(kSmuggled));
  EXPECT_EQ(ok.ran, (std::vector<std::string>{"/first", "/smuggled"}));
}

TEST(Http1Framing, AnHttp11RequestNamesExactlyOneHost) {
  struct Case {
    const char* name;
    std::string request;
    bool served;
  };
  const Case cases[] = {
      {"HTTP/1.1 with one Host", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HTTP/1.1 with an empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", false},
      {"HTTP/1.1 with two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", false},
      {"HTTP/1.1 with the same Host twice", "GET /a HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", false},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = exchange(c.request + kSmuggled);
    if (c.served) {
      EXPECT_EQ(o.ran.size(), c.request.find("1.0") == std::string::npos ? 2u : 1u);
      EXPECT_NE(statusLine(o).find(" 200 OK"), std::string::npos) << o.received;
    } else {
      EXPECT_EQ(statusLine(o), "HTTP/1.1 400 Bad Request");
      EXPECT_TRUE(o.ran.empty());
      EXPECT_TRUE(o.closed);
    }
  }
}

TEST(Http1Framing, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunks;  // sent after the head; never finished where the bound must act
    const char* status;
  };
  const Case cases[] = {
      // A chunk-size line that never ends: without a bound it is buffered for ever.
      {"an endless chunk extension", "1;e=" + std::string(200 << 10, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"a chunk extension past the line bound", "1;e=" + std::string(5000, 'e') + "\r\nx\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an endless last-chunk extension", "0;e=" + std::string(200 << 10, 'e'),
       "HTTP/1.1 400 Bad Request"},
      // A trailer section past the header limit (8 KiB here), whole or endless.
      {"trailers past the header limit",
       "0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n" + kSmuggled,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless trailers", "0\r\n" + std::string(200 << 10, 't'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = exchange(head + c.chunks);
    EXPECT_EQ(statusLine(o), c.status);
    EXPECT_TRUE(o.closed);
    EXPECT_TRUE(o.ran.empty());
  }
  // Short extensions and trailers within the limit are served as before.
  const Outcome ok =
      exchange(head + "1;name=value\r\nx\r\n0;last\r\nX-Pad: " + std::string(4000, 'p') +
               "\r\n\r\n" + kSmuggled);
  EXPECT_EQ(ok.ran, (std::vector<std::string>{"/first", "/smuggled"}));
}

TEST(Http1Framing, TrailerFieldsNeverCountAsHeaderFields) {
  const Outcome o = exchange(
      "POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Secret: in a trailer\r\n\r\n");
  EXPECT_EQ(o.ran, std::vector<std::string>{"/first"});
  EXPECT_NE(o.received.find("\r\n\r\nno secret"), std::string::npos) << o.received;
  // The same field in the header section is seen.
  const Outcome seen = exchange(
      "POST /first HTTP/1.1\r\nHost: x\r\nX-Secret: s\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(seen.received.find("\r\n\r\nsecret seen"), std::string::npos) << seen.received;
}

}  // namespace
}  // namespace tarnwick::http
