/*
 * Builds and takes apart the bytes that tests exchange with a server, and watches that server's
 * process through /proc. The waiting helpers turn a number of seconds into a fixed deadline with
 * after() and then poll, so retries do not extend it. HTTP/2 frames are layered: the frame
 * builders encode a payload with u32() or hpack() and hand it to frame(), which puts frameHeader()
 * in front. Checks on the server's health end in expectServing(), which baselineFdCount() runs
 * before it takes its descriptor count.
 */
#include "abuse_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace e2e::abuse {

Clock::time_point after(double seconds) {
  // A count of seconds held in a double does not convert to the clock's integer ticks implicitly,
  // hence the cast; it drops what is finer than one tick.
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 0x7f can be, so the
  // byte goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

void note(const std::string& line) { std::cout << "[   NOTE   ] " << line << std::endl; }
int fdCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the remaining entries are named after descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long vmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Starts after the six characters of the label; atol skips the blanks and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120.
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

int settledFdCount(pid_t pid) {
  int last = fdCount(pid);
  auto deadline = after(5);
  while (Clock::now() < deadline) {
    sleepMs(100);
    int n = fdCount(pid);
    // Two equal samples 100 ms apart count as settled. A process that cannot be read gives -1
    // twice and so returns -1, and a count still moving after 5 seconds is returned as last seen.
    if (n == last) return n;
    last = n;
  }
  return last;
}

int waitFdsAtMost(pid_t pid, int limit, double seconds) {
  auto deadline = after(seconds);
  int n = fdCount(pid);
  // An unreadable process gives -1, which is under a limit of zero or more, so the wait ends at
  // once and the caller gets -1.
  while (n > limit && Clock::now() < deadline) {
    sleepMs(20);
    n = fdCount(pid);
  }
  return n;
}

int waitFdsAtLeast(pid_t pid, int want, double seconds) {
  auto deadline = after(seconds);
  int n = fdCount(pid);
  // Without the n >= 0 test, the -1 of a process that has gone would be polled until the deadline.
  while (n < want && n >= 0 && Clock::now() < deadline) {
    sleepMs(5);
    n = fdCount(pid);
  }
  return n;
}

Server::Options abuseOptions(std::vector<std::string> args) {
  Server::Options o = defaultOptions();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) o.env.emplace_back(name, v);
  }
  // Replaces the arguments from defaultOptions() rather than adding to them, while the environment
  // above is extended.
  o.args = std::move(args);
  return o;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so less than a millisecond left already counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    // poll also reports POLLERR and POLLHUP unasked, so true can mean a broken connection; the
    // caller's next read or write shows which.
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
    // Partial writes let SSL_write return after part of the data, and a moving buffer lets a retry
    // pass the same bytes from another address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    return c;
  }();
  return ctx;
}

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // One length byte precedes each name, so "h2" becomes 02 68 32; a name must therefore be 1 to
    // 255 bytes long.
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

void abandonTlsHandshake(int port, bool afterServerFlight) {
  int fd = connectTo(port);
  if (fd < 0) return;
  setNonBlocking(fd);
  SSL* ssl = SSL_new(clientContext());
  SSL_set_fd(ssl, fd);
  SSL_connect(ssl);  // sends the ClientHello, then wants to read
  if (afterServerFlight) waitFd(fd, POLLIN, after(kHang));
  // OpenSSL's error queue belongs to the thread; a leftover entry could make SSL_get_error
  // misjudge a later connection.
  ERR_clear_error();
  // Without SSL_shutdown no close_notify is sent. SSL_set_fd leaves the descriptor with the
  // caller, so it is closed separately.
  SSL_free(ssl);
  ::close(fd);
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

uint32_t readU32(const char* p) {
  // Without the step through unsigned char, a byte such as 0xff could sign-extend and overwrite
  // the higher bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The length is taken as given, so it may differ from what follows; its top 8 bits are dropped,
// and the mask keeps the reserved bit zero.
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

// A value equal to the prefix maximum already needs the long form, since an all-ones prefix
// announces more bytes. With a 7-bit prefix, 300 gives 7f, then 300 - 127 = 173 as ad 01, and 127
// gives 7f 00. The low `prefixBits` bits of `first` must be zero.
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

Fields requestFields(const std::string& method, const std::string& path, Fields extra,
                     bool withToken) {
  Fields f = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (withToken) f.emplace_back("x-tarn-auth-token", kToken);
  // Appended, not merged: a name repeated in `extra` is sent twice. Pseudo-header fields stay in
  // front, as HTTP/2 requires.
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

RawReply parseReply(std::string bytes) {
  RawReply r;
  for (;;) {
    size_t end = bytes.find("\r\n\r\n");
    // The status digits start at offset 9, so 12 bytes are the least that hold them. If nothing
    // complete follows an interim reply, that interim reply is what gets returned.
    if (bytes.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || bytes.size() < 12) return r;
    r = RawReply();
    r.status = std::atoi(bytes.c_str() + 9);
    size_t pos = bytes.find("\r\n") + 2;
    while (pos < end) {
      // The search finds a line end even for the last header, because the blank line's "\r\n\r\n"
      // begins with one; `pos` then passes `end` and the loop stops.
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
    // Cuts off bytes of a following reply; a body shorter than announced stays short, so a test
    // can notice it.
    if (!length.empty() && r.body.size() > std::stoul(length)) r.body.resize(std::stoul(length));
    if (r.status >= 200) return r;
    bytes.erase(0, end + 4);
  }
}

std::string tokenLine() { return std::string("X-Tarn-Auth-Token: ") + kToken + "\r\n"; }
std::string jsonWithMember(const std::string& name, size_t padBytes) {
  std::string s = "{";
  // The name is inserted unescaped, so it must hold nothing that JSON would need escaped.
  if (!name.empty()) s += "\"name\":\"" + name + "\",";
  return s + "\"pad\":\"" + std::string(padBytes, 'p') + "\"}";
}

void expectServing(Server& server) {
  for (Proto p : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls}) {
    Response r = call(server, p, "GET", "/healthz", "", false);
    EXPECT_EQ(r.status, 200) << "protocol " << static_cast<int>(p) << ": " << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_TRUE(server.running()) << server.log();
  std::string log = server.log();
  // Catches sanitizer reports in the log even when the server kept running after them.
  EXPECT_FALSE(contains(log, "Sanitizer") || contains(log, "runtime error")) << log;
}

int baselineFdCount(Server& server) {
  // hardware_concurrency() may return 0, hence the inner max; 8 hardware threads give 32
  // connections, and 256 is the ceiling.
  const unsigned n = std::min(256u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    rawExchange(server.httpPort(), "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  expectServing(server);
  return settledFdCount(server.pid());
}

}  // namespace e2e::abuse
