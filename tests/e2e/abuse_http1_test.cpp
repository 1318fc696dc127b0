// Malformed HTTP/1.x on raw connections: each ends only its own connection, with a reply
// from the set its case allows, and the server serves on with no descriptor left behind.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

// Each test starts one server and walks a table of byte strings, sending every one on a new plain
// connection and reading until the server ends it. The first test half-closes after sending and
// accepts a set of statuses per case, then checks that the process and its descriptor count held
// up. The second keeps its sending side open and demands an exact 400 and a close. Since the cases
// of a test share one server, harm done by one can surface in a later one.
TEST(AbuseHttp1, MalformedRequestsEndOnlyTheirConnection) {
  Server server(abuseOptions());
  const pid_t pid = server.pid();
  // Counted before the first case and not updated later, so leaks add up: one lost descriptor per
  // case would pass twice and fail the third check, at base + 3.
  const int base = baselineFdCount(server);
  struct Case {
    const char* name;
    std::string bytes;
    std::set<int> statuses;  // what may come back; 0 stands for no reply at all
  };
  // Ends after the Host line, without the blank line that closes the headers, so a case can append
  // fields and must then supply that blank line itself.
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
  // Bytes that hold a NUL are built with an explicit length, as conversion from a plain literal
  // stops at the first NUL: the method case would shrink from 26 bytes to "GE".
  const Case cases[] = {
      {"blank lines only", "\r\n\r\n\r\n\r\n", {0, 400}},
      {"binary noise", std::string("\x01\xff\x00\x7f garbage\r\n\r\n", 16), {0, 400}},
      {"a negative Content-Length", get + "Content-Length: -1\r\n\r\n", {400}},
      {"a Content-Length past 64 bits",
       get + "Content-Length: 99999999999999999999999\r\n\r\n",
       {400, 413}},
      {"two different Content-Lengths",
       get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {400}},
      {"a list as Content-Length", get + "Content-Length: 1, 2\r\n\r\nab", {400}},
      {"chunked and a Content-Length",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
       "\r\n0\r\n\r\n",
       {200, 400}},
      {"a chunk size past 64 bits",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffffff\r\nab\r\n",
       {400, 413}},
      {"a chunk size that is no number",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       {400}},
      {"an unknown transfer coding",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nab",
       {0, 200, 400, 501}},
      {"HTTP/9.9", "GET /healthz HTTP/9.9\r\nHost: a\r\n\r\n", {0, 200, 400, 505}},
      {"no version", "GET /healthz\r\nHost: a\r\n\r\n", {0, 400}},
      {"a folded first header", "GET /healthz HTTP/1.1\r\n Host: a\r\n\r\n", {0, 200, 400}},
      {"a header without a colon", get + "NoColonHere\r\n\r\n", {400}},
      {"a NUL in the method", std::string("GE\0T /healthz HTTP/1.1\r\n\r\n", 26), {0, 400}},
      {"a NUL in a header value", get + std::string("X-A: a\0b\r\n\r\n", 12), {400}},
      {"a 2 MiB header line", get + "X-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", {431}},
      {"ten thousand small headers",
       [&] {
         std::string s = get;
         // The lines run from 8 bytes (X-0) to 11 (X-9999), 108,890 bytes in all, so this case
         // strains the number of fields where the 2 MiB one strains a single line.
         for (int i = 0; i < 10000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       {200, 431}},
      {"a 100 KiB method",
       std::string(100 << 10, 'M') + " /healthz HTTP/1.1\r\n\r\n",
       {0, 200, 400}},
      {"a 900 KiB target",
       "GET /" + std::string(900 << 10, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {404, 431}},
      {"an authority-form target", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", {400}},
      {"an asterisk target for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", {400}},
      {"a cleartext upgrade to h2",
       get + "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
             "AAMAAABk\r\n\r\n",
       {200}},
      {"the h2 preface on the plain port", std::string(kPreface), {0, 400, 505}},
      {"a TLS ClientHello on the plain port",
       std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
       {0, 400}},
      {"a good request, then noise", get + "\r\n" + std::string("\x16\x03\x01\xff\xff", 5), {200}},
      {"a body that never ends",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab",
       {0, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainConn conn(server.httpPort());
    ASSERT_TRUE(conn.ok());
    // The result goes unchecked because a server may refuse a 2 MiB line and close before taking
    // all of it; the reply decides the case.
    conn.send(c.bytes);
    // The end of what this client sends: every case then ends with a reply or a close.
    conn.shutdownWrite();
    std::string got = conn.readAll();
    EXPECT_TRUE(conn.peerClosed()) << "the server kept a half-closed connection open";
    RawReply r = parseReply(got);
    EXPECT_TRUE(c.statuses.count(r.status)) << "status " << r.status << ": " << got.substr(0, 200);
    // Stops the test here, since the remaining cases would only report the same dead server again.
    ASSERT_TRUE(server.running()) << server.log();
    // conn is still in scope, so the server has to release its own descriptor without waiting for
    // the client object to go away.
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
  }
  expectServing(server);
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

// The plain port speaks HTTP/1.x only. A client with HTTP/2 prior knowledge that keeps its side
// open, as curl --http2-prior-knowledge does, is told 400 and closed at once rather than left
// waiting for a SETTINGS frame that never comes.
TEST(AbuseHttp1, Http2PriorKnowledgeOnThePlainPortGets400AndAClose) {
  Server server(abuseOptions());
  // The lengths are spelled out because this string and the next begin with a NUL byte and would
  // otherwise be empty.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string windowUpdate("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x3f\xff\x00\x01", 13);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"the preface alone", std::string(kPreface)},
      {"the preface and an empty SETTINGS", std::string(kPreface) + settings},
      {"what curl sends first", std::string(kPreface) + settings + windowUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainConn conn(server.httpPort());
    ASSERT_TRUE(conn.ok());
    // No half-close follows, so a close seen below is the server's decision and not its answer to
    // the end of input.
    ASSERT_TRUE(conn.send(c.bytes));
    std::string got = conn.readAll();
    EXPECT_TRUE(conn.peerClosed()) << "the connection stayed open: " << got;
    RawReply r = parseReply(got);
    EXPECT_EQ(r.status, 400) << got;
    EXPECT_EQ(lower(r.header("Connection")), "close") << got;
    // Position 0 means that nothing, such as an HTTP/2 frame, precedes the status line.
    EXPECT_EQ(got.find("HTTP/1.1 400 Bad Request\r\n"), 0u) << got;
  }
  expectServing(server);
}

}  // namespace
}  // namespace e2e::abuse
