// HTTP/2 abuse on raw TLS connections: malformed frames end their connection or stream with
// the right error code, bad prefaces end the connection, reset streams store nothing, floods
// end their connection, and unread replies keep memory bounded.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

// Drives a server with hand-built HTTP/2 frames and checks how far the damage spreads: to the
// connection, to one stream, or nowhere. A table of single faults goes through runH2Case, which
// compares the outcome and error code and then, if the connection should survive, sends a normal
// request on it. The other tests cover bad prefaces, requests cut off by a reset, floods, and a
// client that reads nothing. Where stored state, descriptors or memory are compared, the reference
// value is taken after the setup and before the abuse, and that order must be kept.
enum class H2Outcome {
  ConnectionError,  // GOAWAY with `code`, then the connection closes
  StreamError,      // RST_STREAM with `code` on stream 1; the connection serves on
  Accepted,         // nothing to complain about; the connection serves on
};

struct H2Case {
  const char* name;
  std::string bytes;  // sent once the server's SETTINGS have arrived
  H2Outcome outcome;
  // Left out by the Accepted rows, for which runH2Case does not read it.
  uint32_t code = 0;
};

// Runs one case on a fresh connection; the connection must fare as the case says.
void runH2Case(Server& server, const H2Case& c) {
  H2Conn conn(server.httpsPort());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.ready());
  // Unchecked, as the server may close on the first bad frame while later bytes are still on their
  // way.
  conn.send(c.bytes);
  switch (c.outcome) {
    case H2Outcome::ConnectionError: {
      // The wait comes first because a GOAWAY travels ahead of the close: once the connection has
      // ended, it has either arrived or was not sent. The case then returns, as a closed
      // connection cannot carry the probe below.
      EXPECT_TRUE(conn.waitClosed()) << "the connection stayed open";
      EXPECT_TRUE(conn.sawGoaway());
      EXPECT_EQ(conn.goawayCode(), c.code);
      return;
    }
    case H2Outcome::StreamError: {
      // The wait is for stream 1, so a StreamError row has to commit its fault on that stream. If
      // the server answers instead of resetting, the status in the message shows what it said.
      H2Reply r = conn.await(1);
      EXPECT_TRUE(r.reset) << "status " << r.status;
      EXPECT_EQ(r.resetCode, c.code);
      break;
    }
    case H2Outcome::Accepted:
      break;
  }
  // Stream 101 is above every stream a case opens.
  H2Reply probe = conn.exchange(101, "GET", "/healthz");
  // StreamError and Accepted both end up here. A full reply on the same connection shows that the
  // fault did not spoil it for other streams.
  EXPECT_EQ(probe.status, 200) << "the connection did not serve on";
  EXPECT_EQ(probe.body, "ok");
  // Asked after the probe, so that a GOAWAY sent late, alongside the probe's reply, is noticed as
  // well.
  EXPECT_FALSE(conn.sawGoaway());
}

TEST(AbuseHttp2, MalformedFramesEndOnlyTheirConnectionOrStream) {
  AdminServer s;
  // Some rows open an upload before their fault. The comparison with this snapshot at the end
  // shows that none of them left anything stored.
  const std::string before = s.state();
  const pid_t pid = s->pid();
  // Runs ahead of the baseline, so that whatever descriptors a first round of requests leaves open
  // are already part of base.
  expectServing(*s);
  const int base = baselineFdCount(*s);

  const std::string upload = "/mgmt/shared/file-transfer/uploads/h2-abuse";
  // A POST whose stream stays open, as END_STREAM is not set. Rows put it before a faulty frame so
  // that the frame meets an open stream; on an idle one the server would object to the stream and
  // not to the fault under test.
  const std::string open1 = headersFrame(1, requestFields("POST", upload), false);
  const Fields get = requestFields("GET", "/healthz");
  // Works on a copy, so get stays a valid request for the other rows and a row built from it
  // differs by just the one added field.
  auto withField = [&](const std::string& n, const std::string& v) {
    Fields f = get;
    f.emplace_back(n, v);
    return f;
  };
  // Drops each field of that name and keeps the order of the rest, so the missing field is the
  // only fault.
  auto without = [&](const std::string& n) {
    Fields f;
    for (auto& e : get) {
      if (e.first != n) f.push_back(e);
    }
    return f;
  };
  // With both flags, one HEADERS frame is a whole request. Without eh the header block stays open
  // and only CONTINUATION may follow, which is the rule that the row with a PING after open
  // HEADERS breaks.
  const uint8_t eh = NGHTTP2_FLAG_END_HEADERS, es = NGHTTP2_FLAG_END_STREAM;
  using O = H2Outcome;
  // Several rows sit just past a limit. 16385 bytes of DATA is one more than 16384, the initial
  // frame size limit. A window of 0x80000000 is one more than 2^31-1, and an increment of
  // 0x7fffffff overflows any window already above 0. Padding of 0x10 claims 16 bytes where 3
  // follow. The 16 MiB HEADERS sends only 3 bytes of payload, so the server must refuse it from
  // the frame header and not wait for the rest.
  const H2Case cases[] = {
      {"PING of 7 bytes", frame(NGHTTP2_PING, 0, 0, std::string(7, 'p')), O::ConnectionError,
       NGHTTP2_FRAME_SIZE_ERROR},
      {"PING on a stream", frame(NGHTTP2_PING, 0, 1, std::string(8, 'p')), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"SETTINGS of 5 bytes", frame(NGHTTP2_SETTINGS, 0, 0, std::string(5, '\0')),
       O::ConnectionError, NGHTTP2_FRAME_SIZE_ERROR},
      {"SETTINGS ACK with a payload",
       frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, std::string(6, '\0')), O::ConnectionError,
       NGHTTP2_FRAME_SIZE_ERROR},
      {"SETTINGS on a stream", frame(NGHTTP2_SETTINGS, 0, 1, ""), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"SETTINGS with a window past 2^31-1",
       settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u}}), O::ConnectionError,
       NGHTTP2_FLOW_CONTROL_ERROR},
      {"SETTINGS with a frame size below 16384",
       settingsFrame({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 100}}), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"SETTINGS with ENABLE_PUSH 2", settingsFrame({{NGHTTP2_SETTINGS_ENABLE_PUSH, 2}}),
       O::ConnectionError, NGHTTP2_PROTOCOL_ERROR},
      {"DATA on stream 0", frame(NGHTTP2_DATA, 0, 0, "abc"), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"DATA on an idle stream", frame(NGHTTP2_DATA, 0, 5, "abc"), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"DATA longer than SETTINGS_MAX_FRAME_SIZE",
       open1 + frame(NGHTTP2_DATA, 0, 1, std::string(16385, 'd')), O::ConnectionError,
       NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS announcing 16 MiB", frameHeader(0xffffff, NGHTTP2_HEADERS, eh, 1) + "abc",
       O::ConnectionError, NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS with garbage HPACK",
       frame(NGHTTP2_HEADERS, eh | es, 1, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"),
       O::ConnectionError, NGHTTP2_COMPRESSION_ERROR},
      {"HEADERS naming a table entry that does not exist",
       frame(NGHTTP2_HEADERS, eh | es, 1, "\xbe"), O::ConnectionError, NGHTTP2_COMPRESSION_ERROR},
      {"HEADERS with a literal cut short",
       frame(NGHTTP2_HEADERS, eh | es, 1,
             std::string("\x00\x05"
                         "ab",
                         4)),
       O::ConnectionError, NGHTTP2_COMPRESSION_ERROR},
      {"HEADERS on stream 0", frame(NGHTTP2_HEADERS, eh | es, 0, hpack(get)), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS on an even stream", headersFrame(2, get, true), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      // A new stream must open above every stream the client opened before.
      {"HEADERS on a stream below the last",
       headersFrame(5, get, true) + headersFrame(3, get, true), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"CONTINUATION without HEADERS", frame(NGHTTP2_CONTINUATION, eh, 1, hpack(get)),
       O::ConnectionError, NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS left open, then a PING", frame(NGHTTP2_HEADERS, es, 1, hpack(get)) + pingFrame(1),
       O::ConnectionError, NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE of 0 on the connection", windowUpdate(0, 0), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE past 2^31-1 on the connection", windowUpdate(0, 0x7fffffff),
       O::ConnectionError, NGHTTP2_FLOW_CONTROL_ERROR},
      {"WINDOW_UPDATE of 3 bytes", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\1", 3)),
       O::ConnectionError, NGHTTP2_FRAME_SIZE_ERROR},
      {"RST_STREAM on an idle stream", rstStream(7, NGHTTP2_CANCEL), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"RST_STREAM of 3 bytes", open1 + frame(NGHTTP2_RST_STREAM, 0, 1, std::string(3, '\0')),
       O::ConnectionError, NGHTTP2_FRAME_SIZE_ERROR},
      {"GOAWAY of 4 bytes", frame(NGHTTP2_GOAWAY, 0, 0, std::string(4, '\0')), O::ConnectionError,
       NGHTTP2_FRAME_SIZE_ERROR},
      {"PUSH_PROMISE from a client",
       open1 + frame(NGHTTP2_PUSH_PROMISE, eh, 1, u32(2) + hpack(get)), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"DATA padding past its frame",
       open1 + frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1,
                     "\x10"
                     "abc"),
       O::ConnectionError, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY of 4 bytes", frame(NGHTTP2_PRIORITY, 0, 1, std::string(4, '\0')),
       O::ConnectionError, NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS with an upper-case field name", headersFrame(1, withField("X-Upper", "1"), true),
       O::StreamError, NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS without :path", headersFrame(1, without(":path"), true), O::StreamError,
       NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS without :method", headersFrame(1, without(":method"), true), O::StreamError,
       NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS with a connection-specific field",
       headersFrame(1, withField("connection", "close"), true), O::StreamError,
       NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS with an unknown pseudo-header", headersFrame(1, withField(":bogus", "1"), true),
       O::StreamError, NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS with a CR LF in a value", headersFrame(1, withField("x-a", "a\r\nx-b: b"), true),
       O::StreamError, NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS with a NUL in a value",
       headersFrame(1, withField("x-a", std::string("a\0b", 3)), true), O::StreamError,
       NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS with a content-length that is no number",
       headersFrame(1, withField("content-length", "ten"), true), O::StreamError,
       NGHTTP2_PROTOCOL_ERROR},
      {"a body shorter than its content-length",
       headersFrame(1, requestFields("POST", upload, {{"content-length", "10"}}), false) +
           dataFrame(1, "abc", true),
       O::StreamError, NGHTTP2_PROTOCOL_ERROR},
      {"a body longer than its content-length",
       headersFrame(1, requestFields("POST", upload, {{"content-length", "2"}}), false) +
           dataFrame(1, "abc", true),
       O::StreamError, NGHTTP2_PROTOCOL_ERROR},
      // Stricter than it need be, and allowed: nghttp2 ends the connection.
      {"WINDOW_UPDATE of 0 on a stream", open1 + windowUpdate(1, 0), O::ConnectionError,
       NGHTTP2_PROTOCOL_ERROR},
      {"an unknown frame type", frame(0xfa, 0xff, 0, "anything at all"), O::Accepted},
      {"PRIORITY for an idle stream", frame(NGHTTP2_PRIORITY, 0, 9, u32(0) + "\x10"), O::Accepted},
      {"an empty SETTINGS", settingsFrame({}), O::Accepted},
      {"an unknown setting", settingsFrame({{0x99, 1}}), O::Accepted},
      {"a PING", pingFrame(42), O::Accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside runH2Case returns from that function only, and the loop goes on with
    // the next case. The check that the server is running is what ends the test.
    runH2Case(*s, c);
    ASSERT_TRUE(s->running()) << s->log();
    // The client's connection was destroyed when runH2Case returned, so after the settling time
    // the server should hold nothing for it, even for cases where it kept the connection open.
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
  }
  expectServing(*s);
  EXPECT_EQ(s.state(), before);
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

TEST(AbuseHttp2, BadPrefacesEndTheConnection) {
  Server server(abuseOptions());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The rows fail at different depths: some never match the preface, one differs only in its last
  // line, and two send it correctly but break the rule that a valid SETTINGS frame comes first.
  const Case cases[] = {
      {"noise", "hello, is this the h2 port?\r\n\r\n"},
      {"an HTTP/1.1 request", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a wrong last line", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settingsFrame({})},
      {"the preface with no SETTINGS after it", std::string(kPreface) + pingFrame(1)},
      {"the preface, then SETTINGS of 3 bytes",
       std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "abc")},
      {"a megabyte of zeros", std::string(1 << 20, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the default, the helper would send a correct preface itself and the bytes of the case
    // would arrive after it, testing something else.
    H2Conn conn(server.httpsPort(), /*preface=*/false);
    ASSERT_TRUE(conn.ok());
    // Gives up after 5 seconds and ignores the result, since a server that has already rejected
    // the start need not read a whole megabyte of zeros.
    conn.send(c.bytes, 5);
    EXPECT_TRUE(conn.waitClosed()) << "the connection stayed open";
    ASSERT_TRUE(server.running()) << server.log();
  }
  expectServing(server);
}

TEST(AbuseHttp2, StreamsResetMidRequestStoreNothingAndTheConnectionServesOn) {
  AdminServer s;
  // Has to be stored before the snapshot below, or every comparison would differ. The profile is
  // the target of the merge case and the large reply that is reset at the end.
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/big",
                 "{\"blob\":\"" + std::string(2 << 20, 'b') + "\"}")
                .status,
            200);
  const std::string before = s.state();
  const std::string upload = "/mgmt/shared/file-transfer/uploads/reset";
  // Opens stream 1 and promises length bytes without ending the stream. The cases break that
  // promise by sending less.
  auto post = [](const std::string& path, size_t length) {
    return headersFrame(
        1, requestFields("POST", path, {{"content-length", std::to_string(length)}}), false);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The long upload declares 100000 bytes and sends 3 x 16384 = 49152, which fits the initial
  // 65535-byte window, so it need not wait for a WINDOW_UPDATE. The install sends 13 of 40 bytes.
  // The PUT declares no length, so only the reset tells the server that its 30000 bytes are
  // incomplete. The last case has no reset: END_STREAM after 5 of 100 bytes must be caught by
  // counting.
  const Case cases[] = {
      {"reset right after HEADERS", post(upload, 100) + rstStream(1, NGHTTP2_CANCEL)},
      {"reset mid upload", post(upload, 100000) + dataFrame(1, std::string(16384, 'a'), false) +
                               dataFrame(1, std::string(16384, 'b'), false) +
                               dataFrame(1, std::string(16384, 'c'), false) +
                               rstStream(1, NGHTTP2_CANCEL)},
      {"reset mid upload without a length", headersFrame(1, requestFields("PUT", upload), false) +
                                                dataFrame(1, std::string(15000, 'a'), false) +
                                                dataFrame(1, std::string(15000, 'b'), false) +
                                                rstStream(1, NGHTTP2_INTERNAL_ERROR)},
      {"reset mid install", post("/mgmt/tm/sys/crypto/cert", 40) +
                                dataFrame(1, "{\"name\":\"half", false) +
                                rstStream(1, NGHTTP2_CANCEL)},
      {"reset mid profile merge", post("/mgmt/tm/ltm/profile/client-ssl/big", 40) +
                                      dataFrame(1, "{\"cert\":\"x\"", false) +
                                      rstStream(1, NGHTTP2_CANCEL)},
      {"reset of a transaction before its end",
       headersFrame(1, requestFields("POST", "/mgmt/tm/transaction"), false) +
           rstStream(1, NGHTTP2_CANCEL)},
      {"reset of a delete before its end",
       headersFrame(1, requestFields("DELETE", "/mgmt/tm/sys/crypto/cert/none"), false) +
           rstStream(1, NGHTTP2_CANCEL)},
      {"a body shorter than its length", post(upload, 100) + dataFrame(1, "short", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Conn conn(s->httpsPort());
    ASSERT_TRUE(conn.ready());
    conn.send(c.bytes);
    // Frames of a connection are read in order, so an answer to this request means the server has
    // already read the abusive ones. Comparing the state before it could pass merely because they
    // had not arrived yet.
    H2Reply probe = conn.exchange(101, "GET", "/healthz");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(s.state(), before);
  }
  {
    SCOPED_TRACE("reset mid reply of a 2 MiB profile");
    H2Conn conn(s->httpsPort());
    ASSERT_TRUE(conn.ready());
    conn.send(headersFrame(1, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true));
    // Waits for the first DATA frame so that the reset hits a reply already under way. An empty
    // result, when no frame comes, ends the loop too.
    while (auto f = conn.next(kHang)) {
      if (f->type == NGHTTP2_DATA) break;
    }
    conn.send(rstStream(1, NGHTTP2_CANCEL));
    H2Reply probe = conn.exchange(101, "GET", "/healthz");
    EXPECT_EQ(probe.status, 200);
  }
  expectServing(*s);
}

TEST(AbuseHttp2, FloodsEndTheirConnection) {
  Server server(abuseOptions());
  const pid_t pid = server.pid();
  const int base = baselineFdCount(server);
  struct Case {
    const char* name;
    std::string first;                     // sent once
    std::function<std::string(int)> unit;  // then this, for i = 0, 1, ...
    int count;
  };
  const Fields get = requestFields("GET", "/healthz");
  const Case cases[] = {
      {"SETTINGS", "", [](int) { return settingsFrame({}); }, 200000},
      {"PING", "", [](int i) { return pingFrame(static_cast<uint64_t>(i)); }, 200000},
      {"HEADERS each reset at once", "",
       [&](int i) {
         // Client streams must be odd and rising: i = 0, 1, 2 give 1, 3, 5, and the last, 99999,
         // gives 199999.
         uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
         return headersFrame(id, get, true) + rstStream(id, NGHTTP2_CANCEL);
       },
       100000},
      {"CONTINUATION without end", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, hpack(get)),
       [](int i) {
         // The flags stay 0, so END_HEADERS never comes and the block never completes. Read to the
         // end, the 20000 frames would carry 80,000,000 bytes of field values, which a server
         // without a limit would have to hold.
         return frame(NGHTTP2_CONTINUATION, 0, 1,
                      hpack({{"x-f" + std::to_string(i), std::string(4000, 'c')}}));
       },
       20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A small receive buffer: the server's answers back up at once, as they would behind a
    // client that does not read.
    H2Conn conn(server.httpsPort(), true, 4096);
    ASSERT_TRUE(conn.ready());
    // One deadline covers all sends of a case, so a server that reads slowly cannot stretch the
    // test by a full timeout per chunk.
    auto deadline = after(20);
    std::string chunk = c.first;
    int sent = 0;
    for (int i = 0; i < c.count && Clock::now() < deadline; ++i) {
      chunk += c.unit(i);
      // Units are gathered into chunks of at least 64 KiB. An empty SETTINGS frame is 9 bytes, so
      // a chunk goes out after 7282 of them (65538 bytes). The second condition lets the last unit
      // through, so that a smaller remainder is sent too.
      if (chunk.size() < 65536 && i + 1 < c.count) continue;
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      // A failed send is the expected end of a flood, as the server has closed or stopped reading.
      // The time is tested again because the deadline may pass while a chunk is being built.
      if (left <= 0 || !conn.send(chunk, left)) break;
      // Moves only after a whole chunk went out, so the count in the messages leaves out frames
      // from a chunk that failed.
      sent = i + 1;
      chunk.clear();
    }
    // PING answers are tiny and go straight out: loopback socket buffers can absorb every
    // one, and then nothing piles up in the server to be called a flood. The connection may
    // then stay open; what matters is that the server stays bounded and serves on (below).
    if (std::string_view(c.name) != "PING") {
      EXPECT_TRUE(conn.waitClosed()) << "still open after " << sent << " frames";
    }
    if (conn.sawGoaway())
      note(std::string(c.name) + " flood: GOAWAY code " + std::to_string(conn.goawayCode()) +
           " after " + std::to_string(sent) + " frames");
    ASSERT_TRUE(server.running()) << server.log();
    // Goes through a separate call while conn is still in scope, so the server has to serve
    // another client even if the flooding connection is still open.
    EXPECT_EQ(call(server, Proto::Http2Tls, "GET", "/healthz", "", false).status, 200);
    // The allowance of 2 also leaves room for the PING connection, which may rightly be open at
    // this point.
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
  }
  expectServing(server);
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

// A client that asks for a large reply on every stream it may open and reads none: what the
// server then holds for that one connection must stay bounded, or a handful of such clients
// run it out of memory.
TEST(AbuseHttp2, UnreadRepliesOnEveryStreamKeepMemoryBounded) {
  AdminServer s;
  constexpr size_t kReply = 1 << 20;
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/big",
                 "{\"blob\":\"" + std::string(kReply, 'b') + "\"}")
                .status,
            200);
  // Measured after the PATCH, so the stored 1 MiB profile counts as part of the baseline and not
  // as growth.
  const long baseRss = vmRssKiB(s->pid());
  // The small receive buffer fills quickly and is not read again after ready(), so nearly all
  // reply data has to wait on the server's side.
  H2Conn conn(s->httpsPort(), true, 4096);
  ASSERT_TRUE(conn.ready());
  std::string bytes;
  // The most the server allows at once; fewer under the thread sanitizer, where only the
  // server's survival is checked.
  constexpr uint32_t kStreams = kThreadSanitizer ? 50 : 250;
  for (uint32_t i = 0; i < kStreams; ++i) {
    // Uses streams 1, 3, 5 and so on, up to 499 for 250 requests. Each request is complete, so the
    // server is free to start every reply.
    bytes +=
        headersFrame(2 * i + 1, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true);
  }
  ASSERT_TRUE(conn.send(bytes));
  // Let every stream be answered as far as the server goes; a bounded number of looks.
  long rss = vmRssKiB(s->pid()), last = -1;
  // Looks every 200 ms until two readings agree, or 50 times, about 10 seconds. Starting last at
  // -1 makes sure of at least one wait.
  for (int i = 0; i < 50 && rss != last; ++i) {
    sleepMs(200);
    last = rss;
    rss = vmRssKiB(s->pid());
  }
  // The division drops the fraction, so growth fails the bound below only from 65 MiB (66560 KiB)
  // on.
  const long grownMiB = (rss - baseRss) / 1024;
  note("one connection asking " + std::to_string(kStreams) + " x 1 MiB, reading nothing: VmRSS +" +
       std::to_string(grownMiB) + " MiB");
  // Under the sanitizers shadow memory (and the address sanitizer's quarantine of freed
  // blocks) multiplies whatever is held, and the bound would measure the sanitizer.
  if (!kSanitizer) {
    // A server that kept a copy of the reply for each stream would grow by about 250 x 1 MiB = 250
    // MiB, far beyond this bound.
    EXPECT_LE(grownMiB, 64) << "the server holds every unread reply of the connection";
  }
  EXPECT_TRUE(s->running()) << s->log();
  // conn is still open with its replies unread, so this also shows that other clients get served
  // meanwhile.
  expectServing(*s);
}

}  // namespace
}  // namespace e2e::abuse
