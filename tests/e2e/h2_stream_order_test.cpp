// HTTP/2 stream ids on raw frames: a client opens its streams in rising order, and a HEADERS
// that opens a stream below one it has already opened ends the connection with
// GOAWAY(PROTOCOL_ERROR), after the replies to the requests before it; a HEADERS on a lower
// stream the client did open (its trailers) is no such error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

// Everything the server sends until it closes the connection.
std::vector<H2Frame> framesUntilClosed(H2Conn& conn) {
  std::vector<H2Frame> frames;
  while (auto f = conn.next(kHang)) frames.push_back(*f);
  EXPECT_TRUE(conn.closed()) << "the connection stayed open";
  return frames;
}

// Where the frame that ends stream `stream`'s reply is in `frames`, or -1.
int replyEnd(const std::vector<H2Frame>& frames, uint32_t stream) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].stream == stream && (frames[i].flags & NGHTTP2_FLAG_END_STREAM) &&
        (frames[i].type == NGHTTP2_DATA || frames[i].type == NGHTTP2_HEADERS)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string get(uint32_t stream) {
  return headersFrame(stream, requestFields("GET", "/healthz"), /*endStream=*/true);
}

TEST(H2StreamOrder, ANewStreamBelowOneOpenedEndsTheConnectionAfterTheRepliesInFlight) {
  Server server(abuseOptions());
  struct Case {
    const char* name;
    std::vector<uint32_t> answeredFirst;  // opened, each answered before `bytes` go out
    std::string bytes;
    std::vector<uint32_t> inFlight;  // requests in `bytes` before the offending HEADERS
    uint32_t lastStream;             // the GOAWAY's last-stream-id
  };
  const Case cases[] = {
      {"below an answered stream", {5}, get(3), {}, 5},
      {"in the same write as the requests before it", {}, get(1) + get(5) + get(3), {1, 5}, 5},
      {"into a range skipped further up", {1, 7}, get(9) + get(5), {9}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Conn conn(server.httpsPort());
    ASSERT_TRUE(conn.ready());
    for (uint32_t id : c.answeredFirst) {
      H2Reply r = conn.exchange(id, "GET", "/healthz");
      ASSERT_EQ(r.status, 200) << "stream " << id;
    }
    conn.send(c.bytes);
    std::vector<H2Frame> frames = framesUntilClosed(conn);
    int goaway = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].type == NGHTTP2_GOAWAY) goaway = static_cast<int>(i);
    }
    ASSERT_GE(goaway, 0) << "no GOAWAY";
    const std::string& payload = frames[goaway].payload;
    ASSERT_GE(payload.size(), 8u);
    EXPECT_EQ(readU32(payload.data()) & 0x7fffffff, c.lastStream);
    EXPECT_EQ(readU32(payload.data() + 4), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    for (uint32_t id : c.inFlight) {
      int end = replyEnd(frames, id);
      EXPECT_GE(end, 0) << "stream " << id << " was not answered";
      EXPECT_LT(end, goaway) << "stream " << id << " was answered after the GOAWAY";
    }
    for (const H2Frame& f : frames) {
      EXPECT_TRUE(f.stream == 0 || f.stream == c.lastStream ||
                  std::find(c.inFlight.begin(), c.inFlight.end(), f.stream) != c.inFlight.end())
          << "a frame on stream " << f.stream;
    }
  }
  expectServing(server);
}

// A HEADERS on a stream below the highest is a trailer when the client opened that stream:
// the connection serves on. Skipping ids upwards is allowed too.
TEST(H2StreamOrder, LowerStreamsTheClientOpenedAndSkippedIdsUpwardsAreNoError) {
  Server server(abuseOptions());
  H2Conn conn(server.httpsPort());
  ASSERT_TRUE(conn.ready());
  conn.send(headersFrame(1, requestFields("POST", "/nope", {{"content-length", "5"}}), false));
  H2Reply three = conn.exchange(3, "GET", "/healthz");
  EXPECT_EQ(three.status, 200);
  conn.send(dataFrame(1, "hello", false) + headersFrame(1, {{"x-checksum", "1"}}, true));
  H2Reply one = conn.await(1);
  EXPECT_EQ(one.status, 404);
  EXPECT_TRUE(one.complete);
  H2Reply eleven = conn.exchange(11, "GET", "/healthz");
  EXPECT_EQ(eleven.status, 200);
  EXPECT_EQ(eleven.body, "ok");
  EXPECT_FALSE(conn.sawGoaway());
  EXPECT_FALSE(conn.closed());
}

}  // namespace
}  // namespace e2e::abuse
