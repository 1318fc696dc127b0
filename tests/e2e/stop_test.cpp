// Stopping the binary: SIGTERM and SIGINT finish the requests in flight, log one line and exit
// 0, waiting at most 5 s for them; a second signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

// A server with the admin listener, and a fault rule that holds every request to
// /mgmt/tm/transaction back for `delayMs` before it is served.
struct DelayedServer {
  explicit DelayedServer(int delayMs) : adminPort(freePort()), server(options(adminPort)) {
    Request rule;
    rule.method = "POST";
    rule.url = "http://127.0.0.1:" + std::to_string(adminPort) + "/admin/faults";
    rule.withToken = true;
    rule.body = R"({"path":"/mgmt/tm/transaction","action":"delay","delayMs":)" +
                std::to_string(delayMs) + "}";
    Response added = perform(rule);
    EXPECT_EQ(added.status, 200) << added.body;
  }
  static Server::Options options(int adminPort) {
    Server::Options o = defaultOptions();
    o.args = {"--admin-addr", "127.0.0.1:" + std::to_string(adminPort)};
    return o;
  }
  int adminPort;
  Server server;
};

TEST(Stop, EitherSignalFinishesTheRequestInFlightThenExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
      SCOPED_TRACE(protoName(proto));
      DelayedServer d(400);
      auto reply = std::async(std::launch::async, [&] {
        return call(d.server, proto, "POST", "/mgmt/tm/transaction");
      });
      // Well inside the 400 ms for which the rule holds the request.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto signalled = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(d.server.pid(), sig), 0);
      Response r = reply.get();
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");
      EXPECT_EQ(d.server.waitExit(5), 0) << d.server.log();
      // The stop waited for the held request only, not for its whole 5 s bound.
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(4));
      const std::string log = d.server.log();
      EXPECT_NE(log.find(" tarnwick stopped\n"), std::string::npos) << log;
      EXPECT_FALSE(canConnect(d.server.httpPort()));
    }
  }
}

TEST(Stop, ARequestHeldPastTheBoundIsCutOffWhenTheBoundRunsOut) {
  // Held far longer than the 5 s for which a stop waits on requests in flight.
  DelayedServer d(30000);
  RawConnection http1(d.server.httpPort());
  ASSERT_TRUE(
      http1.send("POST /mgmt/tm/transaction HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "X-Tarn-Auth-Token: " +
                 std::string(kToken) + "\r\nContent-Length: 0\r\n\r\n"));
  auto http2 = std::async(std::launch::async, [&] {
    return call(d.server, Proto::Http2Tls, "POST", "/mgmt/tm/transaction");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(d.server.pid(), SIGTERM), 0);
  EXPECT_EQ(d.server.waitExit(20), 0) << d.server.log();
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The stop waited out its bound, and did not go on waiting for the held requests.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string log = d.server.log();
  EXPECT_TRUE(log.ends_with(" tarnwick stopped\n")) << log;
  // Neither held client got a reply: their connections were closed under them.
  EXPECT_EQ(http1.readAll(2), "");
  Response r = http2.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
}

TEST(Stop, AnIdleServerStopsAtOnce) {
  Server server(defaultOptions());
  // Idle keep-alive connections do not hold the stop up.
  Client keepAlive;
  Request health;
  health.url = server.httpURL("/healthz");
  ASSERT_EQ(keepAlive.perform(health).status, 200);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.waitExit(5), 0) << server.log();
  // Well inside the 5 s for which a stop waits on requests in flight: none was.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
}

TEST(Stop, ASecondSignalEndsTheProcessAtOnce) {
  DelayedServer d(60000);
  auto reply = std::async(std::launch::async, [&] {
    return call(d.server, Proto::Http11, "POST", "/mgmt/tm/transaction");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(::kill(d.server.pid(), SIGTERM), 0);
  // The stop waits for the held request (up to its bound); a second signal does not.
  EXPECT_EQ(d.server.waitExit(0.3), -1);
  ASSERT_EQ(::kill(d.server.pid(), SIGTERM), 0);
  // Long before the first stop's 5 s bound would have ended it.
  EXPECT_EQ(d.server.waitExit(3), 128 + SIGTERM);
  reply.get();
}

}  // namespace
}  // namespace e2e
