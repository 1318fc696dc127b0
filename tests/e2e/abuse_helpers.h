// What the abuse tests (tests/e2e/abuse_*_test.cpp) share: the server process as /proc shows
// it, servers with the sanitizer settings and an admin listener, plain, TLS and hand-driven
// HTTP/2 clients whose every step is bounded in time, HTTP/2 frames built by hand, and raw
// HTTP/1.x replies taken apart. Each test file attacks one way a client can misbehave and then
// checks that the server still serves, gave back its descriptors and memory, left the store as
// it was, and kept its secrets to itself.
//
// Not thread-safe unless a function says so; every wait is bounded (kHang), so that a server
// that hangs fails the test instead of hanging it.
#pragma once

#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "tls_client.h"

namespace e2e::abuse {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every wait below ends long after a healthy server would have answered: reaching one means
// something hung, and the test fails instead of hanging with it.
inline constexpr double kHang = 30.0;
// How long a closed connection may take to leave the server's descriptor table: closing a
// loopback socket takes microseconds, so this too is far past reason.
inline constexpr double kSettle = 10.0;

// A receive buffer that fills at once, for clients that are to stop reading mid-reply.
inline constexpr int kSmallBuffer = 4096;

// The server under test is built with the same sanitizer as this file.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif

// The time `seconds` from now.
Clock::time_point after(double seconds);
void sleepMs(int ms);
// `s` with ASCII letters in lower case.
std::string lower(std::string s);
bool contains(std::string_view hay, std::string_view needle);
// A line in the test's output that is no failure: a figure, or a limit the machine imposed.
void note(const std::string& line);

// ---------------------------------------------------------------------------------------------
// The server process as /proc shows it.

// How many descriptors `pid` holds; -1 when /proc cannot tell.
int fdCount(pid_t pid);
// The resident memory of `pid`, -1 when /proc cannot tell.
long vmRssKiB(pid_t pid);
// The memory the machine has free for new work; 1 GiB when /proc cannot tell.
long memAvailableKiB();

// The descriptor count once it stops moving: connections closed a moment ago may still be on
// their way out of the server.
int settledFdCount(pid_t pid);

// Waits until the server holds at most `limit` descriptors; returns the count last seen.
int waitFdsAtMost(pid_t pid, int limit, double seconds = kHang);

// Waits until the server holds at least `want` descriptors; returns the count last seen.
int waitFdsAtLeast(pid_t pid, int want, double seconds = kHang);

// ---------------------------------------------------------------------------------------------
// Servers.

// The harness starts the server with a clean environment; the sanitizer settings of this run
// must reach it too, or a finding in the server would not stop it.
Server::Options abuseOptions(std::vector<std::string> args = {});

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

void setNonBlocking(int fd);

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool waitFd(int fd, short events, Clock::time_point deadline);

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

// The TLS client settings of every connection here: no verification, partial writes.
// Made once and shared by every thread of the process; never freed. Ignores SIGPIPE.
SSL_CTX* clientContext();
// `protocols` in the wire form of an ALPN offer.
std::string alpnWire(const std::vector<std::string>& protocols);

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
void abandonTlsHandshake(int port, bool afterServerFlight);

// ---------------------------------------------------------------------------------------------
// HTTP/2 frames built by hand, so that a test can send exactly the malformed ones.

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A 32-bit value in network order, written and read.
std::string u32(uint32_t v);
uint32_t readU32(const char* p);

// The 9-byte frame header: length (24 bits), type, flags, reserved bit and stream id.
std::string frameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream);

// Whole frames of each kind, with exactly the bytes given: nothing is checked.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string settingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& entries);
std::string windowUpdate(uint32_t stream, uint32_t increment);
std::string rstStream(uint32_t stream, uint32_t code);
std::string pingFrame(uint64_t opaque);

// An HPACK integer with an N-bit prefix whose high bits are `first`.
void hpackInt(std::string& out, uint8_t first, int prefixBits, size_t v);

// Every field as a literal without indexing and without Huffman coding: any bytes at all can
// be sent, and the server's table stays empty.
std::string hpack(const Fields& fields);

// The pseudo-header fields of a request to 127.0.0.1 over https, the token unless
// `withToken` is false, then `extra`.
Fields requestFields(const std::string& method, const std::string& path, Fields extra = {},
                     bool withToken = true);

// One HEADERS frame (END_HEADERS set) and one DATA frame, END_STREAM as asked.
std::string headersFrame(uint32_t stream, const Fields& fields, bool endStream);
std::string dataFrame(uint32_t stream, std::string_view payload, bool endStream);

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
  // The last-stream-id of the GOAWAY received, 0 before one.
  uint32_t goawayLastStreamId() const { return goawayLast_; }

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
        if (f.payload.size() >= 4) goawayLast_ = readU32(f.payload.data()) & 0x7fffffff;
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
  uint32_t goawayLast_ = 0;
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
RawReply parseReply(std::string bytes);

// The token header line of an HTTP/1.x request.
std::string tokenLine();
// A JSON object of about `padBytes` bytes, with "name" when `name` is not empty.
std::string jsonWithMember(const std::string& name, size_t padBytes);

// The server still answers a fresh client on every protocol.
void expectServing(Server& server);

// The server's descriptor count with nothing connected, to compare against later. Each pool
// thread's event loop opens its own descriptors the first time a connection lands on it, so
// first enough short connections go by for every thread to have had one.
int baselineFdCount(Server& server);

}  // namespace e2e::abuse
