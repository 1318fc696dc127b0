// What only a socket shows about the HTTP layer: connection reuse rules, pipelining, TLS
// session resumption, and the accept loop's back-off when the process runs out of file
// descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

struct Read {
  std::string data;
  bool closed = false;  // the peer closed; false when `seconds` passed with the line open
};

// Reads until `until` has arrived (when given), the peer closes, or `seconds` pass.
Read readFor(int fd, double seconds, const std::string& until = "") {
  Read r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && r.data.find(until) != std::string::npos) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  return r;
}

void sendAll(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(Transport, KeepAliveRulesOfHttp10And11) {
  Server server(defaultOptions());
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    bool staysOpen;
    bool saysKeepAlive;
    bool saysClose;
  };
  const Case cases[] = {
      {"1.0 closes by default", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", false,
       false, false},
      {"1.0 with keep-alive stays open", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n", true, true, false},
      {"1.1 stays open by default", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", true, false, false},
      {"1.1 with close closes", "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(server.httpPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    Read first = readFor(fd, 5, "\r\n\r\nok");
    EXPECT_EQ(first.data.rfind(c.statusLine, 0), 0u) << first.data;
    EXPECT_EQ(first.data.find("Connection: keep-alive") != std::string::npos, c.saysKeepAlive);
    EXPECT_EQ(first.data.find("Connection: close") != std::string::npos, c.saysClose);
    Read after = readFor(fd, c.staysOpen ? 0.3 : 5);
    EXPECT_EQ(after.closed, !c.staysOpen);
    if (c.staysOpen) {
      // The connection really is reusable.
      sendAll(fd, c.request);
      EXPECT_NE(readFor(fd, 5, "\r\n\r\nok").data.find("200 OK"), std::string::npos);
    }
    ::close(fd);
  }
}

TEST(Transport, PipelinedRequestsAreAnsweredInOrder) {
  Server server(defaultOptions());
  int fd = connectTo(server.httpPort());
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
          "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
          "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  Read r = readFor(fd, 5);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  size_t first = r.data.find("HTTP/1.1 200 OK");
  size_t second = r.data.find("HTTP/1.1 404 Not Found");
  size_t third = r.data.find("HTTP/1.1 200 OK", first + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos) << r.data;
}

// One GET /healthz over HTTP/1.1 on a fresh TLS connection, offering `session` when given.
// Returns whether the handshake resumed, or -1 on any failure; `*ticket` gets the session the
// connection ended with (the server's ticket arrives with the reply).
int getOverTls(SSL_CTX* ctx, int port, SSL_SESSION* session, SSL_SESSION** ticket) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (session) SSL_set_session(ssl, session);
  int result = -1;
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, get.data(), static_cast<int>(get.size())) > 0) {
    std::string reply;
    char buf[512];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, n);
    if (reply.rfind("HTTP/1.1 200 OK", 0) == 0) result = SSL_session_reused(ssl);
    // Freed without a close_notify of its own, a connection's session counts as broken and
    // is never offered again.
    SSL_shutdown(ssl);
  }
  if (ticket) *ticket = SSL_get1_session(ssl);
  SSL_free(ssl);
  ::close(fd);
  return result;
}

// A client that saved its session resumes on every later connection, whichever pool thread
// takes it, over TLS 1.3 and 1.2: new connections are then far cheaper for both sides.
TEST(Transport, TlsSessionsResumeWhicheverThreadServes) {
  Server server;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_SESSION* session = nullptr;
    ASSERT_EQ(getOverTls(ctx, server.httpsPort(), nullptr, &session), 0);
    ASSERT_NE(session, nullptr);
    // Eight connections per pool thread, from as many clients at once: overlapping
    // handshakes spread over the threads, so every thread almost surely takes some.
    inParallel(threads, [&](unsigned client) {
      for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(getOverTls(ctx, server.httpsPort(), session, nullptr), 1)
            << "client " << client << ", connection " << i;
      }
    });
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
  }
}

// Keep-alive clients that all connect at once are first taken by whichever threads wake
// first, and some are then moved to others: every one is answered, and goes on being answered
// on the same connection, over plain TCP and over TLS.
TEST(Transport, ABurstOfKeepAliveClientsIsServedWhole) {
  Server server(defaultOptions());
  const unsigned n = 8 * std::max(1u, std::thread::hardware_concurrency());
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<int> plain;
  for (unsigned i = 0; i < n; ++i) plain.push_back(connectTo(server.httpPort()));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::vector<int> tlsFds;
  for (unsigned i = 0; i < n; ++i) tlsFds.push_back(connectTo(server.httpsPort()));
  std::vector<SSL*> tls;
  for (int fd : tlsFds) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    tls.push_back(ssl);
  }
  for (int round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < n; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", connection " + std::to_string(i));
      ASSERT_GE(plain[i], 0);
      sendAll(plain[i], get);
      Read r = readFor(plain[i], 5, "\r\n\r\nok");
      EXPECT_EQ(r.data.rfind("HTTP/1.1 200 OK", 0), 0u) << r.data;
      EXPECT_FALSE(r.closed);
      ASSERT_GT(SSL_write(tls[i], get.data(), static_cast<int>(get.size())), 0);
      std::string reply;
      char buf[512];
      while (reply.find("\r\n\r\nok") == std::string::npos) {
        int got = SSL_read(tls[i], buf, sizeof buf);
        if (got <= 0) break;
        reply.append(buf, got);
      }
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    }
  }
  for (SSL* ssl : tls) SSL_free(ssl);
  for (int fd : tlsFds) ::close(fd);
  for (int fd : plain) ::close(fd);
  SSL_CTX_free(ctx);
  EXPECT_EQ(server.log().find("dropping a connection"), std::string::npos) << server.log();
}

TEST(Transport, AcceptBacksOffWhenOutOfDescriptorsAndRecovers) {
  Server server(defaultOptions());
  // Leave the server only a few descriptors beyond those it holds already.
  rlim_t held0 = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    ++held0;
  }
  rlimit tight{held0 + 8, held0 + 8};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    int fd = connectTo(server.httpPort());
    if (fd >= 0) held.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.log().find("retrying in") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = server.log();
  EXPECT_NE(log.find("http: Accept error: accept: too many open files; retrying in 5ms\n"),
            std::string::npos)
      << log;
  for (int fd : held) ::close(fd);
  // The listener did not stop: once descriptors are free again it serves as before.
  Response r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = call(server, Proto::Http11, "GET", "/healthz", "", false);
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(log.find("HTTP listen"), std::string::npos);
}

TEST(Transport, ClientsThatVanishMidRequestLeaveTheServerServing) {
  Server server(defaultOptions());
  const char* partials[] = {
      "GET /heal",
      "POST /mgmt/tm/transaction HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"a\":",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const char* p : partials) {
    SCOPED_TRACE(p);
    int fd = connectTo(server.httpPort());
    sendAll(fd, p);
    ::close(fd);
    int tls = connectTo(server.httpsPort());
    sendAll(tls, std::string("\x16\x03\x01\x02\x00\x01", 6));
    ::close(tls);
  }
  EXPECT_EQ(call(server, Proto::Http2Tls, "GET", "/healthz").status, 200);
  EXPECT_EQ(call(server, Proto::Http11, "GET", "/healthz").status, 200);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace e2e
