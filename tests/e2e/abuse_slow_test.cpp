// A client that dribbles its requests a byte at a time holds up nobody and is answered in
// the end, on every protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

TEST(AbuseSlow, ADribblingClientHoldsUpNobodyAndIsAnsweredInTheEnd) {
  AdminServer s;
  // Most of each request goes out at once; the last bytes, header end and body included, one
  // every 100 ms.
  auto request = [](const std::string& name) {
    std::string body = "{\"name\":\"" + name + "\"}";
    return "POST /mgmt/tm/sys/crypto/cert HTTP/1.1\r\nHost: a\r\n" + tokenLine() +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  constexpr size_t kDribbled = 32;  // about 3 s at 100 ms a byte
  auto dribble = [](const std::string& bytes, const std::function<bool(std::string_view)>& send) {
    size_t head = bytes.size() - kDribbled;
    if (!send(std::string_view(bytes).substr(0, head))) return false;
    for (size_t i = head; i < bytes.size(); ++i) {
      sleepMs(100);
      if (!send(std::string_view(bytes).substr(i, 1))) return false;
    }
    return true;
  };
  std::atomic<int> running{3};
  std::string plainReply, tlsReply;
  H2Reply h2Reply;
  std::thread plain([&] {
    PlainConn c(s->httpPort());
    std::string r = request("slow-plain");
    if (dribble(r, [&](std::string_view b) { return c.send(b); })) {
      plainReply = c.readUntil("\"slow-plain\"}\n");
    }
    --running;
  });
  std::thread tls([&] {
    TlsConn c(s->httpsPort(), {"http/1.1"});
    std::string r = request("slow-tls");
    if (dribble(r, [&](std::string_view b) { return c.write(b); })) {
      tlsReply = c.readUntil("\"slow-tls\"}\n");
    }
    --running;
  });
  std::thread h2([&] {
    H2Conn c(s->httpsPort());
    std::string body = "{\"name\":\"slow-h2\"}";
    std::string bytes =
        headersFrame(1,
                     requestFields("POST", "/mgmt/tm/sys/crypto/cert",
                                   {{"content-length", std::to_string(body.size())}}),
                     false) +
        dataFrame(1, body, true);
    if (c.ready() && dribble(bytes, [&](std::string_view b) { return c.send(b); })) {
      h2Reply = c.await(1);
    }
    --running;
  });

  // Meanwhile everyone else is served as usual: a bounded number of rounds, until the slow
  // clients are done.
  int servedMeanwhile = 0;
  auto deadline = after(kHang);
  for (int round = 0; round < 500 && running > 0 && Clock::now() < deadline; ++round) {
    std::string name = "fast-" + std::to_string(round);
    Response h1 = call(*s, Proto::Http11, "GET", "/healthz", "", false);
    Response h2install = call(*s, Proto::Http2Tls, "POST", "/mgmt/tm/sys/crypto/cert",
                              "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(h1.status, 200);
    EXPECT_EQ(h2install.status, 200);
    if (running > 0 && h1.status == 200 && h2install.status == 200) ++servedMeanwhile;
  }
  plain.join();
  tls.join();
  h2.join();
  EXPECT_GT(servedMeanwhile, 0) << "no other client was served while the slow ones dribbled";

  RawReply p = parseReply(plainReply);
  EXPECT_EQ(p.status, 200) << plainReply;
  EXPECT_EQ(p.body, "{\"name\":\"slow-plain\"}\n");
  RawReply t = parseReply(tlsReply);
  EXPECT_EQ(t.status, 200) << tlsReply;
  EXPECT_EQ(t.body, "{\"name\":\"slow-tls\"}\n");
  EXPECT_EQ(h2Reply.status, 200);
  EXPECT_EQ(h2Reply.body, "{\"name\":\"slow-h2\"}\n");
  std::string state = s.state();
  for (const char* name : {"slow-plain", "slow-tls", "slow-h2"}) {
    EXPECT_TRUE(contains(state, std::string("\"") + name + "\":{\"name\":\"" + name + "\"}"))
        << name;
  }
}

}  // namespace
}  // namespace e2e::abuse
