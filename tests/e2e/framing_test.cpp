// Framing bounds over HTTP/2 against the real binary, on raw TLS connections with frames built
// by hand: header lists counted as decoded (an HPACK bomb costs nothing), trailers that try to
// pass for header fields or reach the journal, streams above a GOAWAY's last-stream-id, and
// what one connection may hold of request bodies over all its streams.
//
// The hand-driven TLS and HTTP/2 client is the abuse tests' (abuse_helpers.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abuse_helpers.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace abuse;

// A header block too long for one frame goes out as HEADERS and CONTINUATION frames.
std::string headerBlockFrames(uint32_t stream, std::string_view block, bool endStream) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  for (size_t off = 0; off < block.size() || off == 0; off += kMaxFrame) {
    const bool first = off == 0;
    const bool last = off + kMaxFrame >= block.size();
    uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
    if (first && endStream) flags |= NGHTTP2_FLAG_END_STREAM;
    out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                 block.substr(off, kMaxFrame));
  }
  return out;
}

// The number in the "txn-N" id of a transaction made now; ids come from one counter, so the
// difference of two tells how many were made between them.
long newTransactionNumber(const Server& server) {
  Response r = call(server, Proto::Http11, "POST", "/mgmt/tm/transaction");
  const size_t at = r.body.find("\"txn-");
  if (r.status != 200 || at == std::string::npos) return -1;
  return std::atol(r.body.c_str() + at + 5);
}

// One 4,000-byte field enters the server's HPACK table, then 16,000 one-byte references to it
// follow: about 20 KB on the wire that decode to 64 MB of fields. The server counts each field
// as decoded against the 1 MiB it advertises, keeps nothing past it and answers 431; streams
// that send the same and stay open cost it nothing either.
TEST(FramingHttp2, AnHpackBombIsAnswered431AndCostsNothing) {
  Server server(defaultOptions());
  H2Conn c(server.httpsPort());
  ASSERT_TRUE(c.ready());
  const long idleKiB = vmRssKiB(server.pid());

  const std::string refs(16000, '\xbe');  // indexed field 62: the newest table entry
  std::string first = hpack(requestFields("GET", "/healthz"));
  first.push_back(0x40);  // a literal with incremental indexing, new name
  hpackInt(first, 0, 7, 5);
  first += "x-big";
  hpackInt(first, 0, 7, 4000);
  first += std::string(4000, 'b');
  first += refs;
  c.send(headerBlockFrames(1, first, true));
  H2Reply r = c.await(1);
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(r.complete);

  // The same on streams that stay open (no END_STREAM): each is refused at the end of its
  // header block, and the connection still serves.
  const std::string again = hpack(requestFields("GET", "/healthz")) + refs;
  std::string burst;
  for (uint32_t id = 3; id <= 17; id += 2) burst += headerBlockFrames(id, again, false);
  c.send(burst);
  for (uint32_t id = 3; id <= 17; id += 2) {
    SCOPED_TRACE(id);
    EXPECT_EQ(c.await(id, 5.0).status, 431);
  }
  const long peakKiB = vmRssKiB(server.pid());
  EXPECT_EQ(c.exchange(19, "GET", "/healthz").status, 200);
  if (!kSanitizer) {
    EXPECT_LT(peakKiB - idleKiB, 64 * 1024)
        << "idle " << idleKiB << " KiB, with the streams open " << peakKiB << " KiB";
  }
}

// A token sent only in trailing HEADERS (after the body) is no header field: 401.
TEST(FramingHttp2, ATokenInTrailersDoesNotAuthenticate) {
  Server server(defaultOptions());
  H2Conn c(server.httpsPort());
  ASSERT_TRUE(c.ready());
  const Fields noToken = requestFields("POST", "/mgmt/tm/transaction", {}, /*withToken=*/false);
  c.send(headersFrame(1, noToken, false) + dataFrame(1, "{}", false) +
         headersFrame(1, {{"x-tarn-auth-token", kToken}}, true));
  EXPECT_EQ(c.await(1).status, 401);
  // With the token in the header block, the same request is served, trailers or not.
  c.send(headersFrame(3, requestFields("POST", "/mgmt/tm/transaction"), false) +
         dataFrame(3, "{}", false) + headersFrame(3, {{"x-trailer", "t"}}, true));
  EXPECT_EQ(c.await(3).status, 200);
}

// The journal records the fields a request was served with: a trailer field never shows
// there, neither on a request refused for the token it sent only in its trailers nor on one
// that is served.
TEST(FramingHttp2, TrailerFieldsNeverReachTheJournal) {
  AdminServer s;
  H2Conn c(s->httpsPort());
  ASSERT_TRUE(c.ready());
  const Fields noToken = requestFields("POST", "/mgmt/tm/transaction", {}, /*withToken=*/false);
  c.send(headersFrame(1, noToken, false) + dataFrame(1, "{}", false) +
         headersFrame(1, {{"x-tarn-auth-token", kToken}, {"x-trailer-mark", "one"}}, true));
  EXPECT_EQ(c.await(1).status, 401);
  c.send(headersFrame(3, requestFields("POST", "/mgmt/tm/transaction", {{"x-header-mark", "h"}}),
                      false) +
         dataFrame(3, "{}", false) + headersFrame(3, {{"x-trailer-mark", "two"}}, true));
  EXPECT_EQ(c.await(3).status, 200);
  const std::string journal = s.admin("GET", "/admin/requests").body;
  EXPECT_TRUE(contains(journal, "x-header-mark")) << journal;
  EXPECT_FALSE(contains(lower(journal), "x-trailer-mark")) << journal;
}

// A client that resets streams as fast as it opens them is sent a GOAWAY; requests on streams
// above its last-stream-id, sent in the same burst, must never run: a client may send them
// again on a new connection, and they would then be served twice.
TEST(FramingHttp2, NoStreamAboveTheGoawaysLastStreamIdIsServed) {
  Server server(defaultOptions());
  const long before = newTransactionNumber(server);
  ASSERT_GT(before, 0);
  H2Conn c(server.httpsPort());
  ASSERT_TRUE(c.ready());
  std::string burst;
  uint32_t id = 1;
  // nghttp2 allows a burst of 1,000 resets: the one after it queues the GOAWAY, and the
  // requests right behind it arrive in the same read.
  for (int i = 0; i < 1001; ++i, id += 2) {
    burst +=
        headersFrame(id, requestFields("GET", "/healthz"), false) + rstStream(id, NGHTTP2_CANCEL);
  }
  std::vector<uint32_t> posts;
  for (int i = 0; i < 300; ++i, id += 2) {
    posts.push_back(id);
    burst += headersFrame(id, requestFields("POST", "/mgmt/tm/transaction"), true);
  }
  c.send(burst);
  EXPECT_TRUE(c.waitClosed());
  ASSERT_TRUE(c.sawGoaway());
  const uint32_t last = c.goawayLastStreamId();
  const long mayRun =
      std::count_if(posts.begin(), posts.end(), [&](uint32_t p) { return p <= last; });
  const long after = newTransactionNumber(server);
  EXPECT_LE(after - before - 1, mayRun)
      << "GOAWAY last-stream-id " << last << ", first request " << posts.front();
}

// Each body is bounded on its own; the bodies one connection holds over all its open streams
// are bounded too (twice the body bound): the stream that would pass it is reset with
// REFUSED_STREAM, and the streams before it are served.
TEST(FramingHttp2, TheBodiesOneConnectionHoldsAreBounded) {
  Server::Options options = defaultOptions();
  options.args = {"--max-body-bytes", "1048576"};
  Server server(options);
  H2Conn c(server.httpsPort());
  ASSERT_TRUE(c.ready());
  const std::string piece(16000, 'x');
  std::string burst;
  for (uint32_t id = 1; id <= 5; id += 2) {
    burst += headersFrame(id, requestFields("POST", "/healthz"), false);
  }
  for (int i = 0; i < 56; ++i) {  // 896,000 bytes on each stream: under the body bound
    for (uint32_t id = 1; id <= 5; id += 2) burst += dataFrame(id, piece, false);
  }
  burst += dataFrame(1, "", true) + dataFrame(3, "", true);
  c.send(burst);
  EXPECT_EQ(c.await(1).status, 200);
  EXPECT_EQ(c.await(3).status, 200);
  H2Reply third = c.await(5, 5.0);
  EXPECT_TRUE(third.reset);
  EXPECT_EQ(third.resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(c.exchange(7, "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace e2e
