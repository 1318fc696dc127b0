#include "app/config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "http/log.h"
#include "version.h"

namespace tarnwick {

namespace {

bool parseSize(const std::string& text, std::size_t* out) {
  std::size_t v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

// host:port, :port or [v6]:port, with a numeric port; names are resolved when listening.
bool addressFormOK(const std::string& addr, std::string* why) {
  std::string port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      *why = "want [v6]:port";
      return false;
    }
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      *why = "missing port";
      return false;
    }
    if (addr.substr(0, colon).find(':') != std::string::npos) {
      *why = "an IPv6 host needs brackets";
      return false;
    }
    port = addr.substr(colon + 1);
  }
  std::size_t n = 0;
  if (!parseSize(port, &n) || n > 65535) {
    *why = "port must be a number from 0 to 65535";
    return false;
  }
  return true;
}

// A switch's value: one of the words for on or for off; false for any other.
bool parseSwitch(const std::string& text, bool* out) {
  static const char* const on[] = {"1", "true", "yes", "on"};
  static const char* const off[] = {"0", "false", "no", "off"};
  bool isOn = false, isOff = false;
  for (const char* w : on) isOn = isOn || text == w;
  for (const char* w : off) isOff = isOff || text == w;
  *out = isOn;
  return isOn || isOff;
}

bool isLocalhost(std::string_view host) {
  constexpr std::string_view name = "localhost";
  if (host.size() != name.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    // ASCII only: a locale's idea of case (the Turkish dotless i) must not decide this.
    char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != name[i]) return false;
  }
  return true;
}

// Checks the host of an address whose form addressFormOK accepted, and names localhost by its
// address. Returns "" or why the host is refused.
std::string numericHost(const char* label, std::string* addr) {
  const bool bracketed = !addr->empty() && (*addr)[0] == '[';
  const std::size_t end = bracketed ? addr->find(']') : addr->rfind(':');
  const std::string host = addr->substr(bracketed ? 1 : 0, bracketed ? end - 1 : end);
  boost::system::error_code ec;
  if (bracketed) {
    boost::asio::ip::make_address_v6(host, ec);
  } else if (isLocalhost(host)) {
    *addr = "127.0.0.1" + addr->substr(end);
  } else if (!host.empty()) {
    boost::asio::ip::make_address_v4(host, ec);
  }
  if (!ec) return "";
  return std::string("invalid ") + label + " address \"" + *addr + "\": the host must be " +
         (bracketed ? "an IPv6 address inside the brackets"
                    : "an IPv4 address, an IPv6 address in brackets or localhost") +
         " (no name is looked up)";
}

// "KEY needs CERT: a key without its certificate" for the half of a pair that is there.
std::string halfPair(bool certGiven, std::string_view cert, std::string_view key) {
  return certGiven
             ? std::string(cert) + " needs " + std::string(key) + ": a certificate without its key"
             : std::string(key) + " needs " + std::string(cert) + ": a key without its certificate";
}

}  // namespace

std::string validateConfig(Config* c, const ConfigRules& rules, std::string_view valueError) {
  // The forms first: a key file beside certificate text is a mix of forms, not a half pair.
  const bool text = !c->tlsCertPEM.empty() || !c->tlsKeyPEM.empty();
  const bool files = !c->tlsCert.empty() || !c->tlsKey.empty();
  if (text && files) {
    return "the certificate and key are given as PEM text (tlsCertPEM, tlsKeyPEM) or as files "
           "(tlsCertFile, tlsKeyFile), not both";
  }
  if (c->tlsCertPEM.empty() != c->tlsKeyPEM.empty()) {
    return halfPair(!c->tlsCertPEM.empty(), "tlsCertPEM", "tlsKeyPEM");
  }
  const std::pair<const char*, std::string*> addresses[] = {
      {"HTTPS", &c->httpsAddr}, {"HTTP", &c->httpAddr}, {"admin", &c->adminAddr}};
  std::string why;
  for (const auto& [label, addr] : addresses) {
    // Only the admin listener may be left out.
    if (addr == &c->adminAddr && addr->empty()) continue;
    if (!addressFormOK(*addr, &why)) {
      return std::string("invalid ") + label + " address \"" + *addr + "\": " + why;
    }
  }
  if (!valueError.empty()) return std::string(valueError);
  if (c->tlsCert.empty() != c->tlsKey.empty()) {
    return halfPair(!c->tlsCert.empty(), rules.certFile, rules.keyFile);
  }
  if (rules.numericHosts) {
    for (const auto& [label, addr] : addresses) {
      if (addr->empty()) continue;
      if (std::string refused = numericHost(label, addr); !refused.empty()) return refused;
    }
  }
  return "";
}

std::string usageText() {
  // The defaults from where they are written, so that --help (and the manual, which a test
  // holds to it) cannot tell another value than the one a run starts with.
  using namespace tarnwick::defaults;
  return R"(usage: tarnwick [flags]
       tarnwick probe [--http-addr ADDR] [URL]

A stand-alone mock of a load-balancer appliance's management REST API.
Serves HTTPS (HTTP/2 or HTTP/1.1) and plain HTTP; all state is in memory.

flags (each also read from the environment variable named; a flag wins):
  --https-addr ADDR        HTTPS listen address      TARNWICK_HTTPS_ADDR  (default )" +
         std::string(kHttpsAddr) + R"()
  --http-addr ADDR         plain HTTP listen address TARNWICK_HTTP_ADDR   (default )" +
         std::string(kHttpAddr) + R"()
  --max-body-bytes N       largest request body      TARNWICK_MAX_BODY_BYTES (default )" +
         std::to_string(kMaxBodyBytes) + R"()
  --max-state-bytes N      most the store may hold   TARNWICK_MAX_STATE_BYTES (default )" +
         std::to_string(kMaxStateBytes) + R"()
  --help                   print this and exit
  --version                print the version and exit

test companion (all off by default):
  --admin-addr ADDR        admin listener, plain HTTP; bind it to 127.0.0.1
                                                     TARNWICK_ADMIN_ADDR
  --journal-size N         requests the admin journal keeps (0: none)
                                                     TARNWICK_JOURNAL_SIZE (default )" +
         std::to_string(kJournalSize) + R"()
  --cert-out FILE          write what HTTPS presents as PEM: the certificate, or the
                           --tls-cert chain (never the key)
                                                     TARNWICK_CERT_OUT
  --ready-file FILE        once all listeners listen, write their bound addresses as JSON
                                                     TARNWICK_READY_FILE
  --access-log             log one line per appliance request to standard error (no
                           header value or body)     TARNWICK_ACCESS_LOG (1/0, default 0)
  --fail-on-notes          at stop, if any request relied on what only a lenient mock
                           accepts (GET /admin/notes), print the summary and exit 3
                                                     TARNWICK_FAIL_ON_NOTES (1/0, default 0)
  --state-file FILE        load the store from a snapshot (GET /admin/state?uploads=bytes)
                           before listening          TARNWICK_STATE_FILE
  --tls-cert FILE          HTTPS presents this PEM chain (leaf first) instead of a fresh
                           self-signed certificate   TARNWICK_TLS_CERT
  --tls-key FILE           the private key of --tls-cert's leaf (PEM; both or neither)
                                                     TARNWICK_TLS_KEY

ADDR is host:port, :port (all interfaces) or [v6]:port; port 0 picks a free port.

tarnwick probe asks a running tarnwick whether it serves: it exits 0 when GET URL/healthz
answers 200 "ok" within 5 s, else 1 with one line on standard error (2 for a bad URL or
flag). URL is http://HOST:PORT; by default the --http-addr / TARNWICK_HTTP_ADDR listener,
an all-interfaces address reached on 127.0.0.1.

exit status: 0 stopped by SIGTERM or SIGINT; 1 a listener failed; 2 bad settings;
3 stopped with --fail-on-notes after a request that earned a note; 130/143 a second signal

settings from the environment only:
  TARNWICK_TOKEN           the session token (default: a fresh random one at every start)
  TARNWICK_USER            the user name login accepts (no default: no login succeeds)
  TARNWICK_PASSWORD        the password login accepts (no default: no login succeeds)
)";
}

std::string versionText() {
  std::string text = "tarnwick " TARNWICK_VERSION;
  // Empty outside a git checkout, such as a build from a source archive.
  const std::string_view commit = TARNWICK_COMMIT;
  if (!commit.empty()) text += " (" + std::string(commit) + ")";
  return text + "\n";
}

std::string makeToken(const RandomSource& random) {
  std::string token;
  token.reserve(36);
  unsigned char buf[64];
  size_t used = sizeof buf;
  while (token.size() < 36) {
    if (token.size() == 8 || token.size() == 13 || token.size() == 18 || token.size() == 23) {
      token.push_back('-');
      continue;
    }
    if (used == sizeof buf) {
      random(buf, sizeof buf);
      used = 0;
    }
    unsigned char b = buf[used++];
    // 234 = 9 * 26: rejecting the top values keeps every letter equally likely.
    if (b >= 234) continue;
    token.push_back(static_cast<char>('a' + b % 26));
  }
  return token;
}

// Straight from the kernel, not through OpenSSL: the token is drawn first of all, and
// OpenSSL's first use (its configuration, providers and random generator) would put a
// millisecond or two on the start's serial path; the TLS set-up pays it on a thread of its
// own (see Appliance::start).
static bool kernelRandom(unsigned char* out, std::size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void systemRandom(unsigned char* out, std::size_t len) {
  if (!kernelRandom(out, len)) {
    throw std::runtime_error("no cryptographic random source available");
  }
}

namespace {

std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool readStartFile(const std::string& path, std::size_t limit, const std::string& limitText,
                   std::string* text, std::string* error,
                   const std::function<std::string(std::string_view head)>& checkHead) {
  // Not blocking: a FIFO opens at once without a writer, and a device that would wait (a
  // serial line) does not hold the start before it is refused below.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  // The descriptor's own kind and size, not the name's: the name may change meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  const bool fifo = S_ISFIFO(st.st_mode);
  if (!fifo && !S_ISREG(st.st_mode)) {
    *error = fileKind(st.st_mode) + ", not a regular file or a FIFO";
    return false;
  }
  // `size`: what is known of it; empty for a FIFO, which is not read to its end.
  const auto tooLarge = [&](const std::string& size) {
    *error = (size.empty() ? "" : size + ", ") + "more than " + limitText;
    return false;
  };
  if (!fifo && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return tooLarge(std::to_string(st.st_size) + " bytes");
  }
  if (checkHead && !fifo) {
    char head[4096];
    ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    if (n < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    std::string why = checkHead(std::string_view(head, static_cast<std::size_t>(n)));
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  std::string out;
  bool headChecked = !checkHead || !fifo;
  // A file in /proc says it is empty and still has bytes: its size is only a first guess.
  out.resize(fifo ? std::min<std::size_t>(limit, 1 << 16) + 1
                  : static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > limit) return tooLarge("");
      out.resize(std::min(limit, out.size() * 2) + 1);
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      if (!headChecked) {
        headChecked = true;
        std::string why = checkHead(std::string_view(out.data(), used));
        if (!why.empty()) {
          *error = why;
          return false;
        }
      }
      continue;
    }
    if (n == 0) {
      // A FIFO says 0 whenever no writer holds it. Once bytes came, that is the end: its
      // writer wrote and went (bash's <(...) hands over a pipe whose writer may be gone before
      // it is opened here, and poll would then never tell of it). Before any byte, a read
      // without a writer says 0 too: it is the end only once poll tells of a writer that came
      // and went (POLLHUP) and left nothing unread; otherwise the writer is still to come.
      if (!fifo || used > 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) break;
    } else if (errno != EAGAIN && errno != EINTR) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
  }
  if (used > limit) return tooLarge("");
  out.resize(used);
  *text = std::move(out);
  return true;
}

ConfigOutcome parseConfig(const std::vector<std::string>& args, const EnvLookup& env,
                          const RandomSource& random, Config* out, std::string* error) {
  Config c;
  struct Text {
    const char* flag;
    const char* var;
    std::string* target = nullptr;
    std::optional<std::string>* optional = nullptr;
    void set(std::string v) const {
      if (target) *target = std::move(v);
      if (optional) *optional = std::move(v);
    }
  };
  // Unset stays distinct from set-but-empty: an empty value is refused, not taken as default.
  std::optional<std::string> maxBody, maxState, journalSize, accessLog, failOnNotes;
  Text texts[] = {
      {"--https-addr", "TARNWICK_HTTPS_ADDR", &c.httpsAddr},
      {"--http-addr", "TARNWICK_HTTP_ADDR", &c.httpAddr},
      {"--max-body-bytes", "TARNWICK_MAX_BODY_BYTES", nullptr, &maxBody},
      {"--max-state-bytes", "TARNWICK_MAX_STATE_BYTES", nullptr, &maxState},
      {"--admin-addr", "TARNWICK_ADMIN_ADDR", &c.adminAddr},
      {"--journal-size", "TARNWICK_JOURNAL_SIZE", nullptr, &journalSize},
      {"--cert-out", "TARNWICK_CERT_OUT", &c.certOut},
      {"--ready-file", "TARNWICK_READY_FILE", &c.readyFile},
      {"--state-file", "TARNWICK_STATE_FILE", &c.stateFile},
      {"--tls-cert", "TARNWICK_TLS_CERT", &c.tlsCert},
      {"--tls-key", "TARNWICK_TLS_KEY", &c.tlsKey},
  };
  for (const Text& t : texts) {
    if (auto v = env(t.var)) t.set(*v);
  }
  accessLog = env("TARNWICK_ACCESS_LOG");
  failOnNotes = env("TARNWICK_FAIL_ON_NOTES");
  // After the first bad flag the walk goes on, only to learn the ready file a later flag
  // names: the caller removes an earlier run's file even when this run never starts.
  std::string walkError;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (walkError.empty()) {
      if (a == "--help" || a == "-h" || a == "-help") return ConfigOutcome::Help;
      if (a == "--version" || a == "-version") return ConfigOutcome::Version;
    }
    // A switch: alone it turns the log on; "=1" or "=0" says which.
    if (a == "--access-log" || a == "-access-log") {
      // Not `= "1"`: GCC 12 at -O3 takes that one-character copy for an overlap (-Wrestrict).
      accessLog = std::string(1, '1');
      continue;
    }
    if (a.starts_with("--access-log=") || a.starts_with("-access-log=")) {
      accessLog = a.substr(a.find('=') + 1);
      continue;
    }
    if (a == "--fail-on-notes" || a == "-fail-on-notes") {
      failOnNotes = std::string(1, '1');
      continue;
    }
    if (a.starts_with("--fail-on-notes=") || a.starts_with("-fail-on-notes=")) {
      failOnNotes = a.substr(a.find('=') + 1);
      continue;
    }
    bool matched = false;
    for (const Text& t : texts) {
      // Every flag starts with "--" and is also taken with one dash.
      const std::string_view flag = t.flag;
      if (a == flag || a == flag.substr(1)) {
        matched = true;
        if (i + 1 >= args.size()) {
          if (walkError.empty()) walkError = "flag needs an argument: " + a;
          break;
        }
        t.set(args[++i]);
      } else if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
        t.set(a.substr(flag.size() + 1));
        matched = true;
      }
      if (matched) break;
    }
    if (!matched && walkError.empty()) walkError = "unknown flag: " + a + " (see --help)";
  }
  out->readyFile = c.readyFile;
  if (!walkError.empty()) {
    *error = walkError;
    return ConfigOutcome::Error;
  }
  // The values read from text, in this order; the first that does not read is the fault,
  // unless validateConfig finds one it tells before it.
  std::string valueError;
  const auto fault = [&](std::string text) {
    if (valueError.empty()) valueError = std::move(text);
  };
  if (journalSize && !parseSize(*journalSize, &c.journalSize)) {
    fault("invalid journal size \"" + *journalSize + "\": want a number of requests");
  }
  if (maxBody && !parseSize(*maxBody, &c.maxBodyBytes)) {
    fault("invalid body bound \"" + *maxBody + "\": want a number of bytes");
  }
  if (maxState && !parseSize(*maxState, &c.settings.maxStateBytes)) {
    fault("invalid state bound \"" + *maxState + "\": want a number of bytes");
  }
  if (accessLog && !parseSwitch(*accessLog, &c.accessLog)) {
    fault("invalid access log switch \"" + *accessLog + "\": want 1 or 0");
  }
  if (failOnNotes && !parseSwitch(*failOnNotes, &c.failOnNotes)) {
    fault("invalid fail-on-notes switch \"" + *failOnNotes + "\": want 1 or 0");
  }
  *error = validateConfig(&c, kFlagRules, valueError);
  if (!error->empty()) return ConfigOutcome::Error;
  auto token = env("TARNWICK_TOKEN");
  c.settings.authToken = (token && !token->empty()) ? *token : makeToken(random);
  c.settings.authUser = env("TARNWICK_USER").value_or("");
  c.settings.authPassword = env("TARNWICK_PASSWORD").value_or("");
  *out = std::move(c);
  return ConfigOutcome::Run;
}

}  // namespace tarnwick
