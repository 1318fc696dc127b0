// `tarnwick probe`, the real binary, against a real server, against sockets this test holds
// (one that refuses, one that accepts and never answers, one that answers a canned reply) and
// with URLs it must refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

struct ProbeRun {
  int status = -1;  // -1: still running after the wait
  std::string err;  // standard error
  double seconds = 0;
};

// Runs `tarnwick probe ARGS...` with `env` and waits for it, far longer than its own bound so
// that a probe which never ends shows up as status -1 rather than a hung test.
ProbeRun runProbe(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  Server::Options options;
  options.setAddresses = false;
  options.waitReady = false;
  options.env = std::move(env);
  options.args = {"probe"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  Server probe(options);
  ProbeRun run;
  run.status = probe.waitExit(60);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.err = probe.log();
  return run;
}

// The reason a probe gives is exactly one line, in the command's name.
void expectOneLine(const ProbeRun& run, const std::string& part) {
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("tarnwick probe: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(part), std::string::npos) << "want \"" << part << "\" in: " << run.err;
}

// A loopback TCP socket this test holds on a port the kernel picks; listening when asked.
class HeldSocket {
 public:
  explicit HeldSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot set up a loopback socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldSocket() { ::close(fd_); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection on `listener`, reads the request head and answers `reply` as given,
// then closes. Returns the request head it read.
std::string answerOnce(int listener, const std::string& reply) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return "";
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return "";
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 30000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  for (size_t off = 0; off < reply.size();) {
    ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return head;
}

TEST(Probe, HealthyServerPassesByUrlFlagAndEnvironment) {
  Server server(defaultOptions());
  const std::string port = std::to_string(server.httpPort());
  struct Case {
    const char* how;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"a URL", {"http://127.0.0.1:" + port}, {}},
      {"a URL with a trailing slash", {"http://127.0.0.1:" + port + "/"}, {}},
      {"--http-addr, all interfaces", {"--http-addr", ":" + port}, {}},
      {"TARNWICK_HTTP_ADDR", {}, {{"TARNWICK_HTTP_ADDR", "127.0.0.1:" + port}}},
      {"TARNWICK_HTTP_ADDR, all interfaces", {}, {{"TARNWICK_HTTP_ADDR", "0.0.0.0:" + port}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ProbeRun run = runProbe(c.args, c.env);
    EXPECT_EQ(run.status, 0) << run.err << "\nserver log:\n" << server.log();
    EXPECT_EQ(run.err, "");
  }
}

TEST(Probe, NothingListeningFailsWithOneLine) {
  HeldSocket bound(false);  // bound, so no one else takes the port, but not listening
  ProbeRun run = runProbe({bound.url()});
  EXPECT_EQ(run.status, 1) << run.err;
  expectOneLine(run, "cannot connect: Connection refused");

  // The default target is the plain listener's address, here one nobody listens on.
  run = runProbe({}, {{"TARNWICK_HTTP_ADDR", "127.0.0.1:" + std::to_string(bound.port())}});
  EXPECT_EQ(run.status, 1) << run.err;
  expectOneLine(run, "cannot connect");
}

TEST(Probe, ServerThatNeverAnswersFailsWithinItsBound) {
  HeldSocket silent(true);  // the kernel completes the handshake; nothing is ever read or sent
  ProbeRun run = runProbe({silent.url()});
  EXPECT_EQ(run.status, 1) << run.err;
  expectOneLine(run, "no reply within 5 s");
  // The probe ended by itself (runProbe waits far longer); how long it took is shown, not judged.
  std::cout << "a silent server: the probe gave up after " << run.seconds << " s\n";
}

TEST(Probe, AnythingButOkIsUnhealthy) {
  struct Case {
    const char* reply;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\nok", "answered 503"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nokay", "answered 200 with \"okay\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "answered 200 with \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no", "no complete reply"},
      {"hello\r\n\r\n", "no complete reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HeldSocket listener(true);
    std::string head;
    std::thread server([&] { head = answerOnce(listener.fd(), c.reply); });
    ProbeRun run = runProbe({listener.url() + "/base"});
    server.join();
    EXPECT_EQ(run.status, 1) << run.err;
    expectOneLine(run, c.why);
    EXPECT_EQ(head.rfind("GET /base/healthz HTTP/1.1\r\n", 0), 0u) << head;
  }

  // A body past what a health reply could be is not read to its end.
  HeldSocket listener(true);
  const std::string big =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'o');
  std::thread server([&] { answerOnce(listener.fd(), big); });
  ProbeRun run = runProbe({listener.url()});
  server.join();
  EXPECT_EQ(run.status, 1) << run.err;
  expectOneLine(run, "longer than 1024 bytes");
}

TEST(Probe, BadUrlOrFlagIsRefusedWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"127.0.0.1:8080"}, "not a URL"},
      {{"ftp://127.0.0.1:8080"}, "unsupported scheme \"ftp\""},
      {{"https://127.0.0.1:8443"}, "https URLs are not probed"},
      {{"http://"}, "names no host"},
      {{"http://:8080"}, "names no host"},
      {{"http://127.0.0.1:0"}, "not a number from 1 to 65535"},
      {{"http://127.0.0.1:65536"}, "not a number from 1 to 65535"},
      {{"http://127.0.0.1:80x"}, "not a number from 1 to 65535"},
      {{"http://::1:8080"}, "needs brackets"},
      {{"http://[::1:8080"}, "closing bracket"},
      {{"http://user@127.0.0.1:8080"}, "user info"},
      {{"http://127.0.0.1:8080/?x=1"}, "query or fragment"},
      {{"http://127.0.0.1:8080/a b"}, "blank or control character"},
      {{"http://127.0.0.1:8080/\r\nX: y"}, "blank or control character"},
      {{"http://127.0.0.1:1", "http://127.0.0.1:2"}, "one URL at most"},
      {{"--http-addr", ":0"}, "has port 0"},
      {{"--http-addr", "8080"}, "invalid HTTP address"},
      {{"--http-addr"}, "flag needs an argument"},
      {{"--http-addr", ":8080", "http://127.0.0.1:8080"}, "not both"},
      {{"--bogus"}, "unknown flag: \"--bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProbeRun run = runProbe(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    expectOneLine(run, c.why);
  }
  for (const char* addr : {"[::1]8080", "127.0.0.1:80\n80"}) {
    SCOPED_TRACE(addr);
    ProbeRun run = runProbe({}, {{"TARNWICK_HTTP_ADDR", addr}});
    EXPECT_EQ(run.status, 2) << run.err;
    expectOneLine(run, "invalid HTTP address");
  }
}

}  // namespace
}  // namespace e2e
