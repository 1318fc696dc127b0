// Framing bounds over HTTP/2 against the real binary, on raw TLS connections with frames built
// by hand: header lists counted as decoded (an HPACK bomb costs nothing), trailers that try to
// pass for header fields, streams above a GOAWAY's last-stream-id, and what one connection may
// hold of request bodies over all its streams.
//
// The hand-driven TLS and HTTP/2 client below is the one tests/e2e/abuse_test.cpp uses.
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

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every wait ends long after a healthy server would have answered.
constexpr double kHang = 30.0;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own memory hides the server's: memory figures are checked in plain builds.
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

long vmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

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
        if (f.payload.size() >= 8) {
          goawayLast_ = readU32(f.payload.data()) & 0x7fffffff;
          goawayCode_ = readU32(f.payload.data() + 4);
        }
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
