// The Appliance object in-process: separate state per instance, start and stop again and again
// without leaving threads or descriptors behind, a stop that lets a request in flight finish,
// and a start that says which listener failed.
#include "app/appliance.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace tarnwick;

namespace {

constexpr const char* kToken = "server-test-token-abcdefghijklmnopqr";

Config loopbackConfig(bool admin = false) {
  Config c;
  c.httpsAddr = "127.0.0.1:0";
  c.httpAddr = "127.0.0.1:0";
  if (admin) c.adminAddr = "127.0.0.1:0";
  c.settings.authToken = kToken;
  c.settings.authUser = "admin";
  c.settings.authPassword = "pw";
  return c;
}

// Sends `request` to 127.0.0.1:`port` and reads until the server closes; "" when it cannot
// connect.
std::string talk(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

std::string createTxn(int port) {
  return talk(port, std::string("POST /mgmt/tm/transaction HTTP/1.1\r\nHost: x\r\n") +
                        "X-Tarn-Auth-Token: " + kToken +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string body(const std::string& reply) {
  std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
std::size_t threads() { return entries("/proc/self/task"); }
// The thread count once it is at most `want`, or after 10 s what it is then: a joined thread
// stays listed in /proc until the kernel has reaped it, a moment after its join returned (on a
// busy machine, long enough to be counted).
std::size_t threadsSettlingAt(std::size_t want) {
  std::size_t n = threads();
  for (int i = 0; i < 1000 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads();
  }
  return n;
}
std::size_t descriptors() { return entries("/proc/self/fd"); }

TEST(ApplianceObject, TwoInstancesInOneProcessKeepSeparateState) {
  Appliance a(loopbackConfig());
  Appliance b(loopbackConfig());
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  EXPECT_NE(a.endpoints().http.port(), b.endpoints().http.port());
  EXPECT_NE(a.certPEM(), b.certPEM());
  EXPECT_EQ(body(createTxn(a.endpoints().http.port())), R"({"state":"STARTED","transId":"txn-1"})"
                                                        "\n");
  EXPECT_EQ(body(createTxn(a.endpoints().http.port())), R"({"state":"STARTED","transId":"txn-2"})"
                                                        "\n");
  EXPECT_EQ(body(createTxn(b.endpoints().http.port())), R"({"state":"STARTED","transId":"txn-1"})"
                                                        "\n");
  EXPECT_EQ(a.store().held().transactions.size(), 2u);
  EXPECT_EQ(b.store().held().transactions.size(), 1u);
}

TEST(ApplianceObject, StartsAndStopsFiftyTimesLeavingNoThreadOrDescriptor) {
  Appliance server(loopbackConfig(/*admin=*/true));
  // One round first: whatever the libraries set up once per process is not a leak.
  ASSERT_FALSE(server.start());
  server.stop();
  const std::size_t threadsBefore = threads();
  const std::size_t fdsBefore = descriptors();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(server.start());
    ASSERT_TRUE(server.running());
    const int port = server.endpoints().http.port();
    EXPECT_EQ(body(talk(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "ok");
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(talk(port, "GET /healthz HTTP/1.1\r\n\r\n"), "");
  }
  EXPECT_EQ(threadsSettlingAt(threadsBefore), threadsBefore);
  EXPECT_EQ(descriptors(), fdsBefore);
  // The store outlives a restart of its server.
  EXPECT_EQ(server.store().held().transactions.size(), 0u);
}

TEST(ApplianceObject, StopLetsARequestInFlightFinish) {
  Appliance server(loopbackConfig(/*admin=*/true));
  ASSERT_FALSE(server.start());
  json::Object rule{{"path", json::Value("/mgmt/tm/transaction")},
                    {"action", json::Value("delay")},
                    {"delayMs", json::Value(300.0)}};
  json::Object shown;
  std::string error;
  ASSERT_TRUE(server.faults().add(rule, &shown, &error)) << error;
  const int port = server.endpoints().http.port();
  std::string reply;
  std::thread client([&] { reply = createTxn(port); });
  // Stop once the rule holds the request back.
  auto hits = [&] { return *server.faults().list()[0].asObject()->at("hits").asInteger(); };
  while (hits() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto began = std::chrono::steady_clock::now();
  server.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  client.join();
  EXPECT_EQ(body(reply), R"({"state":"STARTED","transId":"txn-1"})"
                         "\n");
  // The delayed request is answered with a close, and the stop did not wait its whole bound.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ApplianceObject, StartSaysWhichListenerFailedAndLeavesNothingRunning) {
  Appliance holder(loopbackConfig());
  ASSERT_FALSE(holder.start());
  const std::string taken = "127.0.0.1:" + std::to_string(holder.endpoints().http.port());
  struct Case {
    const char* name;
    void (*set)(Config&, const std::string&);
    const char* what;
  };
  const Case cases[] = {
      {"plain", [](Config& c, const std::string& a) { c.httpAddr = a; }, "HTTP listen"},
      {"https", [](Config& c, const std::string& a) { c.httpsAddr = a; }, "HTTPS listen"},
      {"admin", [](Config& c, const std::string& a) { c.adminAddr = a; }, "admin listen"},
  };
  const std::size_t threadsBefore = threads();
  const std::size_t fdsBefore = descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = loopbackConfig();
    c.set(config, taken);
    Appliance server(config);
    std::optional<Appliance::Failure> failure = server.start();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, c.what);
    EXPECT_EQ(failure->text, "listen tcp " + taken + ": bind: address already in use");
    EXPECT_EQ(failure->exitStatus, 1);
    EXPECT_FALSE(server.running());
  }
  // Fewer is no fault: the holder's thread that makes per-thread TLS settings may end meanwhile.
  EXPECT_LE(threadsSettlingAt(threadsBefore), threadsBefore);
  EXPECT_EQ(descriptors(), fdsBefore);
}

}  // namespace
