// Many connections: ten thousand idle ones are held and leave nothing behind, and running
// out of descriptors never stops the listeners.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

TEST(AbuseLoad, TenThousandIdleConnectionsAreHeldAndLeaveNothingBehind) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  rlimit raised = old;
  raised.rlim_cur = old.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  ::getrlimit(RLIMIT_NOFILE, &raised);

  // The server inherits the raised limit at fork. Under the address sanitizer, a small
  // quarantine: freed memory must be reusable for the second round to tell caching from a
  // leak.
  Server::Options options = abuseOptions();
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::erase_if(options.env, [](const auto& e) { return e.first == "ASAN_OPTIONS"; });
  options.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
  Server server(options);
  const pid_t pid = server.pid();
  rlimit serverLimit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &serverLimit), 0);
  auto finite = [](rlim_t v) { return v == RLIM_INFINITY ? 1L << 20 : static_cast<long>(v); };
  const long limit = std::min(finite(raised.rlim_cur), finite(serverLimit.rlim_cur));
  // Room for what either process holds besides these connections.
  const long budget = std::max(0L, limit - 300);
  const int plainWanted = 10000, tlsWanted = 2000;
  // An idle TLS connection costs the server some 100 KiB, several times that under the thread
  // sanitizer, and each handshake a signature: no more than a quarter of the free memory
  // pays for, and no more than 500 per usable CPU.
  const long tlsCostKiB = kThreadSanitizer ? 700 : 120;
  const long byMemory = memAvailableKiB() / 4 / tlsCostKiB;
  const long byCpu = 500L * static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  const int tlsCount =
      static_cast<int>(std::min({static_cast<long>(tlsWanted), budget / 6, byMemory, byCpu}));
  const int plainCount = static_cast<int>(std::min<long>(plainWanted, budget - tlsCount));
  if (plainCount < plainWanted || tlsCount < tlsWanted) {
    note("descriptor limit " + std::to_string(limit) + ", free memory " +
         std::to_string(memAvailableKiB() / 1024) + " MiB and " +
         std::to_string(std::thread::hardware_concurrency()) + " CPUs allow " +
         std::to_string(plainCount) + " plain and " + std::to_string(tlsCount) +
         " TLS idle connections (wanted " + std::to_string(plainWanted) + " and " +
         std::to_string(tlsWanted) + ")");
  }

  EXPECT_EQ(call(server, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"warm-1"})")
                .status,
            200);
  EXPECT_EQ(
      call(server, Proto::Http2Tls, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"warm-2"})")
          .status,
      200);
  const int baseFds = baselineFdCount(server);
  const long baseRss = vmRssKiB(pid);

  // Opens them all, checks that the server serves meanwhile, closes them all; returns the
  // server's VmRSS once they are gone.
  auto round = [&](int n) -> long {
    SCOPED_TRACE("round " + std::to_string(n));
    std::vector<int> plain;
    plain.reserve(static_cast<size_t>(plainCount));
    while (static_cast<int>(plain.size()) < plainCount) {
      int batch = std::min(500, plainCount - static_cast<int>(plain.size()));
      for (int i = 0; i < batch; ++i) {
        int fd = connectTo(server.httpPort());
        if (fd < 0) break;
        plain.push_back(fd);
      }
      // Let the accepts catch up before the next batch, so the listen queue never overflows.
      int want = baseFds + static_cast<int>(plain.size());
      EXPECT_GE(waitFdsAtLeast(pid, want), want) << "the server stopped accepting";
      if (static_cast<int>(plain.size()) % 500 != 0) {
        note("plain connect failed after " + std::to_string(plain.size()) + ": " +
             std::strerror(errno));
        break;
      }
    }

    // TLS connections that completed a handshake, half of them HTTP/2 with the preface sent,
    // made on a few threads since each handshake costs a signature.
    std::vector<std::unique_ptr<TlsConn>> tls;
    {
      constexpr int kThreads = 4;
      std::vector<std::vector<std::unique_ptr<TlsConn>>> parts(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = t; i < tlsCount; i += kThreads) {
            bool h2 = i % 2 == 0;
            auto c = std::make_unique<TlsConn>(server.httpsPort(),
                                               std::vector<std::string>{h2 ? "h2" : "http/1.1"});
            if (!c->ok()) break;
            if (h2) c->write(std::string(kPreface) + settingsFrame({}));
            parts[static_cast<size_t>(t)].push_back(std::move(c));
          }
        });
      }
      for (auto& th : threads) th.join();
      for (auto& p : parts) {
        for (auto& c : p) tls.push_back(std::move(c));
      }
    }
    if (static_cast<int>(tls.size()) < tlsCount) {
      note("only " + std::to_string(tls.size()) + " of " + std::to_string(tlsCount) +
           " TLS handshakes completed");
    }
    const int plainHeld = static_cast<int>(plain.size());
    const int tlsHeld = static_cast<int>(tls.size());
    const int heldFds = waitFdsAtLeast(pid, baseFds + plainHeld + tlsHeld);
    EXPECT_GE(heldFds, baseFds + plainHeld + tlsHeld);
    const long heldRss = vmRssKiB(pid);

    // While they are all open, a new client is served on both protocols, and an old idle one
    // still works.
    EXPECT_EQ(call(server, Proto::Http11, "GET", "/healthz", "", false).status, 200);
    EXPECT_EQ(call(server, Proto::Http2Tls, "GET", "/healthz", "", false).status, 200);
    EXPECT_EQ(call(server, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert",
                   "{\"name\":\"load-h1-" + std::to_string(n) + "\"}")
                  .status,
              200);
    EXPECT_EQ(call(server, Proto::Http2Tls, "POST", "/mgmt/tm/sys/crypto/cert",
                   "{\"name\":\"load-h2-" + std::to_string(n) + "\"}")
                  .status,
              200);
    if (!plain.empty()) {
      std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
      ::send(plain.front(), get.data(), get.size(), MSG_NOSIGNAL);
      pollfd p{plain.front(), POLLIN, 0};
      char buf[512] = {};
      EXPECT_EQ(::poll(&p, 1, static_cast<int>(kHang * 1000)), 1);
      EXPECT_GT(::recv(plain.front(), buf, sizeof buf - 1, MSG_DONTWAIT), 0);
      EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200 OK", 0), 0u) << buf;
    }

    for (int fd : plain) ::close(fd);
    tls.clear();
    const int afterFds = waitFdsAtMost(pid, baseFds + 2);
    EXPECT_LE(afterFds, baseFds + 2);
    // The last completions may still be running on the pool, and freed memory goes back to
    // the system a moment after the connections went: a bounded wait for it.
    settledFdCount(pid);
    // Given back: at most three quarters of what the held connections took stays. Not all of
    // it goes: each pool thread's event loop keeps the records of the sockets it once watched,
    // for reuse, and they pin pages of that thread's heap (a second round reuses them; below).
    // That floor is some 32 MiB for these 12,000 connections whatever a held one costs, so the
    // cheaper an idle connection, the larger its share.
    const long nearStart = baseRss + (heldRss - baseRss) * 3 / 4;
    long afterRss = vmRssKiB(pid);
    for (auto until = after(kSettle);
         !kSanitizer && afterRss > nearStart && Clock::now() < until;) {
      sleepMs(100);
      afterRss = vmRssKiB(pid);
    }
    // Memory goes back in steps (each pool thread's heap is trimmed on its own, within a second
    // once enough is free), so the figure is the one that has stopped falling for a second and
    // a half, not the first under the bound: on a busy machine a round was caught half-way
    // (38 MiB after the first, 57 MiB after the second) and seemed to grow.
    for (auto until = after(kSettle), fell = Clock::now();
         !kSanitizer && Clock::now() < until &&
         Clock::now() - fell < std::chrono::milliseconds(1500);) {
      sleepMs(100);
      if (long now = vmRssKiB(pid); now < afterRss) {
        afterRss = now;
        fell = Clock::now();
      }
    }
    note("round " + std::to_string(n) + ": held " + std::to_string(plainHeld) + " plain and " +
         std::to_string(tlsHeld) + " TLS idle connections; server fds " + std::to_string(baseFds) +
         " -> " + std::to_string(heldFds) + " -> " + std::to_string(afterFds) + ", VmRSS KiB " +
         std::to_string(baseRss) + " -> " + std::to_string(heldRss) + " -> " +
         std::to_string(afterRss));
    // A sanitizer's allocator keeps what it once mapped, so only the plain build checks RSS.
    if (!kSanitizer) {
      EXPECT_LE(afterRss, nearStart)
          << "VmRSS KiB " << baseRss << " at the start, " << heldRss << " while held";
    }
    return afterRss;
  };

  const long firstRss = round(1);
  const long secondRss = round(2);
  // Near the start, or else the allocator kept what the first round used and the second round
  // mostly reused it. A leak per connection would instead grow the second round by about as
  // much as the first. A sanitizer's allocator holds freed blocks in quarantine and so cannot
  // reuse the first round's memory: there RSS says nothing about leaks, and only the plain
  // build compares.
  if (!kSanitizer && secondRss > 2 * baseRss + 20 * 1024) {
    EXPECT_LE(secondRss - firstRss, (firstRss - baseRss) / 2)
        << "VmRSS KiB " << baseRss << " -> " << firstRss << " -> " << secondRss;
  }
  expectServing(server);
}

// A burst of connections that runs the server out of descriptors: the connections it cannot
// take are lost, but once they are gone every listener serves again, on every pool thread.
TEST(AbuseLoad, RunningOutOfDescriptorsNeverStopsTheListeners) {
  Server server(abuseOptions());
  const pid_t pid = server.pid();
  // No warm-up on purpose: a pool thread that sets up its event loop only when a connection
  // first lands on it meets the limit as well. Only the soft limit is lowered, so that it can
  // be given back.
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(fdCount(pid) + 8);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<PlainConn>> burst;
    for (int i = 0; i < 100; ++i) {
      burst.push_back(std::make_unique<PlainConn>(i % 2 ? server.httpPort() : server.httpsPort()));
    }
    auto deadline = after(kHang);
    while (!contains(lower(server.log()), "too many open files") && Clock::now() < deadline) {
      sleepMs(20);
    }
    EXPECT_TRUE(contains(lower(server.log()), "too many open files")) << server.log();
  }
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  waitFdsAtMost(pid, static_cast<int>(tight.rlim_cur), kSettle);
  // Past the longest back-off of the accept loop.
  sleepMs(1500);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * threads; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    PlainConn plain(server.httpPort());
    plain.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(parseReply(plain.readUntil("\r\n\r\nok")).status, 200) << server.log();
    H2Conn h2(server.httpsPort());
    ASSERT_TRUE(h2.ok()) << server.log();
    ASSERT_EQ(h2.exchange(1, "GET", "/healthz").status, 200) << server.log();
  }
  expectServing(server);
}

}  // namespace
}  // namespace e2e::abuse
