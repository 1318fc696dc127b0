// The HTTP/2 session in process, over a connected pair of local stream sockets, with an
// nghttp2 client on the other end. What an idle connection gives back must come back whole:
// requests after the session went quiet (its frame buffer's pages dropped) get their replies
// exactly, large ones over many DATA frames too; and a request whose bytes arrive faster than
// one turn of the read loop takes is read whole.
#include "http/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/options.h"
#include "http/router.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Session = Http2Session;

constexpr auto kHang = std::chrono::seconds(10);
// Past the session's quiet period, after which it drops its frame buffer's pages.
constexpr auto kPastQuiet = std::chrono::milliseconds(400);

// A reply body of `n` bytes that shows where each byte belongs: a lost or zeroed page shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

const Router& router() {
  static const Router r = [] {
    Router r;
    r.handle("/healthz", [](Reply& reply, const Request&) { reply.write("ok"); });
    r.handle("/big", [](Reply& reply, const Request&) {
      reply.header().set("Content-Type", "text/plain; charset=utf-8");
      reply.write(pattern(40000));
    });
    r.handle("/size", [](Reply& reply, const Request& request) {
      reply.write("size=" + std::to_string(request.body.size()) +
                  (request.body == pattern(request.body.size()) ? " intact" : " garbled"));
    });
    return r;
  }();
  return r;
}

const ServerOptions& options() {
  static const ServerOptions o = [] {
    ServerOptions o;
    o.name = "test";
    o.maxBodyBytes = 1u << 20;
    o.maxHeaderBytes = 16u << 10;
    return o;
  }();
  return o;
}

struct Reply2 {
  std::string status;
  std::string body;
  bool closed = false;
};

// An nghttp2 client on the test's end of the pair, driven by hand between turns of the loop.
class Client {
 public:
  explicit Client(Socket s) : socket_(std::move(s)) {
    socket_.non_blocking(true);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
               const uint8_t* v, size_t vl, uint8_t, void* u) {
          auto* me = static_cast<Client*>(u);
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status") {
            me->replies_[f->hd.stream_id].status.assign(reinterpret_cast<const char*>(v), vl);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<Client*>(u)->replies_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
          static_cast<Client*>(u)->replies_[id].closed = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Submits a request; `body`, if any, goes in DATA frames as large as the window allows.
  int32_t submit(const std::string& method, const std::string& path, std::string body = {}) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{(uint8_t*)n, (uint8_t*)v.data(), strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string scheme = "https", authority = "127.0.0.1";
    const nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme),
                                  nv(":authority", authority), nv(":path", path)};
    bodies_.push_back(std::make_unique<Body>(Body{std::move(body), 0}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      size_t n = std::min(length, b->bytes.size() - b->sent);
      std::memcpy(buf, b->bytes.data() + b->sent, n);
      b->sent += n;
      if (b->sent == b->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const bool withBody = !bodies_.back()->bytes.empty();
    return nghttp2_submit_request(session_, nullptr, headers, 4, withBody ? &provider : nullptr,
                                  nullptr);
  }

  // Runs the session's loop and the client until stream `id` is closed.
  const Reply2& await(asio::io_context& ioc, int32_t id) {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (!replies_[id].closed) {
      if (std::chrono::steady_clock::now() > until) ADD_FAILURE() << "stream " << id << " hangs";
      if (std::chrono::steady_clock::now() > until) break;
      pump();
      ioc.run_for(std::chrono::milliseconds(1));
    }
    return replies_[id];
  }

  // Sends what the client has to send and reads what has arrived, without waiting.
  void pump() {
    for (;;) {
      if (pending_.empty()) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        pending_.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      boost::system::error_code ec;
      std::size_t sent = socket_.write_some(asio::buffer(pending_), ec);
      if (ec == asio::error::would_block) break;
      ASSERT_FALSE(ec) << ec.message();
      pending_.erase(0, sent);
    }
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        eof_ = true;
        break;
      }
      ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n), 0);
    }
  }

  bool eof() const { return eof_; }
  void shutdown() { socket_.shutdown(Socket::shutdown_send); }

 private:
  struct Body {
    std::string bytes;
    size_t sent;
  };
  Socket socket_;
  nghttp2_session* session_ = nullptr;
  std::string pending_;
  std::vector<std::unique_ptr<Body>> bodies_;
  std::map<int32_t, Reply2> replies_;
  bool eof_ = false;
};

class Http2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    Socket serverEnd(ioc_);
    Socket clientEnd(ioc_);
    asio::local::connect_pair(clientEnd, serverEnd);
    auto s = Session::serve(SessionTransport(std::move(serverEnd)), router(), options(), "test",
                            ConnectionToken());
    ASSERT_TRUE(s);
    session_ = s;
    client_ = std::make_unique<Client>(std::move(clientEnd));
  }

  // The client ends its side; the session must end and be freed.
  void TearDown() override {
    client_->shutdown();
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (!session_.expired() && std::chrono::steady_clock::now() < until) {
      client_->pump();
      ioc_.run_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(session_.expired()) << "the session outlives its connection";
  }

  // Lets the connection sit idle past the quiet period, the session's loop running.
  void idle() {
    const auto until = std::chrono::steady_clock::now() + kPastQuiet;
    while (std::chrono::steady_clock::now() < until) {
      client_->pump();
      ioc_.run_for(std::chrono::milliseconds(5));
    }
  }

  asio::io_context ioc_{1};
  std::weak_ptr<Session> session_;
  std::unique_ptr<Client> client_;
};

TEST_F(Http2SessionTest, RepliesComeWholeAfterTheConnectionWentQuiet) {
  const std::string big = pattern(40000);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Reply2& small = client_->await(ioc_, client_->submit("GET", "/healthz"));
    EXPECT_EQ(small.status, "200");
    EXPECT_EQ(small.body, "ok");
    idle();
    const Reply2& large = client_->await(ioc_, client_->submit("GET", "/big"));
    EXPECT_EQ(large.status, "200");
    EXPECT_EQ(large.body.size(), big.size());
    EXPECT_TRUE(large.body == big) << "the body differs from what the handler wrote";
    idle();
  }
}

TEST_F(Http2SessionTest, ABodyArrivingFasterThanOneTurnReadsIsReadWhole) {
  // Far more than the read loop takes in one turn (four reads of 16 KiB), in one go.
  const std::string body = pattern(300000);
  const int32_t a = client_->submit("POST", "/size", body);
  const int32_t b = client_->submit("POST", "/size", pattern(70000));
  const Reply2& first = client_->await(ioc_, a);
  EXPECT_EQ(first.status, "200");
  EXPECT_EQ(first.body, "size=300000 intact");
  const Reply2& second = client_->await(ioc_, b);
  EXPECT_EQ(second.body, "size=70000 intact");
}

}  // namespace
}  // namespace tarnwick::http
