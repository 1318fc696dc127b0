// What a client can make the server hold, against the real binary: each test sends the input
// that once cost the process gigabytes from kilobytes (HPACK-amplified header lists left open,
// endless chunk-size lines and trailers, huge headers filling the journal, appends to one
// upload name, a burst of large bodies) and checks the server's resident memory stays within
// its idle figure plus 64 MiB while the input arrives and after; and that no framing lets a
// request's body be read as a second request, nor a trailer pass for a header field.
//
// Memory figures are checked in plain builds only: the sanitizers' own memory (shadow,
// quarantine of freed blocks) hides the server's. Everything else is checked in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "abuse_helpers.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace abuse;

// What the server may hold beyond its idle figure while hostile input arrives and after.
constexpr long kSlackKiB = 64 << 10;

// A field of the server's /proc status in KiB ("VmRSS:" now, "VmHWM:" the peak so far).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The resident figure once every protocol has served a request and the server is at rest.
long idleKiB(Server& server) {
  expectServing(server);
  sleepMs(300);
  return vmRssKiB(server.pid());
}

// Waits up to `seconds` for the resident figure to fall to `limitKiB`; returns the last seen.
long rssFallsTo(pid_t pid, long limitKiB, double seconds) {
  auto deadline = after(seconds);
  long rss = vmRssKiB(pid);
  while (rss > limitKiB && Clock::now() < deadline) {
    sleepMs(100);
    rss = vmRssKiB(pid);
  }
  return rss;
}

// Checks the peak so far and the figure now against idle + 64 MiB (plus `extraKiB` that the
// input may lawfully hold, such as a store bound).
void expectMemoryBounded(Server& server, long idle, const std::string& what, long extraKiB = 0,
                         double settleSeconds = 5) {
  const long peak = statusKiB(server.pid(), "VmHWM:");
  const long now = rssFallsTo(server.pid(), idle + extraKiB + kSlackKiB, settleSeconds);
  note(what + ": idle " + std::to_string(idle >> 10) + " MiB, peak " + std::to_string(peak >> 10) +
       " MiB, after " + std::to_string(now >> 10) + " MiB");
  if (kSanitizer) return;
  EXPECT_LE(peak, idle + extraKiB + kSlackKiB) << what << ": peak";
  EXPECT_LE(now, idle + extraKiB + kSlackKiB) << what << ": after";
}

long txnCounter(AdminServer& s) {
  std::smatch m;
  std::string state = s.state();
  if (!std::regex_search(state, m, std::regex(R"("txnCounter":(\d+))"))) return -1;
  return std::stol(m[1]);
}

std::string createTxn() {
  return "POST /mgmt/tm/transaction HTTP/1.1\r\nHost: x\r\n" + tokenLine() +
         "Content-Length: 0\r\n\r\n";
}

// Sends `head` then `unit` again and again, up to `most` bytes in all, until the server
// answers or closes; returns the answer. What arrived is looked for after every unit: a
// server that closes with bytes unread sends a reset, and a reply not read by then is lost.
struct Pushed {
  std::string reply;
  size_t sent = 0;
};

Pushed pushUntilRefused(int port, const std::string& head, const std::string& unit, size_t most,
                        double seconds) {
  Pushed p;
  PlainConn c(port);
  if (!c.ok() || !c.send(head)) return p;
  p.sent = head.size();
  auto deadline = after(seconds);
  while (p.sent < most && Clock::now() < deadline && c.readAll(0).empty()) {
    if (!c.send(unit, 2)) break;
    p.sent += unit.size();
  }
  p.reply = c.readAll(5);
  return p;
}

// =============================================================================================
// HTTP/1 framing.

TEST(BoundsHttp1, AFramingThatCouldSmuggleARequestIsRefusedAndTheSmuggledOneNeverRuns) {
  AdminServer s;
  struct Case {
    const char* name;
    std::string framing;  // header lines that say how the body is framed
    std::string body;     // what the framing would make the body, before the smuggled request
    std::string version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", ""},
      {"gzip", "Transfer-Encoding: gzip\r\n", ""},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", ""},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"},
      {"chunked then gzip in two fields",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ""},
      {"chunked with a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "0\r\n\r\n"},
      // HTTP/1.0 has no transfer codings: a 1.0 hop before the server may have framed the body
      // otherwise, so even a well-formed "chunked" is faulty framing there.
      {"HTTP/1.0 with chunked", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
       "0\r\n\r\n", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainConn conn(s->httpPort());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("POST /healthz " + c.version + "\r\nHost: x\r\n" + c.framing + "\r\n" +
                          c.body + createTxn()));
    std::string got = conn.readAll(5);
    EXPECT_EQ(parseReply(got).status, 400) << got;
    EXPECT_TRUE(conn.peerClosed()) << "the connection stays open after a refused framing";
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << got;
    EXPECT_EQ(txnCounter(s), 0) << "the smuggled request ran";
  }
  expectServing(*s);
}

TEST(BoundsHttp1, Http11NeedsExactlyOneHost) {
  AdminServer s;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string rest = tokenLine() + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 without Host", "POST /mgmt/tm/transaction HTTP/1.1\r\n" + rest, 400},
      {"HTTP/1.1 with two", "POST /mgmt/tm/transaction HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + rest,
       400},
      {"HTTP/1.1 with one", "POST /mgmt/tm/transaction HTTP/1.1\r\nHost: a\r\n" + rest, 200},
      {"HTTP/1.0 without Host", "POST /mgmt/tm/transaction HTTP/1.0\r\n" + rest, 200},
  };
  long created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseReply(rawExchange(s->httpPort(), c.request)).status, c.status);
    if (c.status == 200) ++created;
    EXPECT_EQ(txnCounter(s), created);
  }
}

TEST(BoundsHttp1, ATokenInATrailerNeverAuthenticatesNorReachesTheJournal) {
  AdminServer s;
  std::string got = rawExchange(s->httpPort(),
                                "POST /mgmt/tm/transaction HTTP/1.1\r\nHost: x\r\n"
                                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "0\r\n" +
                                    tokenLine() + "X-Trailer-Mark: seen\r\n\r\n");
  EXPECT_EQ(parseReply(got).status, 401) << got;
  EXPECT_EQ(txnCounter(s), 0);
  std::string journal = s.admin("GET", "/admin/requests").body;
  EXPECT_TRUE(contains(journal, "/mgmt/tm/transaction")) << journal;
  EXPECT_FALSE(contains(lower(journal), "x-trailer-mark")) << journal;
}

// The issue's reproducers, four connections at once: a chunk-size line whose extension never
// ends, and a trailer section that never ends. Neither the header limit nor the body bound
// covered them, and each connection held all it was sent.
TEST(BoundsHttp1, EndlessChunkLinesAndTrailersAreRefusedAndHoldLittle) {
  AdminServer s;
  const long idle = idleKiB(*s);
  struct Case {
    const char* name;
    std::string head;
    std::string unit;
    int status;
  };
  const std::string chunked =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"chunk extension", chunked + "1;e=", std::string(1 << 20, 'e'), 400},
      {"trailer fields", chunked + "0\r\n", "X-T: " + std::string((1 << 20) - 7, 't') + "\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kMost = size_t{64} << 20;
    std::vector<Pushed> got(4);
    inParallel(4, [&](unsigned i) {
      got[i] = pushUntilRefused(s->httpPort(), c.head, c.unit, kMost, 20);
    });
    for (const auto& g : got) {
      EXPECT_EQ(parseReply(g.reply).status, c.status) << g.reply.substr(0, 200);
      EXPECT_LT(g.sent, kMost) << "the server read all it was sent";
    }
    expectMemoryBounded(*s, idle, c.name);
  }
  expectServing(*s);
}

// =============================================================================================
// HTTP/2 header lists, counted as decoded.

// A header block of `refs` one-byte references to the first dynamic table entry (index 62),
// preceded on the first stream by the literal that puts a 4000-byte field there: 16 KB on
// the wire that decode to 64 MB.
std::string hpackBomb(uint32_t stream, bool first, size_t refs, bool endStream) {
  std::string block = hpack(requestFields("GET", "/healthz", {}, false));
  if (first) {
    block.push_back(0x40);  // literal with incremental indexing, new name
    hpackInt(block, 0, 7, 3);
    block += "x-a";
    hpackInt(block, 0, 7, 4000);
    block += std::string(4000, 'a');
  }
  block += std::string(refs, '\xbe');  // indexed field 62
  std::string out;
  const size_t kMaxFrame = 16384;
  for (size_t off = 0; off < block.size(); off += kMaxFrame) {
    const bool last = off + kMaxFrame >= block.size();
    const uint8_t flags = (last ? NGHTTP2_FLAG_END_HEADERS : 0) |
                          (off == 0 && endStream ? NGHTTP2_FLAG_END_STREAM : 0);
    out += frame(off == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                 std::string_view(block).substr(off, kMaxFrame));
  }
  return out;
}

// What one stream decodes to when it carries `kUnderTheBound` references: 256 fields of
// 4035 bytes as counted (name + value + 32), with the request's own fields. Four fit in a
// connection's 4 MiB and 64 in the 64 MiB all connections may hold; a fifth, or a 65th, does
// not. On the wire each stream is about 330 bytes, the first 4.3 KB.
constexpr size_t kUnderTheBound = 256;
constexpr size_t kStreamCountedBytes = kUnderTheBound * (3 + 4000 + 32);

// Header lists on one connection, each bounded on its own (1 MiB: 431), and together (4 MiB:
// REFUSED_STREAM). The issue's figures for the first two: 48 such streams left open cost
// 3.0 GB, still 2.8 GB after the client closed; 8 completed with the journal on peaked at
// 2.0 GB and the journal answered 490 MiB. After the streams, a plain request on the same
// connection is answered: by then every refusal of the streams before it has arrived.
TEST(BoundsHttp2Headers, HpackAmplifiedHeaderListsAreRefusedBeforeTheyAreStored) {
  AdminServer s;
  const long idle = idleKiB(*s);
  struct Case {
    const char* name;
    uint32_t streams;
    size_t refs;  // references to the 4000-byte field on each stream
    bool endStream;
    uint32_t kept;       // the first `kept` streams are held, unanswered, as they stay open
    bool refusedStream;  // each stream after them is reset with REFUSED_STREAM (else 431)
  };
  const Case cases[] = {
      {"48 streams left open", 48, 16000, false, 0, false},
      {"8 requests completed", 8, 16000, true, 0, false},
      {"5 streams under the stream bound, past the connection's", 5, kUnderTheBound, false, 4,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      H2Conn conn(s->httpsPort());
      ASSERT_TRUE(conn.ready());
      for (uint32_t i = 0; i < c.streams; ++i) {
        if (!conn.send(hpackBomb(2 * i + 1, i == 0, c.refs, c.endStream))) break;
      }
      const uint32_t plain = 2 * c.streams + 1;
      conn.send(headersFrame(plain, requestFields("GET", "/healthz"), true));
      // One deadline for all the answers: a server that decodes every field takes seconds
      // for each stream.
      auto deadline = after(20);
      auto left = [&] {
        return std::max(std::chrono::duration<double>(deadline - Clock::now()).count(), 0.1);
      };
      EXPECT_EQ(conn.await(plain, left()).status, 200);
      for (uint32_t i = 0; i < c.streams && !conn.closed(); ++i) {
        const uint32_t id = 2 * i + 1;
        if (i < c.kept) {
          H2Reply r = conn.await(id, 0.05);
          EXPECT_FALSE(r.reset || r.status != 0) << "stream " << id << " was answered";
          continue;
        }
        H2Reply r = conn.await(id, left());
        if (c.refusedStream) {
          EXPECT_TRUE(r.reset) << "stream " << id << ": " << r.status;
          EXPECT_EQ(r.resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM)) << id;
        } else {
          EXPECT_TRUE(r.status == 431 || r.reset) << "stream " << id << ": " << r.status;
        }
      }
      expectMemoryBounded(*s, idle, std::string(c.name) + ", connection open", 0, 0);
    }
    expectMemoryBounded(*s, idle, std::string(c.name) + ", connection closed");
  }
  Response journal = s.admin("GET", "/admin/requests");
  EXPECT_EQ(journal.status, 200);
  EXPECT_LE(journal.body.size(), size_t{1} << 20) << "the journal holds the decoded fields";
  expectMemoryBounded(*s, idle, "after the journal was read");
  expectServing(*s);
}

// Opens `streams` streams of kUnderTheBound references on a new connection `conn`, left
// open, then a plain request; returns how many of the streams were reset with REFUSED_STREAM once
// that request is answered (or reset: it too may find the server's budget spent). -1 when the
// connection failed.
int openHeldLists(H2Conn& conn, uint32_t streams) {
  std::string burst;
  for (uint32_t i = 0; i < streams; ++i) {
    burst += hpackBomb(2 * i + 1, i == 0, kUnderTheBound, false);
  }
  const uint32_t plain = 2 * streams + 1;
  burst += headersFrame(plain, requestFields("GET", "/healthz"), true);
  if (!conn.send(burst)) return -1;
  H2Reply last = conn.await(plain, 20);
  if (!last.reset && last.status != 200) return -1;
  int refused = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    H2Reply r = conn.await(2 * i + 1, 0.01);
    if (r.reset && r.resetCode == NGHTTP2_REFUSED_STREAM) ++refused;
    EXPECT_TRUE(!r.reset || r.resetCode == NGHTTP2_REFUSED_STREAM) << r.resetCode;
    EXPECT_EQ(r.status, 0) << "a held list was answered";
  }
  return refused;
}

// Each connection is held to 4 MiB of header lists, but a client may open as many connections
// as the descriptor limit allows: 100 connections, each with four streams that decode to
// almost 1 MiB and never end (512 KB on the wire in all), took the server from 26 to 416 MiB.
// All connections together hold at most 64 MiB of header lists; the stream that would pass it
// is reset with REFUSED_STREAM, and what a stream or a connection held is given back when it
// ends. The connections take that budget in pieces of 64 KiB (the pool's
// ConnectionToken::kHeaderPiece), so the lists held when it is spent are at least those that
// fit in 64 MiB less a piece per connection.
TEST(BoundsHttp2Headers, TheHeaderListsOfAllConnectionsTogetherAreBounded) {
  AdminServer s;
  const long idle = idleKiB(*s);
  constexpr long kBudgetKiB = 64 << 10;
  constexpr uint32_t kConns = 100, kStreams = 4;
  constexpr size_t kPiece = size_t{64} << 10;
  constexpr int kMostHeld = static_cast<int>((size_t{64} << 20) / kStreamCountedBytes);
  constexpr int kLeastHeld =
      static_cast<int>(((size_t{64} << 20) - kConns * kPiece) / kStreamCountedBytes);
  std::vector<std::unique_ptr<H2Conn>> conns;
  std::vector<int> refused;
  int held = 0;
  for (uint32_t i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<H2Conn>(s->httpsPort()));
    ASSERT_TRUE(conns.back()->ready()) << "connection " << i;
    refused.push_back(openHeldLists(*conns.back(), kStreams));
    ASSERT_GE(refused.back(), 0) << "connection " << i;
    held += static_cast<int>(kStreams) - refused.back();
  }
  note("header lists held on " + std::to_string(kConns) + " connections: " + std::to_string(held) +
       " of " + std::to_string(kConns * kStreams));
  EXPECT_LE(held, kMostHeld);
  // Nothing else holds any: the budget is spent on these lists, not refused early, but for
  // what the connections took of it beyond their lists.
  EXPECT_GE(held, kLeastHeld - 1);
  expectMemoryBounded(*s, idle, "100 connections of open header lists", kBudgetKiB, 0);

  // The streams of one connection that holds some are cancelled: what they held goes back,
  // and a new connection may hold as many.
  const auto holder = std::find_if(refused.begin(), refused.end(),
                                   [&](int r) { return r < static_cast<int>(kStreams); });
  ASSERT_NE(holder, refused.end());
  H2Conn& cancelled = *conns[holder - refused.begin()];
  const uint32_t freed = kStreams - static_cast<uint32_t>(*holder);
  std::string resets;
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    if (!cancelled.await(id, 0).reset) resets += rstStream(id, NGHTTP2_CANCEL);
  }
  ASSERT_TRUE(cancelled.send(resets));
  // The server has taken the resets once it answers a request sent after them.
  EXPECT_EQ(cancelled.exchange(2 * kStreams + 3, "GET", "/healthz").status, 200);
  {
    H2Conn more(s->httpsPort());
    ASSERT_TRUE(more.ready());
    EXPECT_EQ(openHeldLists(more, freed), 0) << "a cancelled stream's share was kept";
    // Past the budget. What the idle connections took beyond their lists has gone back by
    // now, and may hold a few more lists (a piece per connection at most); past that, a
    // stream is refused, and all the lists held never pass the budget.
    std::vector<std::unique_ptr<H2Conn>> past;
    int laterHeld = 0;
    bool refusedOne = false;
    for (int i = 0; i < 8 && !refusedOne; ++i) {
      past.push_back(std::make_unique<H2Conn>(s->httpsPort()));
      ASSERT_TRUE(past.back()->ready());
      const int r = openHeldLists(*past.back(), kStreams);
      ASSERT_GE(r, 0);
      laterHeld += static_cast<int>(kStreams) - r;
      refusedOne = r > 0;
    }
    EXPECT_TRUE(refusedOne) << "a stream past the budget was held";
    EXPECT_LE(held + laterHeld, kMostHeld);
    EXPECT_LE(laterHeld, kMostHeld - kLeastHeld + 1);
  }

  // Every connection closes: all goes back, and a new connection holds its four lists.
  conns.clear();
  const long closed = rssFallsTo(s->pid(), idle + kSlackKiB, 5);
  note("closed: within 5 s " + std::to_string(closed >> 10) + " MiB");
  if (!kSanitizer) {
    EXPECT_LE(closed, idle + kSlackKiB) << "the lists stay resident";
  }
  sleepMs(500);  // the server notices the closes
  H2Conn fresh(s->httpsPort());
  ASSERT_TRUE(fresh.ready());
  EXPECT_EQ(openHeldLists(fresh, kStreams), 0) << "a closed connection's share was kept";
  expectServing(*s);
}

// =============================================================================================
// The journal.

// 1000 requests without a token, each with a 1000 KiB header, once took the server from 14 to
// 1,017 MiB for good, and reading the journal back answered 976 MiB at a 3.97 GB peak.
TEST(BoundsJournal, HugeHeadersFromClientsWithoutATokenHoldAFewMiB) {
  AdminServer s;
  const long idle = idleKiB(*s);
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000 << 10, 'x') + "\r\n\r\n";
  // Fewer under the sanitizers, where only what the journal shows is checked.
  constexpr unsigned kConns = 4, kEach = kSanitizer ? 25 : 250;
  std::vector<unsigned> answered(kConns);
  inParallel(kConns, [&](unsigned t) {
    RawConnection c(s->httpPort());
    for (unsigned i = 0; i < kEach && c.connected() && c.send(request); ++i) {
      if (!contains(c.readUntil("\r\n\r\nok", 10), "\r\n\r\nok")) break;
      c.take();
      ++answered[t];
    }
  });
  for (unsigned n : answered) EXPECT_EQ(n, kEach);
  expectMemoryBounded(*s, idle,
                      std::to_string(kConns * kEach) + " requests with a 1000 KiB header");
  Response journal = s.admin("GET", "/admin/requests");
  ASSERT_EQ(journal.status, 200);
  note("GET /admin/requests answered " + std::to_string(journal.body.size() >> 10) + " KiB");
  EXPECT_LE(journal.body.size(), size_t{12} << 20);
  EXPECT_TRUE(contains(journal.body, "\"headersTruncated\":true"));
  // The newest entries are kept: the journal still shows the last request of the run.
  EXPECT_TRUE(contains(journal.body, "/healthz"));
  expectMemoryBounded(*s, idle, "after the journal was read");
}

// =============================================================================================
// The store.

// Appends to one name, one after the other, until the store is full: the file's bytes once
// grew by doubling, and held the old buffer and the new at the moment of each copy, so the
// process passed the bound by the file's size again.
TEST(BoundsUploads, AppendsToOneNameStayNearTheStoreBound) {
  constexpr long kBound = 384 << 20;
  constexpr size_t kBody = 16 << 20;
  AdminServer s(
      {"--max-state-bytes", std::to_string(kBound), "--max-body-bytes", std::to_string(kBody)});
  const long idle = idleKiB(*s);
  const std::string body(kBody, 'u');
  int stored = 0;
  long status = 200;
  for (int i = 0; i < 40 && status == 200; ++i) {
    status = call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/one", body).status;
    if (status == 200) ++stored;
  }
  EXPECT_EQ(status, 507) << "the store bound never refused an append";
  EXPECT_GE(stored, static_cast<int>(kBound / kBody) - 2);
  EXPECT_LE(s.storedBytes(), kBound);
  expectMemoryBounded(*s, idle, std::to_string(stored) + " appends of 16 MiB to one name",
                      kBound >> 10);
}

// Files over 1 MiB are copied to their larger buffer with the lock shared, and the copy is
// made again when another append to the name came first: whatever the interleaving, each
// body lands whole, once, and the store counts exactly what it holds.
TEST(BoundsUploads, ConcurrentLargeAppendsToOneNameLandWholeAndOnce) {
  AdminServer s;
  constexpr unsigned kClients = 8, kEach = 6;
  constexpr size_t kBody = (3 << 20) / 2;
  inParallel(kClients, [&](unsigned t) {
    for (unsigned i = 0; i < kEach; ++i) {
      Response r = call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/one",
                        std::string(kBody, static_cast<char>('a' + t)));
      EXPECT_EQ(r.status, 200) << r.error;
    }
  });
  Response bytes = s.admin("GET", "/admin/uploads/one");
  ASSERT_EQ(bytes.status, 200);
  ASSERT_EQ(bytes.body.size(), kClients * kEach * kBody);
  std::vector<unsigned> blocks(kClients);
  for (size_t off = 0; off < bytes.body.size(); off += kBody) {
    const char c = bytes.body[off];
    ASSERT_TRUE(c >= 'a' && c < static_cast<char>('a' + kClients)) << "at " << off;
    ASSERT_EQ(bytes.body.compare(off, kBody, std::string(kBody, c)), 0)
        << "the block at " << off << " is not one body";
    ++blocks[static_cast<unsigned>(c - 'a')];
  }
  for (unsigned n : blocks) EXPECT_EQ(n, kEach);
  EXPECT_EQ(s.storedBytes(), static_cast<long>(bytes.body.size() + 3));
}

// =============================================================================================
// Memory goes back.

TEST(BoundsHeap, MemoryGoesBackAfterABurstOfLargeBodiesAndAfterAReset) {
  AdminServer s;
  const long idle = idleKiB(*s);
  // Fewer clients under the sanitizers, where the memory figures are not checked.
  constexpr unsigned kClients = kSanitizer ? 4 : 16;
  // Clients at once, each sending a 24 MiB body to a route that ignores it, over each
  // protocol: the sessions differ in how they hold a body, not in how it goes back.
  long now = 0;
  for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
    const std::string name = proto == Proto::Http11 ? "HTTP/1.1" : "HTTP/2";
    SCOPED_TRACE(name);
    inParallel(kClients, [&](unsigned) {
      Response r = call(*s, proto, "POST", "/healthz", std::string(24 << 20, 'b'), false);
      EXPECT_EQ(r.status, 200) << r.error;
    });
    const long burstPeak = statusKiB(s->pid(), "VmHWM:");
    now = rssFallsTo(s->pid(), idle + kSlackKiB, 5);
    note(name + " burst of " + std::to_string(kClients) + " x 24 MiB bodies: idle " +
         std::to_string(idle >> 10) + " MiB, peak so far " + std::to_string(burstPeak >> 10) +
         " MiB, within 5 s " + std::to_string(now >> 10) + " MiB");
    if (!kSanitizer) {
      EXPECT_LE(now, idle + kSlackKiB) << "the burst's memory stays resident";
    }
  }

  // 32 MiB from each client in the store (512 MiB in all), then a reset.
  inParallel(kClients, [&](unsigned i) {
    for (int k = 0; k < 2; ++k) {
      Response r = call(*s, Proto::Http11, "POST",
                        "/mgmt/shared/file-transfer/uploads/f" + std::to_string(i),
                        std::string(16 << 20, static_cast<char>('a' + k)));
      EXPECT_EQ(r.status, 200) << r.error;
    }
  });
  const long full = vmRssKiB(s->pid());
  ASSERT_EQ(s.admin("POST", "/admin/reset").status, 200);
  now = rssFallsTo(s->pid(), idle + kSlackKiB, 3);
  note(std::to_string(kClients * 32) + " MiB stored: " + std::to_string(full >> 10) +
       " MiB; within 3 s of /admin/reset " + std::to_string(now >> 10) + " MiB");
  if (!kSanitizer) {
    EXPECT_LE(now, idle + kSlackKiB) << "the reset's memory stays resident";
  }
  expectServing(*s);
}

}  // namespace
}  // namespace e2e
