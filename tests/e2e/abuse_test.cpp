// Fault, abuse and load tests against the real binary. A mock that test suites lean on must
// never be the flaky part, so every test here attacks one way a client can misbehave (vanish
// at any point, send hostile HTTP/2 frames, dribble bytes, hold thousands of idle
// connections, send requests that must be refused) and then checks that the server still
// serves, gave back its descriptors and memory, left the store as it was, and kept its
// secrets to itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tls_client.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every wait below ends long after a healthy server would have answered: reaching one means
// something hung, and the test fails instead of hanging with it.
constexpr double kHang = 30.0;
// How long a closed connection may take to leave the server's descriptor table: closing a
// loopback socket takes microseconds, so this too is far past reason.
constexpr double kSettle = 10.0;

// A receive buffer that fills at once, for clients that are to stop reading mid-reply.
constexpr int kSmallBuffer = 4096;

// The server under test is built with the same sanitizer as this file.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

void note(const std::string& line) { std::cout << "[   NOTE   ] " << line << std::endl; }

// ---------------------------------------------------------------------------------------------
// The server process as /proc shows it.

int fdCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long vmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long memAvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::atol(line.c_str() + 13);
  }
  return 1L << 20;
}

// The descriptor count once it stops moving: connections closed a moment ago may still be on
// their way out of the server.
int settledFdCount(pid_t pid) {
  int last = fdCount(pid);
  auto deadline = after(5);
  while (Clock::now() < deadline) {
    sleepMs(100);
    int n = fdCount(pid);
    if (n == last) return n;
    last = n;
  }
  return last;
}

// Waits until the server holds at most `limit` descriptors; returns the count last seen.
int waitFdsAtMost(pid_t pid, int limit, double seconds = kHang) {
  auto deadline = after(seconds);
  int n = fdCount(pid);
  while (n > limit && Clock::now() < deadline) {
    sleepMs(20);
    n = fdCount(pid);
  }
  return n;
}

int waitFdsAtLeast(pid_t pid, int want, double seconds = kHang) {
  auto deadline = after(seconds);
  int n = fdCount(pid);
  while (n < want && n >= 0 && Clock::now() < deadline) {
    sleepMs(5);
    n = fdCount(pid);
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Servers.

// The harness starts the server with a clean environment; the sanitizer settings of this run
// must reach it too, or a finding in the server would not stop it.
Server::Options abuseOptions(std::vector<std::string> args = {}) {
  Server::Options o = defaultOptions();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) o.env.emplace_back(name, v);
  }
  o.args = std::move(args);
  return o;
}

// A server with the admin listener on a free loopback port, to read the store back.
class AdminServer {
 public:
  explicit AdminServer(std::vector<std::string> args = {}, Fields env = {}) {
    // The port was free a moment ago; another process may take it first, so try a few.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
      adminPort_ = freePort();
      Server::Options o = abuseOptions(args);
      o.args.insert(o.args.begin(), {"--admin-addr", "127.0.0.1:" + std::to_string(adminPort_)});
      for (auto& [k, v] : env) {
        auto it = std::find_if(o.env.begin(), o.env.end(), [&](auto& e) { return e.first == k; });
        if (it != o.env.end()) {
          it->second = v;
        } else {
          o.env.emplace_back(k, v);
        }
      }
      std::unique_ptr<Server> s;
      try {
        s = std::make_unique<Server>(o);
      } catch (const std::exception&) {
        continue;
      }
      auto deadline = after(kHang);
      while (s->running() && !canConnect(adminPort_) && Clock::now() < deadline) sleepMs(10);
      if (s->running() && canConnect(adminPort_)) server_ = std::move(s);
    }
    if (!server_) throw std::runtime_error("tarnwick with an admin listener did not start");
  }

  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }
  int adminPort() const { return adminPort_; }

  Response admin(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
    r.body = body;
    r.withToken = true;
    return perform(r);
  }

  // The store as the admin listener shows it; "" when it could not be read.
  std::string state() {
    Response r = admin("GET", "/admin/state");
    return r.status == 200 ? r.body : std::string();
  }

  long storedBytes() {
    std::smatch m;
    std::string s = state();
    if (!std::regex_search(s, m, std::regex(R"("storedBytes":(\d+))"))) return -1;
    return std::stol(m[1]);
  }

 private:
  std::unique_ptr<Server> server_;
  int adminPort_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Plain TCP clients.

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// One plain TCP connection whose every step is bounded in time; closed when it goes out of
// scope, which is how most tests here make a client vanish.
class PlainConn {
 public:
  explicit PlainConn(int port, int rcvbuf = 0) : fd_(connectTo(port, rcvbuf)) {
    if (fd_ >= 0) setNonBlocking(fd_);
  }
  ~PlainConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes, double seconds = kHang) {
    auto deadline = after(seconds);
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFd(fd_, POLLOUT, deadline)) continue;
      return false;
    }
    return fd_ >= 0;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Bytes straight onto a socket, beneath whatever protocol runs over it.
  static void sendRaw(int fd, std::string_view bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Reads until `needle` has arrived, the peer closed or `seconds` passed.
  std::string readUntil(std::string_view needle, double seconds = kHang) {
    auto deadline = after(seconds);
    while (!closed_ && !contains(got_, needle) && readSome(deadline)) {
    }
    return got_;
  }

  // Reads until the peer closes or `seconds` pass.
  std::string readAll(double seconds = kHang) {
    auto deadline = after(seconds);
    while (!closed_ && readSome(deadline)) {
    }
    return got_;
  }

  bool peerClosed() const { return closed_; }

  // Ends the connection with a TCP reset instead of a FIN.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        return false;
      }
      if (!waitFd(fd_, POLLIN, deadline)) return false;
    }
  }

  int fd_;
  std::string got_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// TLS clients.

SSL_CTX* clientContext() {
  // Shared by every connection of the process, and deliberately never freed.
  static SSL_CTX* ctx = [] {
    // OpenSSL writes to its socket without MSG_NOSIGNAL: a write to a connection the server
    // has just ended would otherwise kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    return c;
  }();
  return ctx;
}

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// One TLS connection driven by hand over a non-blocking socket, so that no step can block
// past its deadline. Closed without a close_notify when it goes out of scope.
class TlsConn {
 public:
  enum class Read { Data, Timeout, Closed };

  explicit TlsConn(int port, const std::vector<std::string>& alpn = {}, int rcvbuf = 0,
                   const std::string& sni = "")
      : fd_(connectTo(port, rcvbuf)) {
    if (fd_ < 0) return;
    setNonBlocking(fd_);
    ssl_ = SSL_new(clientContext());
    SSL_set_fd(ssl_, fd_);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    if (!alpn.empty()) {
      std::string wire = alpnWire(alpn);
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    auto deadline = after(kHang);
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) {
        ok_ = true;
        break;
      }
      if (!waitIo(SSL_get_error(ssl_, rc), deadline)) break;
    }
    ERR_clear_error();
  }
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  bool write(std::string_view data, double seconds = kHang) {
    if (!ok_) return false;
    auto deadline = after(seconds);
    size_t off = 0;
    while (off < data.size()) {
      int n = SSL_write(ssl_, data.data() + off,
                        static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (!waitIo(SSL_get_error(ssl_, n), deadline)) {
        ERR_clear_error();
        return false;
      }
    }
    return true;
  }

  // Appends what arrives to `out`: one read's worth, or nothing once `deadline` passed or
  // the peer closed.
  Read readSome(std::string& out, Clock::time_point deadline) {
    if (!ok_) return Read::Closed;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return Read::Data;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return Read::Closed;
      }
      if (!waitIo(err, deadline)) return Read::Timeout;
    }
  }

  std::string readUntil(std::string_view needle, double seconds = kHang) {
    auto deadline = after(seconds);
    while (!contains(got_, needle) && readSome(got_, deadline) == Read::Data) {
    }
    return got_;
  }

  // Reads until the peer closes or `seconds` pass; `closed` tells which.
  std::string readAll(double seconds, bool* closed = nullptr) {
    auto deadline = after(seconds);
    Read r;
    while ((r = readSome(got_, deadline)) == Read::Data) {
    }
    if (closed) *closed = r == Read::Closed;
    return got_;
  }

 private:
  bool waitIo(int err, Clock::time_point deadline) {
    if (err == SSL_ERROR_WANT_READ) return waitFd(fd_, POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return waitFd(fd_, POLLOUT, deadline);
    return false;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string got_;
};

// Starts a TLS handshake and walks away: right after the ClientHello, or once the server's
// first flight has arrived.
void abandonTlsHandshake(int port, bool afterServerFlight) {
  int fd = connectTo(port);
  if (fd < 0) return;
  setNonBlocking(fd);
  SSL* ssl = SSL_new(clientContext());
  SSL_set_fd(ssl, fd);
  SSL_connect(ssl);  // sends the ClientHello, then wants to read
  if (afterServerFlight) waitFd(fd, POLLIN, after(kHang));
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 frames built by hand, so that a test can send exactly the malformed ones.

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

uint32_t readU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The 9-byte frame header: length (24 bits), type, flags, reserved bit and stream id.
std::string frameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  std::string h = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                   static_cast<char>(length), static_cast<char>(type), static_cast<char>(flags)};
  return h + u32(stream & 0x7fffffff);
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return frameHeader(static_cast<uint32_t>(payload.size()), type, flags, stream) +
         std::string(payload);
}

std::string settingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
  std::string p;
  for (auto [id, value] : entries) {
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id));
    p += u32(value);
  }
  return frame(NGHTTP2_SETTINGS, 0, 0, p);
}

std::string windowUpdate(uint32_t stream, uint32_t increment) {
  return frame(NGHTTP2_WINDOW_UPDATE, 0, stream, u32(increment));
}

std::string rstStream(uint32_t stream, uint32_t code) {
  return frame(NGHTTP2_RST_STREAM, 0, stream, u32(code));
}

std::string pingFrame(uint64_t opaque) {
  std::string p = u32(static_cast<uint32_t>(opaque >> 32)) + u32(static_cast<uint32_t>(opaque));
  return frame(NGHTTP2_PING, 0, 0, p);
}

// An HPACK integer with an N-bit prefix whose high bits are `first`.
void hpackInt(std::string& out, uint8_t first, int prefixBits, size_t v) {
  const size_t max = (size_t{1} << prefixBits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(v % 128 + 128));
    v /= 128;
  }
  out.push_back(static_cast<char>(v));
}

// Every field as a literal without indexing and without Huffman coding: any bytes at all can
// be sent, and the server's table stays empty.
std::string hpack(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back(0x00);
    hpackInt(out, 0, 7, name.size());
    out += name;
    hpackInt(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

Fields requestFields(const std::string& method, const std::string& path, Fields extra = {},
                     bool withToken = true) {
  Fields f = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (withToken) f.emplace_back("x-tarn-auth-token", kToken);
  for (auto& e : extra) f.push_back(std::move(e));
  return f;
}

std::string headersFrame(uint32_t stream, const Fields& fields, bool endStream) {
  return frame(NGHTTP2_HEADERS,
               NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0), stream,
               hpack(fields));
}

std::string dataFrame(uint32_t stream, std::string_view payload, bool endStream) {
  return frame(NGHTTP2_DATA, endStream ? NGHTTP2_FLAG_END_STREAM : 0, stream, payload);
}

struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

struct H2Reply {
  int status = 0;
  Fields headers;
  std::string body;
  bool complete = false;  // END_STREAM arrived
  bool reset = false;
  uint32_t resetCode = 0;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

// A hand-driven HTTP/2 client over TLS with ALPN h2. It decodes what the server sends (HPACK
// through nghttp2's inflater, which must see every header block in order) and sends only what
// a test tells it to, apart from acknowledging the server's SETTINGS.
class H2Conn {
 public:
  // With `preface` the client preface goes out at once, with windows of 16 MiB, so that no
  // reply in these tests waits for a WINDOW_UPDATE.
  explicit H2Conn(int port, bool preface = true, int rcvbuf = 0) : tls_(port, {"h2"}, rcvbuf) {
    nghttp2_hd_inflate_new(&inflater_);
    if (preface && ok()) {
      send(std::string(kPreface) +
           settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}}) +
           windowUpdate(0, (1 << 24) - 65535));
    }
  }
  ~H2Conn() { nghttp2_hd_inflate_del(inflater_); }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  bool ok() const { return tls_.ok() && tls_.alpn() == "h2"; }
  bool send(std::string_view bytes, double seconds = kHang) { return tls_.write(bytes, seconds); }

  // Reads until the server's SETTINGS have arrived.
  bool ready() {
    while (!sawSettings_) {
      if (!next(kHang)) return false;
    }
    return true;
  }

  // The next frame from the server, already taken into account; nothing once the peer closed
  // or `seconds` passed.
  std::optional<H2Frame> next(double seconds) {
    auto deadline = after(seconds);
    for (;;) {
      if (in_.size() - pos_ >= 9) {
        const char* p = in_.data() + pos_;
        uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
                       static_cast<unsigned char>(p[2]);
        if (in_.size() - pos_ >= 9 + len) {
          H2Frame f;
          f.type = static_cast<uint8_t>(p[3]);
          f.flags = static_cast<uint8_t>(p[4]);
          f.stream = readU32(p + 5) & 0x7fffffff;
          f.payload.assign(p + 9, len);
          pos_ += 9 + len;
          if (pos_ > (1 << 20)) {
            in_.erase(0, pos_);
            pos_ = 0;
          }
          absorb(f);
          return f;
        }
      }
      if (closed_ || Clock::now() >= deadline) return std::nullopt;
      if (tls_.readSome(in_, deadline) == TlsConn::Read::Closed) closed_ = true;
    }
  }

  // Reads until stream `stream` is answered in full or reset, or the connection ends.
  H2Reply await(uint32_t stream, double seconds = kHang) {
    auto deadline = after(seconds);
    while (!(replies_[stream].complete || replies_[stream].reset)) {
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0 || !next(left)) break;
    }
    return replies_[stream];
  }

  H2Reply exchange(uint32_t stream, const std::string& method, const std::string& path,
                   const std::string& body = "", Fields extra = {}) {
    if (!body.empty()) extra.emplace_back("content-length", std::to_string(body.size()));
    std::string bytes = headersFrame(stream, requestFields(method, path, extra), body.empty());
    for (size_t off = 0; off < body.size(); off += 16384) {
      bytes +=
          dataFrame(stream, std::string_view(body).substr(off, 16384), off + 16384 >= body.size());
    }
    send(bytes);
    return await(stream);
  }

  // Reads and drops everything until the peer closes; false when `seconds` passed first.
  bool waitClosed(double seconds = kHang) {
    auto deadline = after(seconds);
    while (!closed_) {
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      next(left);
    }
    return true;
  }

  bool closed() const { return closed_; }
  int fd() const { return tls_.fd(); }
  bool sawGoaway() const { return goaway_; }
  uint32_t goawayCode() const { return goawayCode_; }

 private:
  void absorb(const H2Frame& f) {
    switch (f.type) {
      case NGHTTP2_SETTINGS:
        if (!(f.flags & NGHTTP2_FLAG_ACK)) {
          sawSettings_ = true;
          send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""), 5);
        }
        break;
      case NGHTTP2_GOAWAY:
        goaway_ = true;
        if (f.payload.size() >= 8) goawayCode_ = readU32(f.payload.data() + 4);
        break;
      case NGHTTP2_RST_STREAM:
        replies_[f.stream].reset = true;
        if (f.payload.size() >= 4) replies_[f.stream].resetCode = readU32(f.payload.data());
        break;
      case NGHTTP2_HEADERS: {
        std::string_view p = f.payload;
        size_t pad = 0;
        if ((f.flags & NGHTTP2_FLAG_PADDED) && !p.empty()) {
          pad = static_cast<unsigned char>(p[0]);
          p.remove_prefix(1);
        }
        if (f.flags & NGHTTP2_FLAG_PRIORITY) p.remove_prefix(std::min<size_t>(5, p.size()));
        p.remove_suffix(std::min(pad, p.size()));
        block_.assign(p);
        blockEnd_ = (f.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (f.flags & NGHTTP2_FLAG_END_HEADERS) finishBlock(f.stream);
        break;
      }
      case NGHTTP2_CONTINUATION:
        block_ += f.payload;
        if (f.flags & NGHTTP2_FLAG_END_HEADERS) finishBlock(f.stream);
        break;
      case NGHTTP2_DATA: {
        std::string_view p = f.payload;
        if ((f.flags & NGHTTP2_FLAG_PADDED) && !p.empty()) {
          size_t pad = static_cast<unsigned char>(p[0]);
          p.remove_prefix(1);
          p.remove_suffix(std::min(pad, p.size()));
        }
        H2Reply& r = replies_[f.stream];
        r.body.append(p);
        if (f.flags & NGHTTP2_FLAG_END_STREAM) r.complete = true;
        break;
      }
      default:
        break;
    }
  }

  void finishBlock(uint32_t stream) {
    Fields fields;
    const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t rv =
          nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, const_cast<uint8_t*>(in), left, 1);
      if (rv < 0) break;
      in += rv;
      left -= static_cast<size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (rv == 0 && left == 0) break;
    }
    H2Reply& r = replies_[stream];
    int status = 0;
    for (const auto& [k, v] : fields) {
      if (k == ":status") status = std::atoi(v.c_str());
    }
    // An interim 100 Continue is not the answer; trailers keep the status already seen.
    if (status >= 200 || (status == 0 && r.status == 0)) {
      r.status = status;
      r.headers = std::move(fields);
    }
    if (blockEnd_) r.complete = true;
  }

  TlsConn tls_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  size_t pos_ = 0;
  std::string block_;
  bool blockEnd_ = false;
  std::map<uint32_t, H2Reply> replies_;
  bool sawSettings_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  uint32_t goawayCode_ = 0;
};

// ---------------------------------------------------------------------------------------------
// HTTP/1.x replies read off a raw connection.

struct RawReply {
  int status = 0;  // 0: no reply at all
  Fields headers;
  std::vector<std::string> badLines;  // header lines that are not "Name: value"
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return "";
  }
};

// The first reply in `bytes`, skipping interim 1xx replies.
RawReply parseReply(std::string bytes) {
  RawReply r;
  for (;;) {
    size_t end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || bytes.size() < 12) return r;
    r = RawReply();
    r.status = std::atoi(bytes.c_str() + 9);
    size_t pos = bytes.find("\r\n") + 2;
    while (pos < end) {
      size_t eol = bytes.find("\r\n", pos);
      std::string line = bytes.substr(pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      bool tokenName =
          colon != std::string::npos && colon > 0 &&
          std::all_of(line.begin(), line.begin() + static_cast<long>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          });
      if (!tokenName) {
        r.badLines.push_back(line);
        continue;
      }
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    r.body = bytes.substr(end + 4);
    std::string length = r.header("Content-Length");
    if (!length.empty() && r.body.size() > std::stoul(length)) r.body.resize(std::stoul(length));
    if (r.status >= 200) return r;
    bytes.erase(0, end + 4);
  }
}

std::string tokenLine() { return std::string("X-Tarn-Auth-Token: ") + kToken + "\r\n"; }

std::string jsonWithMember(const std::string& name, size_t padBytes) {
  std::string s = "{";
  if (!name.empty()) s += "\"name\":\"" + name + "\",";
  return s + "\"pad\":\"" + std::string(padBytes, 'p') + "\"}";
}

// The server still answers a fresh client on every protocol.
void expectServing(Server& server) {
  for (Proto p : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls}) {
    Response r = call(server, p, "GET", "/healthz", "", false);
    EXPECT_EQ(r.status, 200) << "protocol " << static_cast<int>(p) << ": " << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_TRUE(server.running()) << server.log();
  std::string log = server.log();
  EXPECT_FALSE(contains(log, "Sanitizer") || contains(log, "runtime error")) << log;
}

// The server's descriptor count with nothing connected, to compare against later. Each pool
// thread's event loop opens its own descriptors the first time a connection lands on it, so
// first enough short connections go by for every thread to have had one.
int baselineFdCount(Server& server) {
  const unsigned n = std::min(256u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    rawExchange(server.httpPort(), "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  expectServing(server);
  return settledFdCount(server.pid());
}

// =============================================================================================
// 1. Clients that vanish.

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
  const int base = baselineFdCount(*s);
  const std::string before = s.state();
  ASSERT_FALSE(before.empty());

  const int http = s->httpPort(), https = s->httpsPort(), admin = s.adminPort();
  const std::string bigGet =
      "GET /mgmt/tm/ltm/profile/client-ssl/big HTTP/1.1\r\nHost: a\r\n" + tokenLine() + "\r\n";
  const std::string uploadHead =
      "POST /mgmt/shared/file-transfer/uploads/vanished HTTP/1.1\r\n"
      "Host: a\r\n" +
      tokenLine();
  struct Case {
    const char* name;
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
         PlainConn(http).send(uploadHead + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" +
                              std::string(100, 'v'));
       }},
      {"plain: after 100 Continue",
       [&] {
         PlainConn c(http);
         c.send(uploadHead + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
         c.readUntil("100 Continue");
       }},
      {"plain: mid reply of a 3 MiB profile",
       [&] {
         PlainConn c(http, kSmallBuffer);
         c.send(bigGet);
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
         while (auto f = c.next(kHang)) {
           if (f->type == NGHTTP2_DATA) break;
         }
       }},
      {"h2: twenty streams mid reply",
       [&] {
         H2Conn c(https, true, kSmallBuffer);
         c.ready();
         std::string bytes;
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
    c.vanish();
    // Near where it started: a slack of two for a connection the server is still closing.
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
    ASSERT_TRUE(s->running()) << s->log();
  }
  expectServing(*s);
  // A whole reply still comes through, on each protocol.
  for (Proto p : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls}) {
    Response r = call(*s, p, "GET", "/mgmt/tm/ltm/profile/client-ssl/big");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == "{\"blob\":\"" + blob + "\",\"name\":\"big\"}\n")
        << r.body.size() << " bytes; " << r.error;
  }
  // Nothing a vanished client sent was stored.
  EXPECT_EQ(s.state(), before);
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

// =============================================================================================
// Malformed HTTP/1.x end only their own connection.

TEST(AbuseHttp1, MalformedRequestsEndOnlyTheirConnection) {
  Server server(abuseOptions());
  const pid_t pid = server.pid();
  const int base = baselineFdCount(server);
  struct Case {
    const char* name;
    std::string bytes;
    std::set<int> statuses;  // what may come back; 0 stands for no reply at all
  };
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
  const Case cases[] = {
      {"blank lines only", "\r\n\r\n\r\n\r\n", {0, 400}},
      {"binary noise", std::string("\x01\xff\x00\x7f garbage\r\n\r\n", 16), {0, 400}},
      {"a negative Content-Length", get + "Content-Length: -1\r\n\r\n", {400}},
      {"a Content-Length past 64 bits",
       get + "Content-Length: 99999999999999999999999\r\n\r\n",
       {400, 413}},
      {"two different Content-Lengths",
       get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {400}},
      {"a list as Content-Length", get + "Content-Length: 1, 2\r\n\r\nab", {400}},
      {"chunked and a Content-Length",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
       "\r\n0\r\n\r\n",
       {200, 400}},
      {"a chunk size past 64 bits",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffffff\r\nab\r\n",
       {400, 413}},
      {"a chunk size that is no number",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       {400}},
      {"an unknown transfer coding",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nab",
       {0, 200, 400, 501}},
      {"HTTP/9.9", "GET /healthz HTTP/9.9\r\nHost: a\r\n\r\n", {0, 200, 400, 505}},
      {"no version", "GET /healthz\r\nHost: a\r\n\r\n", {0, 400}},
      {"a folded first header", "GET /healthz HTTP/1.1\r\n Host: a\r\n\r\n", {0, 200, 400}},
      {"a header without a colon", get + "NoColonHere\r\n\r\n", {400}},
      {"a NUL in the method", std::string("GE\0T /healthz HTTP/1.1\r\n\r\n", 26), {0, 400}},
      {"a NUL in a header value", get + std::string("X-A: a\0b\r\n\r\n", 12), {400}},
      {"a 2 MiB header line", get + "X-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", {431}},
      {"ten thousand small headers",
       [&] {
         std::string s = get;
         for (int i = 0; i < 10000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       {200, 431}},
      {"a 100 KiB method",
       std::string(100 << 10, 'M') + " /healthz HTTP/1.1\r\n\r\n",
       {0, 200, 400}},
      {"a 900 KiB target",
       "GET /" + std::string(900 << 10, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {404, 431}},
      {"an authority-form target", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", {400}},
      {"an asterisk target for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", {400}},
      {"a cleartext upgrade to h2",
       get + "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
             "AAMAAABk\r\n\r\n",
       {200}},
      {"the h2 preface on the plain port", std::string(kPreface), {0, 400, 505}},
      {"a TLS ClientHello on the plain port",
       std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
       {0, 400}},
      {"a good request, then noise", get + "\r\n" + std::string("\x16\x03\x01\xff\xff", 5), {200}},
      {"a body that never ends",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab",
       {0, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainConn conn(server.httpPort());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);
    // The end of what this client sends: every case then ends with a reply or a close.
    conn.shutdownWrite();
    std::string got = conn.readAll();
    EXPECT_TRUE(conn.peerClosed()) << "the server kept a half-closed connection open";
    RawReply r = parseReply(got);
    EXPECT_TRUE(c.statuses.count(r.status)) << "status " << r.status << ": " << got.substr(0, 200);
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_LE(waitFdsAtMost(pid, base + 2, kSettle), base + 2);
  }
  expectServing(server);
  EXPECT_LE(waitFdsAtMost(pid, base + 2), base + 2);
}

// =============================================================================================
// 2. HTTP/2 abuse on raw TLS connections.

enum class H2Outcome {
  ConnectionError,  // GOAWAY with `code`, then the connection closes
  StreamError,      // RST_STREAM with `code` on stream 1; the connection serves on
  Accepted,         // nothing to complain about; the connection serves on
};

struct H2Case {
  const char* name;
  std::string bytes;  // sent once the server's SETTINGS have arrived
  H2Outcome outcome;
  uint32_t code = 0;
};

// Runs one case on a fresh connection; the connection must fare as the case says.
void runH2Case(Server& server, const H2Case& c) {
  H2Conn conn(server.httpsPort());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.ready());
  conn.send(c.bytes);
  switch (c.outcome) {
    case H2Outcome::ConnectionError: {
      EXPECT_TRUE(conn.waitClosed()) << "the connection stayed open";
      EXPECT_TRUE(conn.sawGoaway());
      EXPECT_EQ(conn.goawayCode(), c.code);
      return;
    }
    case H2Outcome::StreamError: {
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
  EXPECT_EQ(probe.status, 200) << "the connection did not serve on";
  EXPECT_EQ(probe.body, "ok");
  EXPECT_FALSE(conn.sawGoaway());
}

TEST(AbuseHttp2, MalformedFramesEndOnlyTheirConnectionOrStream) {
  AdminServer s;
  const std::string before = s.state();
  const pid_t pid = s->pid();
  expectServing(*s);
  const int base = baselineFdCount(*s);

  const std::string upload = "/mgmt/shared/file-transfer/uploads/h2-abuse";
  const std::string open1 = headersFrame(1, requestFields("POST", upload), false);
  const Fields get = requestFields("GET", "/healthz");
  auto withField = [&](const std::string& n, const std::string& v) {
    Fields f = get;
    f.emplace_back(n, v);
    return f;
  };
  auto without = [&](const std::string& n) {
    Fields f;
    for (auto& e : get) {
      if (e.first != n) f.push_back(e);
    }
    return f;
  };
  const uint8_t eh = NGHTTP2_FLAG_END_HEADERS, es = NGHTTP2_FLAG_END_STREAM;
  using O = H2Outcome;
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
      // nghttp2 cannot tell a stream below the last from a late frame of a stream it closed,
      // so it drops the HEADERS rather than end the connection.
      {"HEADERS on a stream below the last",
       headersFrame(5, get, true) + headersFrame(3, get, true), O::Accepted},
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
    runH2Case(*s, c);
    ASSERT_TRUE(s->running()) << s->log();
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
    H2Conn conn(server.httpsPort(), /*preface=*/false);
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes, 5);
    EXPECT_TRUE(conn.waitClosed()) << "the connection stayed open";
    ASSERT_TRUE(server.running()) << server.log();
  }
  expectServing(server);
}

TEST(AbuseHttp2, StreamsResetMidRequestStoreNothingAndTheConnectionServesOn) {
  AdminServer s;
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/big",
                 "{\"blob\":\"" + std::string(2 << 20, 'b') + "\"}")
                .status,
            200);
  const std::string before = s.state();
  const std::string upload = "/mgmt/shared/file-transfer/uploads/reset";
  auto post = [](const std::string& path, size_t length) {
    return headersFrame(
        1, requestFields("POST", path, {{"content-length", std::to_string(length)}}), false);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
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
    H2Reply probe = conn.exchange(101, "GET", "/healthz");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(s.state(), before);
  }
  {
    SCOPED_TRACE("reset mid reply of a 2 MiB profile");
    H2Conn conn(s->httpsPort());
    ASSERT_TRUE(conn.ready());
    conn.send(headersFrame(1, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true));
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
         uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
         return headersFrame(id, get, true) + rstStream(id, NGHTTP2_CANCEL);
       },
       100000},
      {"CONTINUATION without end", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, hpack(get)),
       [](int i) {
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
    auto deadline = after(20);
    std::string chunk = c.first;
    int sent = 0;
    for (int i = 0; i < c.count && Clock::now() < deadline; ++i) {
      chunk += c.unit(i);
      if (chunk.size() < 65536 && i + 1 < c.count) continue;
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0 || !conn.send(chunk, left)) break;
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
    EXPECT_EQ(call(server, Proto::Http2Tls, "GET", "/healthz", "", false).status, 200);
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
  const long baseRss = vmRssKiB(s->pid());
  H2Conn conn(s->httpsPort(), true, 4096);
  ASSERT_TRUE(conn.ready());
  std::string bytes;
  // The most the server allows at once; fewer under the thread sanitizer, where only the
  // server's survival is checked.
  constexpr uint32_t kStreams = kThreadSanitizer ? 50 : 250;
  for (uint32_t i = 0; i < kStreams; ++i) {
    bytes +=
        headersFrame(2 * i + 1, requestFields("GET", "/mgmt/tm/ltm/profile/client-ssl/big"), true);
  }
  ASSERT_TRUE(conn.send(bytes));
  // Let every stream be answered as far as the server goes; a bounded number of looks.
  long rss = vmRssKiB(s->pid()), last = -1;
  for (int i = 0; i < 50 && rss != last; ++i) {
    sleepMs(200);
    last = rss;
    rss = vmRssKiB(s->pid());
  }
  const long grownMiB = (rss - baseRss) / 1024;
  note("one connection asking " + std::to_string(kStreams) + " x 1 MiB, reading nothing: VmRSS +" +
       std::to_string(grownMiB) + " MiB");
  // Under the sanitizers shadow memory (and the address sanitizer's quarantine of freed
  // blocks) multiplies whatever is held, and the bound would measure the sanitizer.
  if (!kSanitizer) {
    EXPECT_LE(grownMiB, 64) << "the server holds every unread reply of the connection";
  }
  EXPECT_TRUE(s->running()) << s->log();
  expectServing(*s);
}

// =============================================================================================
// 3. A slow client.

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

// =============================================================================================
// 4. Many idle connections.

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
    // Given back: at most half of what the held connections took stays. Not all of it goes:
    // each pool thread's event loop keeps the records of the sockets it once watched, for
    // reuse, and they pin pages of that thread's heap (a second round reuses them; below).
    const long nearStart = baseRss + (heldRss - baseRss) / 2;
    long afterRss = vmRssKiB(pid);
    for (auto until = after(kSettle);
         !kSanitizer && afterRss > nearStart && Clock::now() < until;) {
      sleepMs(100);
      afterRss = vmRssKiB(pid);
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

// =============================================================================================
// 5. Every refused request leaves the store byte for byte as it was.

TEST(AbuseState, RefusedRequestsLeaveTheStoreByteIdentical) {
  constexpr size_t kMaxBody = 4096;
  constexpr long kMaxState = 65536;
  AdminServer s({"--max-body-bytes", std::to_string(kMaxBody), "--max-state-bytes",
                 std::to_string(kMaxState)});
  // Something of every kind in the store, then filled to within 800 bytes of its bound.
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/seed.pem",
                 "-----BEGIN CERTIFICATE-----\nseed\n-----END CERTIFICATE-----\n")
                .status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c1"})").status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k1"})").status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1",
                 R"({"cert":"c1","key":"k1"})")
                .status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/transaction").status, 200);  // txn-1
  for (int i = 0; i < 100; ++i) {
    long stored = s.storedBytes();
    ASSERT_GE(stored, 0);
    long room = kMaxState - 800 - stored;
    if (room <= 0) break;
    ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/fill",
                   std::string(static_cast<size_t>(std::min<long>(room, 4000)), 'f'))
                  .status,
              200);
  }
  const std::string before = s.state();
  ASSERT_FALSE(before.empty());

  enum class Token { Good, None, Wrong, LowerBearer };
  struct Case {
    const char* name;
    Proto proto;
    std::string method;
    std::string path;
    std::string body;
    int status;  // 0: no reply (the connection was closed or reset)
    Token token = Token::Good;
    bool unsized = false;    // body without a declared length
    std::string fault = {};  // an admin fault rule added first
  };
  const std::string big(5000, 'x');                // past the body bound
  const std::string pad = std::string(2000, 'p');  // within it, past the store's room
  const std::string up = "/mgmt/shared/file-transfer/uploads/";
  const std::string cert = "/mgmt/tm/sys/crypto/cert", key = "/mgmt/tm/sys/crypto/key";
  const std::string txn = "/mgmt/tm/transaction", prof = "/mgmt/tm/ltm/profile/client-ssl/";
  const std::string login = "/mgmt/shared/authn/login";
  const auto h1 = Proto::Http11, h2 = Proto::Http2Tls, h1s = Proto::Http11Tls, h10 = Proto::Http10;
  const Case cases[] = {
      // 401
      {"401 upload", h1, "POST", up + "new", "abc", 401, Token::None},
      {"401 upload, wrong token", h2, "PUT", up + "seed.pem", "abc", 401, Token::Wrong},
      {"401 install cert", h1, "POST", cert, R"({"name":"c-new"})", 401, Token::None},
      {"401 install cert, lower-case bearer", h2, "POST", cert, R"({"name":"c-new"})", 401,
       Token::LowerBearer},
      {"401 delete cert", h1s, "DELETE", cert + "/c1", "", 401, Token::Wrong},
      {"401 install key", h2, "POST", key, R"({"name":"k-new"})", 401, Token::None},
      {"401 delete key", h1, "DELETE", key + "/k1", "", 401, Token::None},
      {"401 create transaction", h1, "POST", txn, "", 401, Token::None},
      {"401 create transaction over h2", h2, "POST", txn, "", 401, Token::Wrong},
      {"401 commit", h1, "PATCH", txn + "/txn-1", R"({"state":"VALIDATING"})", 401, Token::None},
      {"401 commit over h2", h2, "PUT", txn + "/txn-1", "", 401, Token::LowerBearer},
      {"401 profile merge", h1, "PATCH", prof + "p1", R"({"cert":"x"})", 401, Token::None},
      {"401 new profile", h2, "PUT", prof + "p2", R"({"cert":"x"})", 401, Token::Wrong},
      {"401 login, wrong password", h2, "POST", login,
       std::string(R"({"username":")") + kUser + R"(","password":"nope"})", 401},
      // 405
      {"405 cert GET", h1, "GET", cert, "", 405},
      {"405 cert PUT", h2, "PUT", cert, R"({"name":"c-new"})", 405},
      {"405 cert/NAME POST", h1, "POST", cert + "/c1", R"({"name":"c1"})", 405},
      {"405 key PATCH", h2, "PATCH", key, R"({"name":"k-new"})", 405},
      {"405 key/NAME GET", h1, "GET", key + "/k1", "", 405},
      {"405 transaction GET", h1, "GET", txn, "", 405},
      {"405 transaction PUT", h2, "PUT", txn, "{}", 405},
      {"405 profile DELETE", h1, "DELETE", prof + "p1", "", 405},
      {"405 profile POST", h2, "POST", prof + "p1", R"({"cert":"x"})", 405},
      {"405 login GET", h1, "GET", login, "", 405},
      // 400 bad body
      {"400 cert: unterminated object", h1, "POST", cert, "{", 400},
      {"400 cert: cut short", h2, "POST", cert, R"({"name":"c-new")", 400},
      {"400 cert: an array", h1, "POST", cert, "[1]", 400},
      {"400 key: a string", h2, "POST", key, R"("k-new")", 400},
      {"400 key: a bad literal", h1, "POST", key, R"({"name":tru})", 400},
      {"400 profile merge: not JSON", h1, "PATCH", prof + "p1", "{bad", 400},
      {"400 new profile: not JSON", h2, "PUT", prof + "p-new", "not json", 400},
      {"400 new profile: a number", h1, "PATCH", prof + "p-new", "12", 400},
      {"400 login: not JSON", h1, "POST", login, "{", 400},
      // 400 missing name
      {"400 cert: no name", h1, "POST", cert, R"({"x":1})", 400},
      {"400 cert: empty name", h2, "POST", cert, R"({"name":""})", 400},
      {"400 cert: a number as name", h1, "POST", cert, R"({"name":5})", 400},
      {"400 cert: null", h2, "POST", cert, "null", 400},
      {"400 key: no name", h1, "POST", key, "{}", 400},
      {"400 key: null name", h2, "POST", key, R"({"name":null})", 400},
      // 404 commit
      {"404 commit of an unknown id", h1, "PATCH", txn + "/txn-999", "", 404},
      {"404 commit, case differs", h2, "PATCH", txn + "/TXN-1", "", 404},
      {"404 commit, id with a suffix", h1, "POST", txn + "/txn-1x", "", 404},
      {"404 commit, id with a slash", h2, "DELETE", txn + "/txn-1/", "", 404},
      // 413
      {"413 upload", h1, "POST", up + "big", big, 413},
      {"413 upload, chunked", h1, "POST", up + "big", big, 413, Token::Good, true},
      {"413 upload over h2", h2, "POST", up + "big", big, 413},
      {"413 upload over h2 without a length", h2, "POST", up + "big", big, 413, Token::Good, true},
      {"413 upload over HTTP/1.0", h10, "POST", up + "seed.pem", big, 413},
      {"413 cert", h1s, "POST", cert, jsonWithMember("c-big", 5000), 413},
      {"413 profile merge", h2, "PATCH", prof + "p1", jsonWithMember("", 5000), 413},
      {"413 login", h1, "POST", login, big, 413},
      // 507
      {"507 new upload", h1, "POST", up + "new", pad, 507},
      {"507 append", h2, "POST", up + "seed.pem", pad, 507},
      {"507 cert", h1, "POST", cert, jsonWithMember("c-big", 2000), 507},
      {"507 cert replacing a smaller one", h2, "POST", cert, jsonWithMember("c1", 2000), 507},
      {"507 key", h2, "POST", key, jsonWithMember("k-big", 2000), 507},
      {"507 profile merge", h1, "PATCH", prof + "p1", jsonWithMember("", 2000), 507},
      {"507 new profile", h2, "PUT", prof + "p-big", jsonWithMember("", 2000), 507},
      // Redirects, unknown routes and bad targets never reach a handler.
      {"301 install at a path with //", h1, "POST", "/mgmt/tm//sys/crypto/cert",
       R"({"name":"c-redirect"})", 301},
      {"301 install at a path with /./", h2, "POST", "/mgmt/tm/sys/./crypto/cert",
       R"({"name":"c-redirect"})", 301},
      {"301 delete at a path with ..", h1, "DELETE", "/mgmt/tm/sys/crypto/cert/x/../c1", "", 301},
      {"301 upload without the trailing slash", h2, "POST", "/mgmt/shared/file-transfer/uploads",
       "abc", 301},
      {"301 commit at a path with //", h1, "PATCH", "/mgmt/tm/transaction//txn-1", "", 301},
      {"404 install at an unknown route", h1, "POST", "/mgmt/tm/sys/crypto/certs",
       R"({"name":"c-new"})", 404},
      {"400 install at a bad escape", h1, "POST", cert + "%zz", R"({"name":"c-new"})", 400},
      {"400 commit at a bad escape over h2", h2, "PATCH", txn + "/txn-1%g", "", 400},
      // Fault rules take the request before any handler.
      {"fault reply on install", h1, "POST", cert, R"({"name":"c-fault"})", 503, Token::Good, false,
       R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert","action":"reply","status":503,"times":1})"},
      {"fault close on commit", h2, "PATCH", txn + "/txn-1", "", 0, Token::Good, false,
       R"({"path":"/mgmt/tm/transaction/","action":"close","times":1})"},
      {"fault reset on upload", h2, "POST", up + "new", "abc", 0, Token::Good, false,
       R"({"path":"/mgmt/shared/file-transfer/uploads/","action":"reset","times":1})"},
      {"fault reset on delete over h1", h1, "DELETE", cert + "/c1", "", 0, Token::Good, false,
       R"({"method":"DELETE","action":"reset","times":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case against the store as it was just before it, so that one case that changes
    // the store does not hide or blame another.
    const std::string prior = s.state();
    if (!c.fault.empty()) {
      ASSERT_EQ(s.admin("POST", "/admin/faults", c.fault).status, 200);
    }
    int status = 0;
    std::string seen;
    {
      Request r;
      r.method = c.method;
      r.proto = c.proto;
      r.url = (c.proto == h2 || c.proto == h1s) ? s->httpsURL(c.path) : s->httpURL(c.path);
      r.body = c.body;
      switch (c.token) {
        case Token::Good:
          r.withToken = true;
          break;
        case Token::None:
          break;
        case Token::Wrong:
          r.headers.push_back(std::string("X-Tarn-Auth-Token: ") + kToken + "x");
          break;
        case Token::LowerBearer:
          r.headers.push_back(std::string("Authorization: bearer ") + kToken);
          break;
      }
      Response res = c.unsized ? performUnsized(r, 1000) : perform(r);
      status = static_cast<int>(res.status);
      seen = res.body + res.error;
    }
    EXPECT_EQ(status, c.status) << seen.substr(0, 300);
    EXPECT_EQ(s.state(), prior);
    if (!c.fault.empty()) s.admin("DELETE", "/admin/faults");
  }
  EXPECT_TRUE(s->running()) << s->log();
}

// A client that declares a body and stops sending before its end (and says so by closing its
// side): the request is incomplete, so whatever its route does with a body, it must change
// nothing, even when the bytes that did arrive happen to form a whole JSON object.
// A body cut short of its declared length: where the handler needs bytes that never came it
// refuses and changes nothing; where what came already holds the whole first JSON value, or
// the route never reads its body (transactions, deletes), the request takes effect, as the
// appliance's handlers read only as far as they need.
TEST(AbuseState, ARequestWhoseBodyWasCutShortChangesNothingItNeeded) {
  AdminServer s;
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c1"})").status,
            200);
  ASSERT_EQ(
      call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1", R"({"cert":"c1"})")
          .status,
      200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/transaction").status, 200);  // txn-1
  auto head = [](const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: a\r\n" + tokenLine() +
           "Content-Length: 100\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool applies = false;
  };
  const Case cases[] = {
      {"upload", head("POST", "/mgmt/shared/file-transfer/uploads/cut") + "abc"},
      {"chunked upload", "POST /mgmt/shared/file-transfer/uploads/cut HTTP/1.1\r\nHost: a\r\n" +
                             tokenLine() + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"install, the part sent cut mid-object",
       head("POST", "/mgmt/tm/sys/crypto/key") + R"({"name":)"},
      {"profile merge, cut mid-object",
       head("PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1") + R"({"cert":"cu)"},
      {"install, the part sent a whole object",
       head("POST", "/mgmt/tm/sys/crypto/cert") + R"({"name":"c-cut"})", true},
      {"commit, whose body is never read", head("PATCH", "/mgmt/tm/transaction/txn-1") + "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prior = s.state();
    PlainConn conn(s->httpPort());
    conn.send(c.bytes);
    conn.shutdownWrite();
    std::string got = conn.readAll();
    RawReply r = parseReply(got);
    if (c.applies) {
      EXPECT_EQ(r.status, 200) << got;
      EXPECT_NE(s.state(), prior);
    } else {
      EXPECT_GE(r.status, 400) << got;
      EXPECT_EQ(s.state(), prior) << "answered " << r.status << ": " << r.body;
    }
  }
  EXPECT_TRUE(s->running()) << s->log();
}

// Deeply nested bodies: refused past the bound, stored and read back below it, and neither
// ends the process.
TEST(AbuseState, DeeplyNestedBodiesNeitherCrashNorHang) {
  AdminServer s;
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  const std::string tooDeep(1 << 20, '[');
  for (Proto p : {Proto::Http11, Proto::Http2Tls}) {
    SCOPED_TRACE(static_cast<int>(p));
    EXPECT_EQ(call(*s, p, "POST", "/mgmt/tm/sys/crypto/cert", tooDeep).status, 400);
    EXPECT_EQ(
        call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", "{\"x\":" + tooDeep).status,
        400);
    EXPECT_EQ(call(*s, p, "POST", "/mgmt/shared/authn/login", tooDeep).status, 400);
    EXPECT_EQ(s.admin("POST", "/admin/faults", tooDeep).status, 400);
    EXPECT_EQ(
        call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", "{\"x\":" + deep + "}").status,
        200);
    Response r = call(*s, p, "GET", "/mgmt/tm/ltm/profile/client-ssl/deep");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, deep));
    EXPECT_TRUE(contains(s.state(), deep));
    // Replacing the member frees the deep value.
    EXPECT_EQ(call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", R"({"x":1})").status,
              200);
  }
  expectServing(*s);
}

// =============================================================================================
// 6. Secrets, redirects and the private key.

TEST(AbuseSecurity, SecretsNeverReachTheLogOrTheJournalWhateverFails) {
  // A user name of its own: "admin" appears in the log's start-up lines anyway.
  const std::string user = "deploy-robot-q7x";
  AdminServer s({}, {{"TARNWICK_USER", user}});
  const std::string token = kToken, password = kPassword;
  const std::string login = "/mgmt/shared/authn/login";
  auto creds = [&](const std::string& u, const std::string& p) {
    return "{\"username\":\"" + u + "\",\"password\":\"" + p + "\"}";
  };
  // Failed logins, on every protocol and at the paths a client with a sloppy base URL uses.
  struct Login {
    const char* name;
    Proto proto;
    std::string path;
    std::string body;
    std::string method = "POST";
  };
  const Login logins[] = {
      {"wrong password", Proto::Http11, login, creds(user, "nope")},
      {"wrong user, right password", Proto::Http2Tls, login, creds("nobody", password)},
      {"user and password swapped", Proto::Http11Tls, login, creds(password, user)},
      {"the token as password", Proto::Http2Tls, login, creds(user, token)},
      {"unterminated body", Proto::Http11, login, creds(user, password).substr(0, 50)},
      {"login with GET", Proto::Http11, login, creds(user, password), "GET"},
      {"a double slash", Proto::Http11, "//mgmt/shared/authn/login", creds(user, password)},
      {"a dot segment", Proto::Http2Tls, "/mgmt/shared/authn/./login", creds(user, password)},
      {"a trailing slash", Proto::Http11, login + "/", creds(user, password)},
      {"a bad escape", Proto::Http11, login + "%zz", creds(user, password)},
      {"a bad escape over h2", Proto::Http2Tls, login + "%", creds(user, password)},
      {"a typo in the path", Proto::Http11, "/mgmt/shared/authn/logon", creds(user, password)},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.name);
    Request r;
    r.method = l.method;
    r.proto = l.proto;
    r.url = l.proto == Proto::Http11 ? s->httpURL(l.path) : s->httpsURL(l.path);
    r.body = l.body;
    EXPECT_NE(perform(r).status, 200);
  }
  // Bad tokens, in every header that carries one.
  for (const std::string& h :
       {"X-Tarn-Auth-Token: " + token + "x", "Authorization: bearer " + token,
        "Authorization: Bearer x" + token, "Authorization: Basic " + user + ":" + password,
        "X-Auth-Password: " + password, "Cookie: session=" + token}) {
    SCOPED_TRACE(h);
    for (Proto p : {Proto::Http11, Proto::Http2Tls}) {
      Request r;
      r.method = "POST";
      r.proto = p;
      r.url = p == Proto::Http11 ? s->httpURL("/mgmt/tm/transaction")
                                 : s->httpsURL("/mgmt/tm/transaction");
      r.headers = {h};
      EXPECT_EQ(perform(r).status, 401);
    }
  }
  // Bad requests and failed handshakes that carry the secrets.
  rawExchange(s->httpPort(),
              "GET /healthz HTTP/1.1\r\nX-Tarn-Auth-Token: " + token + "\r\nBroken header\r\n\r\n");
  rawExchange(s->httpPort(),
              "POST " + login + " HTTP/1.1\r\nHost: a\r\nContent-Length: 9999\r\n\r\n" +
                  creds(user, password),
              0.2);
  rawExchange(s->httpsPort(), "POST " + login + " HTTP/1.1\r\nX-Tarn-Auth-Token: " + token +
                                  "\r\n\r\n" + creds(user, password));
  rawExchange(s->httpsPort(), std::string("\x16\x03\x01\x00\x10", 5) + token);
  probeTls(s->httpsPort(), {{"spdy/1"}, 0, 0, password});
  probeTls(s->httpsPort(), {{}, TLS1_VERSION, TLS1_1_VERSION, user});
  {
    H2Conn c(s->httpsPort());
    if (c.ready()) {
      c.send(headersFrame(1, requestFields("POST", login, {{"X-Password", password}}), true) +
             frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3, "\xff\xff\xff" + token));
      c.waitClosed();
    }
  }

  std::string log = s->log();
  std::string journal = s.admin("GET", "/admin/requests").body;
  ASSERT_TRUE(contains(journal, "(redacted)")) << "the journal recorded nothing";
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"token", token}, {"user name", user}, {"password", password}};
  for (const auto& [what, secret] : secrets) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(contains(log, secret)) << log;
    // Each entry's members come in name order, "target" after "body" and "headers": the
    // first target after a hit names the request that leaked.
    for (size_t at = journal.find(secret); at != std::string::npos;
         at = journal.find(secret, at + 1)) {
      size_t t = std::min(journal.find("\"target\":", at), journal.size());
      ADD_FAILURE() << "the journal holds the " << what << " of the request to "
                    << journal.substr(t, journal.find(',', t) - t);
    }
  }
}

// What a redirect's Location and link may hold: only visible ASCII, a path of this host, and
// nothing that starts a header of its own.
void expectCleanRedirect(int status, const Fields& headers) {
  static const std::set<std::string> allowed = {
      "location", "content-type", "date", "content-length", "connection", "x-content-type-options"};
  std::string location;
  for (const auto& [name, value] : headers) {
    EXPECT_TRUE(allowed.count(lower(name))) << "unexpected header " << name;
    for (unsigned char c : value) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << name << ": " << value;
    if (lower(name) == "location") location = value;
  }
  if (status != 301) return;
  ASSERT_FALSE(location.empty());
  for (unsigned char c : location) EXPECT_TRUE(c > 0x20 && c < 0x7f) << location;
  EXPECT_EQ(location[0], '/') << location;
  if (location.size() > 1) {
    EXPECT_NE(location[1], '/') << "another host: " << location;
    EXPECT_NE(location[1], '\\') << "another host: " << location;
  }
}

TEST(AbuseSecurity, NoHeaderInjectionThroughARedirect) {
  Server server(abuseOptions());
  const std::string targets[] = {
      "/a/../b%0d%0aX-Injected:%20yes",
      "/a/../b%0D%0ASet-Cookie:%20a=b",
      "/a/../b?%0d%0aX-Injected:%20yes",
      "/a/../b%00c",
      "/a/../b?x=%00",
      "/a/../%E2%80%A8%E2%80%A9",
      "/a/../\xc3\xa9\xff\x80",
      "/a/../b?q=\xc3\xa9\xfe\x85",
      "/mgmt/tm/ltm/profile/client-ssl?%0d%0aSet-Cookie:%20x=1",
      "/mgmt/tm/ltm/profile/client-ssl?\xe2\x80\xa8x",
      "/mgmt/shared/file-transfer/upload%73?%0a",
      "//evil.example/%2e%2e",
      "///evil.example",
      "/./\\evil.example",
      "/.//evil.example/",
      "/a/..//\\evil.example",
      "/a/../b\r\nX-Injected: yes",
      "/a/../b\rX-Injected: yes",
      "/a/../b\nX-Injected: yes",
      std::string("/a/../b\0c", 9),
      "/a/../b?\r\nX-Injected: yes",
      "/a/../b?\tx",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    {
      SCOPED_TRACE("HTTP/1.1");
      PlainConn c(server.httpPort());
      c.send("GET " + t + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      c.shutdownWrite();
      std::string got = c.readAll();
      RawReply r = parseReply(got);
      EXPECT_TRUE(r.status == 301 || r.status == 400 || r.status == 404) << got;
      EXPECT_TRUE(r.badLines.empty()) << got;
      expectCleanRedirect(r.status, r.headers);
    }
    {
      SCOPED_TRACE("HTTP/2");
      H2Conn c(server.httpsPort());
      ASSERT_TRUE(c.ready());
      c.send(headersFrame(1, requestFields("GET", t), true));
      H2Reply r = c.await(1);
      EXPECT_TRUE(r.reset || r.status == 301 || r.status == 400 || r.status == 404) << r.status;
      Fields plainHeaders;
      for (const auto& h : r.headers) {
        if (h.first[0] != ':') plainHeaders.push_back(h);
      }
      expectCleanRedirect(r.status, plainHeaders);
    }
  }
  expectServing(server);
}

std::string htmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

TEST(AbuseSecurity, TheRedirectLinkIsHtmlEscaped) {
  Server server(abuseOptions());
  const std::string targets[] = {
      "/a/../x'y&z",
      "/a/../b?q='\"><script>alert(1)</script>&r=1",
      "/a/../%22%3Cb%3E%27",
      "/a/../%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E",
      "/mgmt/tm/ltm/profile/client-ssl?a=\"><script>alert(1)</script>",
      "/mgmt/tm/ltm/profile/client-ssl?a=%22%3E%3Cscript%3E'",
      "/mgmt/shared/file-transfer/uploads?'&\"",
  };
  auto check = [](const std::string& location, const std::string& body) {
    ASSERT_FALSE(location.empty());
    EXPECT_EQ(body, "<a href=\"" + htmlEscaped(location) + "\">Moved Permanently</a>.\n\n");
    size_t open = body.find('"'), close = body.find('"', open + 1);
    ASSERT_NE(close, std::string::npos);
    std::string href = body.substr(open + 1, close - open - 1);
    EXPECT_EQ(href.find_first_of("<>\"'"), std::string::npos) << href;
    EXPECT_FALSE(contains(body, "<script")) << body;
    EXPECT_FALSE(contains(body, "<img")) << body;
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    {
      SCOPED_TRACE("HTTP/1.1");
      PlainConn c(server.httpPort());
      c.send("GET " + t + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      c.shutdownWrite();
      RawReply r = parseReply(c.readAll());
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      check(r.header("Location"), r.body);
    }
    {
      SCOPED_TRACE("HTTP/2");
      H2Conn c(server.httpsPort());
      ASSERT_TRUE(c.ready());
      c.send(headersFrame(1, requestFields("GET", t), true));
      H2Reply r = c.await(1);
      EXPECT_EQ(r.status, 301);
      check(r.header("location"), r.body);
    }
  }
}

TEST(AbuseSecurity, ThePrivateKeyNeverLeavesMemory) {
  // An empty working directory of its own, which the server inherits at fork.
  char tmpl[] = "/tmp/tarnwick-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::unique_ptr<AdminServer> sp;
  try {
    sp = std::make_unique<AdminServer>();
  } catch (...) {
  }
  std::filesystem::current_path(oldCwd);
  ASSERT_TRUE(sp);
  AdminServer& s = *sp;
  const pid_t pid = s->pid();

  // Everything the server serves, on every listener and protocol.
  std::vector<std::string> served;
  auto keep = [&](const Response& r) {
    std::string all = r.body;
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    served.push_back(all);
  };
  for (Proto p : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls, Proto::Http10}) {
    keep(call(*s, p, "GET", "/healthz", "", false));
    keep(call(*s, p, "POST", "/mgmt/shared/authn/login",
              std::string(R"({"username":")") + kUser + R"(","password":")" + kPassword + "\"}"));
    keep(call(*s, p, "GET", "/nope"));
    keep(call(*s, p, "GET", "//nope"));
    keep(call(*s, p, "GET", "/mgmt/tm/ltm/profile/client-ssl/web"));
  }
  std::string certPEM = s.admin("GET", "/admin/cert").body;
  ASSERT_TRUE(contains(certPEM, "BEGIN CERTIFICATE"));
  call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/server.crt", certPEM);
  for (const char* path : {"/admin/cert", "/admin/state", "/admin/requests", "/admin/faults",
                           "/admin/uploads/server.crt", "/admin/nope"}) {
    keep(s.admin("GET", path));
  }
  served.push_back(probeTls(s->httpsPort(), {{"h2"}, 0, 0, "localhost"}).certPEM);
  served.push_back(s->fetchCertPEM());
  served.push_back(s->log());
  for (const auto& text : served) {
    EXPECT_FALSE(contains(text, "PRIVATE KEY")) << text.substr(0, 400);
  }

  // No file appeared where the server runs, and it holds none open.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            std::filesystem::canonical(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The harness's log file, standard error and any copy of it the fork left open; nothing
    // else may be a regular file.
    if (target.rfind("/tmp/tarnwick-log-", 0) == 0) continue;
    ADD_FAILURE() << "fd " << fd << " is the regular file " << target;
  }
  sp.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e
