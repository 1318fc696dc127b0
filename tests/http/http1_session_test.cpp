// The HTTP/1 session in process, over a connected pair of local stream sockets: real bytes go
// in on the client end and the exact bytes the session writes come out (the Date field's value
// aside, shown as "*"). Keep-alive and its end, pipelined requests, "Expect: 100-continue",
// a body or a header over the limit and a malformed request, and what the onServed hook hears.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1.h"
#include "http/message.h"
#include "http/options.h"
#include "http/router.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Session = Http1Session<Socket>;

// Far past anything a session on one thread takes to answer: reaching it means it hangs.
constexpr auto kHang = std::chrono::seconds(10);

// Answers with what it was sent, so that a reply shows which request it belongs to.
void handleEcho(Reply& reply, const Request& request) {
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.write(request.method + " " + request.target + " [" + request.body + "]");
}

void handleHealthz(Reply& reply, const Request&) { reply.write("ok"); }

const Router& router() {
  static const Router r = [] {
    Router r;
    r.handle("/echo", handleEcho);
    r.handle("/healthz", handleHealthz);
    return r;
  }();
  return r;
}

// The Date field's value changes every second; everything else must match byte for byte.
std::string withoutDate(const std::string& bytes) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(bytes, date, "\r\nDate: *\r\n");
}

// One session on one end of a socket pair; the test is the client on the other end. Every
// step runs the event loop on this thread until it is done, with a bound.
class Http1SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A session that closes early makes the client's write fail; it must fail, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override { endClient(); }

  // A fresh session and client; one a case before left behind must have ended by now.
  void start(std::size_t maxBodyBytes = 1 << 20) {
    endClient();
    client_ = Socket(ioc_);
    received_.clear();
    closed_ = false;
    served_.clear();
    options_.name = "test";
    options_.maxBodyBytes = maxBodyBytes;
    options_.maxHeaderBytes = 8192;
    heard_.clear();
    options_.onServed = [this](const Request& r, const Served& s) {
      served_.push_back(s.status);
      heard_.push_back(std::to_string(s.status) + " " + r.method + " " + r.target +
                       " in=" + std::to_string(s.requestBodyBytes) + (s.refused ? " refused" : ""));
    };
    Socket serverEnd(ioc_);
    asio::local::connect_pair(client_, serverEnd);
    auto s = std::make_shared<Session>(std::move(serverEnd), boost::beast::flat_buffer(), router(),
                                       options_, "local");
    session_ = s;
    s->run();
    doRead();
  }

  void send(std::string bytes) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    bool done = false;
    asio::async_write(client_, asio::buffer(*data),
                      [data, &done](boost::system::error_code, std::size_t) { done = true; });
    runUntil([&] { return done; });
  }

  void shutdownSend() {
    boost::system::error_code ignored;
    client_.shutdown(Socket::shutdown_send, ignored);
  }

  // What arrived since the last take, once `needle` is among it (or the session closed).
  std::string takeUntil(std::string_view needle) {
    runUntil([&] { return closed_ || received_.find(needle) != std::string::npos; });
    return take();
  }

  // Everything up to the session's close.
  std::string takeUntilClosed() {
    runUntil([&] { return closed_; });
    EXPECT_TRUE(closed_) << "the session kept the connection open";
    return take();
  }

  // Runs the loop for `ms`: long enough for whatever the session would still write, or a
  // close it would still make, to arrive.
  void settle(int ms = 50) {
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(ms));
  }

  std::string take() {
    std::string out = withoutDate(received_);
    received_.clear();
    return out;
  }

  bool closed() const { return closed_; }
  // True once the session has let go of itself: a connection that ended must free it.
  bool waitSessionGone() {
    runUntil([&] { return session_.expired(); });
    return session_.expired();
  }
  const std::vector<int>& served() const { return served_; }
  // Each request the hook heard of: "status method target in=N", and " refused" when the
  // layer answered it by itself.
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  void doRead() {
    client_.async_read_some(asio::buffer(buf_),
                            [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n); });
  }
  void onRead(boost::system::error_code ec, std::size_t n) {
    received_.append(buf_, n);
    if (ec) {
      closed_ = true;
      return;
    }
    doRead();
  }

  void endClient() {
    if (!client_.is_open()) return;
    boost::system::error_code ignored;
    client_.close(ignored);
    EXPECT_TRUE(waitSessionGone()) << "the session outlives its connection";
  }

  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    ioc_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (ioc_.run_one_for(std::chrono::milliseconds(100)) == 0) ioc_.restart();
    }
  }

  asio::io_context ioc_{1};
  Socket client_{ioc_};
  ServerOptions options_;
  std::weak_ptr<Session> session_;
  char buf_[16384];
  std::string received_;
  bool closed_ = false;
  std::vector<int> served_;
  std::vector<std::string> heard_;
};

const std::string kOk =
    "HTTP/1.1 200 OK\r\n"
    "Date: *\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "ok";

// The echo route's reply whose body is `line`, with `extra` header fields, in `version`.
std::string echoReply(const std::string& line, const std::string& extra = "",
                      const std::string& version = "HTTP/1.1") {
  return version +
         " 200 OK\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Date: *\r\n"
         "Content-Length: " +
         std::to_string(line.size()) + "\r\n" + extra + "\r\n" + line;
}

const std::string k413 =
    "HTTP/1.1 413 Payload Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: *\r\n"
    "Content-Length: 23\r\n"
    "Connection: close\r\n"
    "\r\n"
    "request body too large\n";

const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Date: *\r\n"
    "Content-Length: 15\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";

// A request that must never be answered: it follows one that ends the connection.
const std::string kAfterTheEnd = "GET /echo?never HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(Http1SessionTest, KeepAliveFollowsTheVersionAndTheConnectionField) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    bool keptOpen;
  };
  const Case cases[] = {
      {"HTTP/1.1 stays open", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", kOk, true},
      {"HTTP/1.1 with Connection: close",
       "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       echoReply("GET /echo []", "Connection: close\r\n"), false},
      {"HTTP/1.1 with the close token in another case and a list",
       "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: foo, CLOSE\r\n\r\n",
       echoReply("GET /echo []", "Connection: close\r\n"), false},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", echoReply("GET /echo []", "", "HTTP/1.0"),
       false},
      {"HTTP/1.0 with Connection: keep-alive stays open",
       "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       echoReply("GET /echo []", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(c.request);
    EXPECT_EQ(takeUntil(c.reply.substr(c.reply.size() - 2)), c.reply);
    settle();
    EXPECT_EQ(closed(), !c.keptOpen);
    if (c.keptOpen) {
      // The connection serves the next request, and ends when that one asks.
      send("GET /echo?next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kAfterTheEnd);
      EXPECT_EQ(takeUntilClosed(), echoReply("GET /echo?next []", "Connection: close\r\n"));
      EXPECT_EQ(served(), (std::vector<int>{200, 200}));
    } else {
      send(kAfterTheEnd);
      EXPECT_EQ(takeUntilClosed(), "");
      EXPECT_EQ(served(), (std::vector<int>{200}));
    }
    EXPECT_TRUE(waitSessionGone());
  }
}

TEST_F(Http1SessionTest, PipelinedRequestsAreAnsweredInOrderUntilOneCloses) {
  start();
  send(
      "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /echo?q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" +
      kAfterTheEnd);
  EXPECT_EQ(takeUntilClosed(), echoReply("GET /echo []") + echoReply("POST /echo [abc]") +
                                   echoReply("POST /echo [xyz]") + kOk +
                                   echoReply("GET /echo?q []", "Connection: close\r\n"));
  EXPECT_EQ(served(), (std::vector<int>{200, 200, 200, 200, 200}));
  EXPECT_TRUE(waitSessionGone());
}

// The client waits for the interim reply before it sends the body, so the session must send
// it having read only the header.
TEST_F(Http1SessionTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  start();
  send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(takeUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  settle();
  EXPECT_EQ(take(), "") << "a final reply before the body was sent";
  EXPECT_TRUE(served().empty());
  send("hello");
  EXPECT_EQ(takeUntil("]"), echoReply("POST /echo [hello]"));
  // The connection serves on, and the next request without Expect gets no interim reply.
  send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(takeUntil("]"), echoReply("POST /echo [hi]"));
  EXPECT_FALSE(closed());
}

TEST_F(Http1SessionTest, ABodyOverTheLimitIsAnswered413AndEndsTheConnection) {
  constexpr std::size_t kLimit = 16;
  struct Case {
    const char* name;
    std::string request;
    std::string heard;  // what the onServed hook heard of it
  };
  const Case cases[] = {
      {"a declared length one past the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n01234567890123456",
       "413 POST /echo in=0 refused"},
      {"a declared length far past it, with no body sent",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999\r\n\r\n",
       "413 POST /echo in=0 refused"},
      // Refused at once: the client is not invited to send a body that cannot be taken.
      {"a declared length past it, waiting for 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n",
       "413 POST /echo in=0 refused"},
      // What was read of the body before the chunk that crossed the limit.
      {"chunks that add up to one past the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "413 POST /echo in=16 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kLimit);
    send(c.request + kAfterTheEnd);
    // After this reply the session reads on for a while before it closes, so that a reset
    // cannot destroy the reply; a client that is done sending lets it close at once.
    shutdownSend();
    EXPECT_EQ(takeUntilClosed(), k413);
    // The layer answered before any handler or hook saw the request, and told of it once.
    EXPECT_EQ(heard(), std::vector<std::string>{c.heard});
    EXPECT_TRUE(waitSessionGone());
  }
  {
    SCOPED_TRACE("a body of exactly the limit is served");
    start(kLimit);
    send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_EQ(takeUntil("]"), echoReply("POST /echo [0123456789abcdef]"));
    settle();
    EXPECT_FALSE(closed());
  }
}

TEST_F(Http1SessionTest, AMalformedRequestIsAnswered400AndEndsTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string heard;  // what the onServed hook heard of it
  };
  const Case cases[] = {
      // Of a request line the parser refused, the hook hears what its bytes say.
      {"a request line that is no request line", "GARBAGE\r\n\r\n", "400 GARBAGE  in=0 refused"},
      {"a control byte in the target", "GET /a\x01b HTTP/1.1\r\nHost: a\r\n\r\n",
       "400 GET /a\x01b in=0 refused"},
      {"a request line cut by a line feed", "GET /x\nHost: a\r\n\r\n", "400 GET /x in=0 refused"},
      {"a header line without a colon", "GET /healthz HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
       "400 GET /healthz in=0 refused"},
      {"a Content-Length that is no number",
       "GET /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
       "400 GET /healthz in=0 refused"},
      {"two different Content-Lengths",
       "GET /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 GET /healthz in=0 refused"},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", "400 GET /healthz in=0 refused"},
      {"a target with a bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "400 GET /a%zz in=0 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(c.request + kAfterTheEnd);
    shutdownSend();
    EXPECT_EQ(takeUntilClosed(), k400);
    EXPECT_EQ(heard(), std::vector<std::string>{c.heard});
    EXPECT_TRUE(waitSessionGone());
  }
}

// A header section past the bound is answered 431; the hook hears of it with what had been
// read: the request line once it parsed, else what its bytes say.
TEST_F(Http1SessionTest, AHeaderPastTheBoundIsAnswered431AndToldOfOnce) {
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Date: *\r\n"
      "Content-Length: 35\r\n"
      "Connection: close\r\n"
      "\r\n"
      "431 Request Header Fields Too Large";
  struct Case {
    const char* name;
    std::string request;
    std::string heard;  // a pattern
  };
  const std::string big(9000, 'h');  // past the 8192 the session is given
  const Case cases[] = {
      {"a field past the bound", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n",
       "431 GET /echo in=0 refused"},
      // The target as far as it was buffered when the bound was crossed.
      {"a target past the bound", "GET /" + big + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "431 GET /h{8000,9000} in=0 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(c.request);
    shutdownSend();
    EXPECT_EQ(takeUntilClosed(), k431);
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_TRUE(std::regex_match(heard()[0], std::regex(c.heard)))
        << heard()[0].substr(0, 64) << "... (" << heard()[0].size() << " bytes)";
    EXPECT_TRUE(waitSessionGone());
  }
}

}  // namespace
}  // namespace tarnwick::http
