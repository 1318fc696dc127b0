// Clients that vanish at any point of a request or a reply, on every protocol: the server
// serves on, stores nothing they sent, and keeps no descriptor of theirs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

// Seeds the server with two large objects, records its descriptor count and stored state, then
// runs a table of clients that each break off at a different point. After each client the
// descriptor count must settle near the recorded baseline and the process must still run. At the
// end, full replies are fetched over three protocols, and the state is compared with the earlier
// snapshot.
TEST(AbuseVanish, ClientsThatVanishAnywhereLeaveTheServerServingAndNoDescriptorsBehind) {
  AdminServer s;
  const pid_t pid = s->pid();
  // A profile and an upload larger than the socket buffers (the clients below that read
  // nothing keep theirs small), so that a reply to either is still being written when its
  // client goes.
  const std::string blob(3 << 20, 'b');
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/big",
                 "{\"blob\":\"" + blob + "\"}")
                .status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/big.bin",
                 std::string(3 << 20, 'u'))
                .status,
            200);
  // Both baselines are taken after the two seeding requests, so the big profile and big.bin count
  // as expected state.
  const int base = baselineFdCount(*s);
  const std::string before = s.state();
  // Two empty snapshots would compare equal at the end and prove nothing, so an empty one stops
  // the test here.
  ASSERT_FALSE(before.empty());

  const int http = s->httpPort(), https = s->httpsPort(), admin = s.adminPort();
  const std::string bigGet =
      "GET /mgmt/tm/ltm/profile/client-ssl/big HTTP/1.1\r\nHost: a\r\n" + tokenLine() + "\r\n";
  // The head has no blank line yet: each case appends its own framing header and ends the head
  // itself.
  const std::string uploadHead =
      "POST /mgmt/shared/file-transfer/uploads/vanished HTTP/1.1\r\n"
      "Host: a\r\n" +
      tokenLine();
  struct Case {
    const char* name;
    // The lambdas capture the ports and request strings by reference, so they may only run while
    // this test's locals are alive.
    std::function<void()> vanish;  // the client is gone when this returns
  };
  const Case cases[] = {
      {"plain: mid request line", [&] { PlainConn(http).send("GET /heal"); }},
      {"plain: mid header",
       [&] {
         PlainConn(http).send("GET /healthz HTTP/1.1\r\nHost: a\r\nX-Long: " +
                              std::string(3000, 'a'));
       }},
      {"plain: mid body",
       [&] {
         PlainConn(http).send(uploadHead + "Content-Length: 100000\r\n\r\n" +
                              std::string(5000, 'v'));
       }},
      {"plain: mid chunked body",
       [&] {
         // The chunk size is hexadecimal: 1000 announces 4096 bytes and only 100 follow, so the
         // server is left waiting inside the first chunk.
         PlainConn(http).send(uploadHead + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" +
                              std::string(100, 'v'));
       }},
      {"plain: after 100 Continue",
       [&] {
         PlainConn c(http);
         c.send(uploadHead + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
         // Waiting for the interim reply means the server has accepted the head and expects ten
         // body bytes that never come.
         c.readUntil("100 Continue");
       }},
      {"plain: mid reply of a 3 MiB profile",
       [&] {
         PlainConn c(http, kSmallBuffer);
         c.send(bigGet);
         // Stopping at the blank line means the reply has begun, while most of its 3 MiB body is
         // still unread.
         c.readUntil("\r\n\r\n");
       }},
      {"plain: mid reply, ended with a reset",
       [&] {
         PlainConn c(http, kSmallBuffer);
         c.send(bigGet);
         c.readUntil("\r\n\r\n");
         c.abort();
       }},
      {"plain: three pipelined big replies, none read",
       [&] { PlainConn(http, kSmallBuffer).send(bigGet + bigGet + bigGet); }},
      {"admin: mid reply of a 3 MiB upload read-back",
       [&] {
         PlainConn c(admin, kSmallBuffer);
         c.send("GET /admin/uploads/big.bin HTTP/1.1\r\nHost: a\r\n" + tokenLine() + "\r\n");
         c.readUntil("\r\n\r\n");
       }},
      {"tls: mid record header", [&] { PlainConn(https).send(std::string("\x16\x03\x01", 3)); }},
      {"tls: mid ClientHello",
       [&] {
         // The explicit length is needed because the literal holds zero bytes, at which a plain C
         // string would end. The record header announces 0x0200, or 512 bytes, but only 6 follow
         // it.
         PlainConn(https).send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
       }},
      {"tls: right after the ClientHello", [&] { abandonTlsHandshake(https, false); }},
      {"tls: after the server's first flight", [&] { abandonTlsHandshake(https, true); }},
      {"tls http/1.1: mid header",
       [&] { TlsConn(https, {"http/1.1"}).write("GET /healthz HTTP/1.1\r\nHo"); }},
      {"tls http/1.1: mid body",
       [&] {
         TlsConn(https, {"http/1.1"})
             .write(uploadHead + "Content-Length: 100000\r\n\r\n" + std::string(5000, 'v'));
       }},
      {"tls http/1.1: mid reply of a 3 MiB profile",
       [&] {
         TlsConn t(https, {"http/1.1"}, kSmallBuffer);
         t.write(bigGet);
         t.readUntil("\r\n\r\n");
       }},
      {"tls http/1.1: a forged record after the handshake",
       [&] {
         TlsConn t(https, {"http/1.1"});
         // Writing to the descriptor directly bypasses the client's encryption. The record is well
         // formed, with length 0x20 matching the 32 filler bytes, but it cannot pass the
         // authentication check under the session keys.
         PlainConn::sendRaw(t.fd(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'f'));
         t.readAll(kHang);
       }},
      {"h2: a forged record after the preface",
       [&] {
         H2Conn c(https);
         c.ready();
         PlainConn::sendRaw(c.fd(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'f'));
         c.waitClosed();
       }},
      {"h2: mid preface", [&] { TlsConn(https, {"h2"}).write(kPreface.substr(0, 10)); }},
      {"h2: mid frame header",
       [&] {
         H2Conn c(https);
         c.ready();
         // An HTTP/2 frame header is nine bytes, so four leave the server without even a complete
         // header.
         c.send(frameHeader(8, NGHTTP2_PING, 0, 0).substr(0, 4));
       }},
      {"h2: mid HEADERS",
       [&] {
         H2Conn c(https);
         c.ready();
         std::string f = headersFrame(1, requestFields("GET", "/healthz"), true);
         c.send(f.substr(0, f.size() / 2));
       }},
      {"h2: mid upload",
       [&] {
         H2Conn c(https);
         c.ready();
         c.send(headersFrame(1,
                             requestFields("POST", "/mgmt/shared/file-transfer/uploads/vanished"),
                             false) +
                dataFrame(1, std::string(20000, 'v'), false));
       }},
      {"h2: mid reply of a 3 MiB profile",
       [&] {
         H2Conn c(https, true, kSmallBuffer);
         c.ready();
         c.send(headersFrame(1, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true));
         // Leaves at the first DATA frame, when the body is under way; the loop also ends if next
         // yields no frame.
         while (auto f = c.next(kHang)) {
           if (f->type == NGHTTP2_DATA) break;
         }
       }},
      {"h2: twenty streams mid reply",
       [&] {
         H2Conn c(https, true, kSmallBuffer);
         c.ready();
         std::string bytes;
         // Client streams must use odd, rising ids, so 1, 3, up to 39 gives the twenty requests,
         // sent in one write.
         for (uint32_t id = 1; id < 40; id += 2) {
           bytes +=
               headersFrame(id, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true);
         }
         c.send(bytes);
         while (auto f = c.next(kHang)) {
           if (f->type == NGHTTP2_DATA) break;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is not taken again between cases, so leaks add up: with a base of 20 the limit
    // is 22, and one descriptor lost per client would pass twice and fail at the third.
    c.vanish();
    // Near where it started: a slack of two for a connection the server is still closing.
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
    // A dead server would make the remaining cases meaningless, so this ends the test and prints
    // the log.
    ASSERT_TRUE(s->running()) << s->log();
  }
  expectServing(*s);
  // A whole reply still comes through, on each protocol.
  for (Proto p : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls}) {
    Response r = call(*s, p, "GET", "/mgmt/tm/ltm/profile/client-ssl/big");
    EXPECT_EQ(r.status, 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings; the size and
    // error are shown instead. The expected body includes the name field, which the PATCH did not
    // send.
    EXPECT_TRUE(r.body == "{\"blob\":\"" + blob + "\",\"name\":\"big\"}\n")
        << r.body.size() << " bytes; " << r.error;
  }
  // Nothing a vanished client sent was stored.
  EXPECT_EQ(s.state(), before);
  // Checked once more because the requests since the loop opened connections of their own.
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

}  // namespace
}  // namespace e2e::abuse
