// The process as clients and operators see it: start-up, listeners, routing replies, TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "tls_client.h"

namespace e2e {
namespace {

// One server process serves every TEST_F in this suite: it starts before the first test and is
// deleted after the last, so its log holds what earlier tests caused. Tests therefore search the
// log for a line and do not compare it whole. Tests that need a start of their own, or one that
// fails, use plain TEST with a local Server.
class Spine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server::Options o = defaultOptions();
    o.fixedPorts = true;  // the start line is checked against the addresses as given
    server_ = new Server(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* Spine::server_ = nullptr;

const Proto kAllProtos[] = {Proto::Http10, Proto::Http11, Proto::Http11Tls, Proto::Http2Tls};

// Four protocols times five methods, each sent without a token, so a reply that depended on the
// method or on a login would show up here.
TEST_F(Spine, HealthzAnswersAnyMethodOnEveryProtocolWithoutToken) {
  for (Proto proto : kAllProtos) {
    for (const char* method : {"GET", "POST", "DELETE", "PATCH", "HEAD"}) {
      SCOPED_TRACE(protoName(proto) + " " + method);
      Response r = call(*server_, proto, method, "/healthz", "", /*withToken=*/false);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      // A HEAD reply carries no body, yet its Content-Length must still be 2, the length of the
      // "ok" that GET would get.
      EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "ok");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("Content-Length"), "2");
      EXPECT_TRUE(r.hasHeader("Date"));
    }
  }
}

// A reply in another version would still have status 200, so the version curl reports is what gets
// compared.
TEST_F(Spine, NegotiatesTheProtocolCurlAskedFor) {
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "GET", "/healthz").httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(call(*server_, Proto::Http11Tls, "GET", "/healthz").httpVersion, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(call(*server_, Proto::Http10, "GET", "/healthz").httpVersion, CURL_HTTP_VERSION_1_0);
}

TEST_F(Spine, LogsTheStartLineWithTheAddressesAsGiven) {
  std::string expected = "tarnwick listening on 127.0.0.1:" + std::to_string(server_->httpsPort()) +
                         " (HTTPS) and 127.0.0.1:" + std::to_string(server_->httpPort()) +
                         " (HTTP)\n";
  std::string log = server_->log();
  // The time stamp is matched by its shape alone. Group 1 is the rest of the line with its
  // newline, which is why the expected text ends in one too. The search takes the first stamped
  // line it finds, so the start line has to come before any other.
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*\n))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_EQ(m[1].str(), expected);
}

// Replies whose bytes are the contract: checked on the wire, not through a client library.
TEST_F(Spine, RouterRepliesByteForByte) {
  // Each entry of mustContain may stand anywhere in the reply, in any order, while body must equal
  // everything after the blank line.
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> mustContain;
    std::string body;  // expected body after the blank line
  };
  // This also holds the blank line that ends the headers, so a case appends it last. The two
  // requests answered with 400 leave it out, because there the server must say "Connection: close"
  // of its own accord. The h2c case leaves it out because it sends a Connection header of its own.
  const std::string close = "Connection: close\r\n\r\n";
  std::vector<Case> cases = {
      {"trailing-slash redirect with query, GET",
       "GET /mgmt/shared/file-transfer/uploads?x=1 HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 301 Moved Permanently\r\n",
        "Location: /mgmt/shared/file-transfer/uploads/?x=1\r\n",
        "Content-Type: text/html; charset=utf-8\r\n"},
       "<a href=\"/mgmt/shared/file-transfer/uploads/?x=1\">Moved Permanently</a>.\n\n"},
      {"trailing-slash redirect, POST has no body",
       "POST /mgmt/tm/ltm/profile/client-ssl HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n" + close,
       {"HTTP/1.1 301 Moved Permanently\r\n", "Location: /mgmt/tm/ltm/profile/client-ssl/\r\n",
        "Content-Length: 0\r\n"},
       ""},
      {"clean-path redirect of a doubled slash",
       "GET /mgmt//tm/transaction HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 301 Moved Permanently\r\n", "Location: /mgmt/tm/transaction\r\n"},
       "<a href=\"/mgmt/tm/transaction\">Moved Permanently</a>.\n\n"},
      {"clean-path redirect of a dot segment",
       "GET /mgmt/tm/./transaction HTTP/1.1\r\nHost: a\r\n" + close,
       {"Location: /mgmt/tm/transaction\r\n"},
       "<a href=\"/mgmt/tm/transaction\">Moved Permanently</a>.\n\n"},
      {"not found",
       "GET /nope HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
        "X-Content-Type-Options: nosniff\r\n", "Content-Length: 19\r\n"},
       "404 page not found\n"},
      {"/healthz/ is not /healthz",
       "GET /healthz/ HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 404 Not Found\r\n"},
       "404 page not found\n"},
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"},
       ""},
      {"GET * is refused and closes",
       "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n", "Content-Length: 0\r\n"},
       ""},
      {"unparsable request",
       "GARBAGE\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n"},
       "400 Bad Request"},
      {"h2c upgrade is ignored on the plain port",
       "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n"},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = rawExchange(server_->httpPort(), c.request, 2.0);
    for (const auto& s : c.mustContain) EXPECT_NE(reply.find(s), std::string::npos) << reply;
    size_t split = reply.find("\r\n\r\n");
    // This has to stop the test: with no blank line, split is npos, and npos + 4 wraps round to 3,
    // so the next line would compare a piece of the status line.
    ASSERT_NE(split, std::string::npos) << reply;
    // The 4 skips the blank line's own CR LF CR LF. The rest is compared to its end, so stray
    // bytes after the body fail as well.
    EXPECT_EQ(reply.substr(split + 4), c.body);
    // Checked for each case, though it matters most for the h2c one: an ignored upgrade must not
    // be answered or echoed.
    EXPECT_EQ(reply.find("Upgrade"), std::string::npos);
  }
}

TEST_F(Spine, HostileLocationBytesArePercentEncoded) {
  // A query that tries to smuggle a header; the request line itself cannot hold CR or LF, so
  // try the encodings that reach the redirect.
  std::string reply = rawExchange(
      server_->httpPort(),
      "GET /mgmt/shared/file-transfer/uploads?a=%0d%0aSet-Cookie:x HTTP/1.1\r\nHost: a\r\n"
      "Connection: close\r\n\r\n");
  // The escapes come back exactly as they were sent, neither decoded nor encoded a second time.
  EXPECT_NE(reply.find("Location: /mgmt/shared/file-transfer/uploads/?a=%0d%0aSet-Cookie:x\r\n"),
            std::string::npos)
      << reply;
  // Had %0d%0a been decoded on the way into Location, Set-Cookie would begin a header line of its
  // own.
  EXPECT_EQ(reply.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(Spine, PlainHttpOnTheTlsPortGetsTheRaw400) {
  for (const char* req :
       {"GET / HTTP/1.1\r\n\r\n", "POST /x HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.0\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\n\r\n", "PUT /a HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(req);
    // The whole reply is compared: it says HTTP/1.0 whatever version was asked for, and has no
    // headers between status line and text.
    EXPECT_EQ(rawExchange(server_->httpsPort(), req),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  // Searched once after the loop, so it shows that such a line was logged, not one for each
  // request.
  EXPECT_NE(server_->log().find(": client sent an HTTP request to an HTTPS server\n"),
            std::string::npos);
  // Other plain text only fails the handshake; the listener goes on.
  EXPECT_EQ(rawExchange(server_->httpsPort(), "hello there\r\n"), "");
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "GET", "/healthz").status, 200);
}

TEST_F(Spine, AlpnAndProtocolVersions) {
  // As the cases fill it, a probe holds the ALPN names offered, the lowest and highest TLS
  // version, and the server name. The expected alpn is compared only when the case connects.
  struct Case {
    const char* name;
    TlsProbe probe;
    bool connects;
    const char* alpn;
  };
  // In the first case the client lists http/1.1 ahead of h2 and must still get h2, so the server's
  // order decides. Offering no ALPN at all connects with an empty name, whereas offering only
  // names the server lacks fails the handshake.
  const Case cases[] = {
      {"h2 preferred", {{"http/1.1", "h2"}, 0, 0, ""}, true, "h2"},
      {"http/1.1 only", {{"http/1.1"}, 0, 0, ""}, true, "http/1.1"},
      {"no ALPN", {{}, 0, 0, ""}, true, ""},
      {"neither offered", {{"spdy/3", "h2c"}, 0, 0, ""}, false, ""},
      {"TLS 1.1 refused", {{"h2"}, TLS1_VERSION, TLS1_1_VERSION, ""}, false, ""},
      {"TLS 1.2 accepted", {{"h2"}, TLS1_2_VERSION, TLS1_2_VERSION, ""}, true, "h2"},
      {"TLS 1.3 accepted", {{"h2"}, TLS1_3_VERSION, TLS1_3_VERSION, ""}, true, "h2"},
      {"any SNI gets the one certificate", {{"h2"}, 0, 0, "other.example"}, true, "h2"},
  };
  // Right after start-up the pool threads share one set of TLS settings; a moment later each
  // has its own, made alike. Both must behave the same, on whichever thread takes a connection:
  // so after the first round, two rounds per thread run at once.
  const std::string cert = probeTls(server_->httpsPort(), {}).certPEM;
  ASSERT_FALSE(cert.empty());
  auto round = [&](unsigned n) {
    for (const auto& c : cases) {
      // gtest keeps traces per thread, so this is set inside the lambda, and a failure in a
      // parallel round names its own case and round.
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(n));
      TlsOutcome out = probeTls(server_->httpsPort(), c.probe);
      EXPECT_EQ(out.connected, c.connects) << out.error;
      if (c.connects) {
        EXPECT_EQ(out.alpn, c.alpn);
        EXPECT_EQ(out.certPEM, cert);
        EXPECT_EQ(out.chainLength, 1);
      }
    }
  };
  round(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // hardware_concurrency may return 0 when the count is unknown, hence the max with 1. With 8
  // hardware threads, 16 rounds run at once.
  inParallel(2 * std::max(1u, std::thread::hardware_concurrency()),
             [&](unsigned n) { round(n + 1); });
  // The cases that must not connect, such as TLS 1.1, leave these lines behind.
  EXPECT_NE(server_->log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
}

// The server's own certificate is handed to curl as the trusted root, so what remains to decide
// the result is whether the certificate names the host. It names localhost and tarnwick but not
// the address 127.0.0.1.
TEST_F(Spine, HostNamesVerifyOnceTheCertificateIsTrusted) {
  std::string pem = probeTls(server_->httpsPort(), {}).certPEM;
  ASSERT_FALSE(pem.empty());
  struct Case {
    const char* host;
    bool ok;
  };
  for (const Case& c :
       {Case{"localhost", true}, Case{"tarnwick", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.host);
    CURL* h = curl_easy_init();
    std::string url =
        "https://" + std::string(c.host) + ":" + std::to_string(server_->httpsPort()) + "/healthz";
    // An entry of the form host:port:address makes curl connect to loopback without asking DNS,
    // which could not be relied on to know the name tarnwick.
    std::string resolve =
        std::string(c.host) + ":" + std::to_string(server_->httpsPort()) + ":127.0.0.1";
    curl_slist* rs = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, rs);
    // CURL_BLOB_COPY has curl keep its own copy, so the blob need not outlive the call that sets
    // it.
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(h);
    EXPECT_EQ(rc == CURLE_OK, c.ok) << curl_easy_strerror(rc);
    // curl keeps only a pointer to this list, so it may be freed only after the transfer.
    curl_slist_free_all(rs);
    curl_easy_cleanup(h);
  }
  // Against the system's roots the certificate is refused, and the server logs it and goes on.
  Request r;
  r.url = server_->httpsURL("/healthz", "localhost");
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // No CA is set on this handle, so curl falls back to its default roots, and a certificate made
  // by the server itself has no chain to them.
  EXPECT_NE(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(call(*server_, Proto::Http11Tls, "GET", "/healthz").status, 200);
}

// The answer is 404 and not a refusal for the missing token, so an unknown path is settled before
// the token matters. The login path with a slash added counts as unknown too.
TEST_F(Spine, UnknownPathsWithoutTokenStillGetRouterReplies) {
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "GET", "/", "", false).status, 404);
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "GET", "/mgmt/shared/authn/login/", "", false).status,
            404);
}

TEST(SpineProcess, TwoStartsPresentDifferentCertificates) {
  Server a(defaultOptions());
  Server b(defaultOptions());
  std::string pa = probeTls(a.httpsPort(), {}).certPEM;
  std::string pb = probeTls(b.httpsPort(), {}).certPEM;
  // If the first probe failed, an empty pa would differ from any real pb, and the test would pass
  // without showing anything.
  ASSERT_FALSE(pa.empty());
  EXPECT_NE(pa, pb);
}

// Holds a port with a listening socket, so the server cannot bind it. With `sharing`, the
// socket lets others of the same user listen beside it, as the server's own sockets do.
int occupy(int port, bool sharing = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed even if closed connections on this port still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before bind. Linux lets sockets share a listening port only when each of them has
  // set this option and they belong to the same user.
  if (sharing) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  // The caller owns the descriptor, and the port stays held until it is closed.
  return fd;
}

TEST(SpineProcess, PortInUseEndsTheProcessWithItsFatalLine) {
  struct Case {
    const char* name;
    bool plainTaken;
    bool tlsTaken;
    const char* fatal;
    const char* absent;  // the other listener's fatal line
    bool sharing;        // the holder would share the port: the server still must not join it
  };
  // Neither prefix is contained in the other, since "HTTPS" puts an S before the space, so
  // searching for one cannot match the other's line.
  const char* plainFatal = "HTTP listen: listen tcp 127.0.0.1:";
  const char* tlsFatal = "HTTPS listen: listen tcp 127.0.0.1:";
  const Case cases[] = {
      {"plain port taken", true, false, plainFatal, tlsFatal, false},
      {"TLS port taken", false, true, tlsFatal, plainFatal, false},
      {"plain port taken by a sharer", true, false, plainFatal, tlsFatal, true},
      {"TLS port taken by a sharer", false, true, tlsFatal, plainFatal, true},
      // The plain listener opens first, so its failure is the one reported.
      {"both ports taken", true, true, plainFatal, tlsFatal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int plainPort = freePort();
    // Two calls may yield the same number. One held port would then block both listeners, and a
    // case that takes only the TLS port would see the plain listener's fatal line.
    int tlsPort = freePort();
    while (tlsPort == plainPort) tlsPort = freePort();
    // The ports are taken before the server starts, and -1 marks one left free, which the clean-up
    // below skips.
    int plainFd = c.plainTaken ? occupy(plainPort, c.sharing) : -1;
    int tlsFd = c.tlsTaken ? occupy(tlsPort, c.sharing) : -1;
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    // The server ends without ever becoming ready, so there is nothing to wait for but its exit.
    o.waitReady = false;
    o.args = {"--https-addr", "127.0.0.1:" + std::to_string(tlsPort), "--http-addr",
              "127.0.0.1:" + std::to_string(plainPort)};
    Server s(o);
    // A listener that cannot open ends the process with 1, while refused flags, in the next test,
    // end it with 2.
    EXPECT_EQ(s.waitExit(20), 1);
    std::string log = s.log();
    size_t start = log.find("tarnwick listening on ");
    size_t fatal = log.find(c.fatal);
    EXPECT_NE(start, std::string::npos) << log;
    EXPECT_NE(fatal, std::string::npos) << log;
    // The start line is written before the ports are opened, so it appears even in a failed start,
    // ahead of the fatal line.
    EXPECT_LT(start, fatal);
    EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
    // Closed only after the server has ended, so the port was held for its whole life.
    if (plainFd >= 0) ::close(plainFd);
    if (tlsFd >= 0) ::close(tlsFd);
  }
}

TEST(SpineProcess, BadFlagsStopBeforeListening) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Refused in turn: an unknown flag, an address without a colon, an IPv6 address without
  // brackets, and a port above 65535. Asking for help is no error and ends with 0.
  const Case cases[] = {
      {{"--bogus"}, 2},
      {{"--http-addr", "8080"}, 2},
      {{"--https-addr", "::1:443"}, 2},
      {{"--http-addr", "127.0.0.1:99999"}, 2},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    // A case may have a single argument, as --bogus does, so the second is added to the label only
    // if there is one.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    o.waitReady = false;
    o.args = c.args;
    Server s(o);
    EXPECT_EQ(s.waitExit(10), c.status);
    std::string log = s.log();
    // Only refusals are held to one line; the length of the help text is left open.
    if (c.status == 2) {
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_EQ(log.find("listening"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace e2e
