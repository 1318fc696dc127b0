// What start-up tells a newcomer: the bound addresses when ports were left to the kernel, why
// no login can succeed, a ready file that never points at a server that is gone, and files
// named by the settings (state file, certificate and key) that cannot be used, refused in one
// line before anything listens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "http/openssl.h"

using namespace tarnwick;

namespace e2e {
namespace {

// Waits up to 20 s for `path` to hold a ready file's JSON other than `old`, or for the server
// to end.
std::string waitReady(Server& server, const std::string& path, const std::string& old = "") {
  // Polls every 10 ms, with the pause in the loop's step. Checking running() on each turn lets a
  // server that exits end the wait at once, not after the full 20 s.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && server.running();
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::string text = readFile(path);
    // Both tests are needed. The stale text used below also contains "https", so only the
    // comparison with `old` rejects it, and the search for the key rejects text that is not yet a
    // ready file.
    if (text != old && text.find("\"https\"") != std::string::npos) return text;
  }
  // The empty string stands for both the timeout and the early exit, so callers assert on it and
  // print the server's log to tell them apart.
  return "";
}

std::string portIn(const std::string& ready, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":\"127\\.0\\.0\\.1:([0-9]+)\"");
  return std::regex_search(ready, m, re) ? m[1].str() : "";
}

TEST(Startup, PortZeroNamesTheBoundAddressesAndTheStartLineStaysAsItIs) {
  TempDir dir;
  const std::string ready = (dir / "ready.json").string();
  Server::Options o = defaultOptions();
  // The addresses come from the flags below, and the test waits for the ready file itself.
  o.setAddresses = false;
  o.waitReady = false;
  o.args = {"--https-addr", "127.0.0.1:0", "--http-addr",  "127.0.0.1:0",
            "--admin-addr", "127.0.0.1:0", "--ready-file", ready};
  Server server(o);
  const std::string text = waitReady(server, ready);
  ASSERT_FALSE(text.empty()) << server.log();
  const std::string https = portIn(text, "https"), http = portIn(text, "http"),
                    admin = portIn(text, "admin");
  // Has to stop the test, because std::stoi further down throws on an empty string.
  ASSERT_FALSE(https.empty() || http.empty() || admin.empty()) << text;
  const std::string log = server.log();
  // The start line repeats the addresses as configured, port 0 included. The real ports go on a
  // line of their own.
  EXPECT_NE(log.find(" tarnwick listening on 127.0.0.1:0 (HTTPS) and 127.0.0.1:0 (HTTP)\n"),
            std::string::npos)
      << log;
  // The expected ports come from the ready file, so this also checks that the log and the file
  // agree.
  EXPECT_NE(log.find(" tarnwick bound 127.0.0.1:" + https + " (HTTPS), 127.0.0.1:" + http +
                     " (HTTP) and 127.0.0.1:" + admin + " (admin)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(canConnect(std::stoi(http)));
}

TEST(Startup, FixedPortsAddNoBoundLine) {
  Server::Options o = defaultOptions();
  o.fixedPorts = true;
  Server server(o);
  EXPECT_EQ(server.log().find("tarnwick bound"), std::string::npos) << server.log();
}

TEST(Startup, ALoginThatCannotSucceedIsSaidAtStartWithoutAValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool warned;
  };
  // One missing variable is enough for the warning, so only the case with both set expects none.
  const Case cases[] = {
      {"both set", {{"TARNWICK_USER", "admin"}, {"TARNWICK_PASSWORD", "pw-value"}}, false},
      {"no user", {{"TARNWICK_PASSWORD", "pw-value"}}, true},
      {"no password", {{"TARNWICK_USER", "admin"}}, true},
      {"neither", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from plain Options, not defaultOptions(), and env is then replaced by the pairs of
    // the case alone.
    Server::Options o;
    o.env = c.env;
    Server server(o);
    const std::string log = server.log();
    const bool warned =
        log.find("TARNWICK_USER or TARNWICK_PASSWORD is unset") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << log;
    // Checked in every case, so the password must stay out of the log whether or not the warning
    // is given.
    EXPECT_EQ(log.find("pw-value"), std::string::npos) << log;
  }
}

TEST(Startup, AStaleReadyFileIsGoneBeforeAnythingListensAndWhenTheServerStops) {
  TempDir dir;
  const std::string ready = (dir / "ready.json").string();
  // Shaped like a real ready file, so that a leftover copy would pass for one if it were not
  // compared with this exact text.
  const std::string stale = R"({"http":"127.0.0.1:1","https":"127.0.0.1:2"})"
                            "\n";
  {
    // A start that fails leaves no ready file at all, not the stale one.
    std::ofstream(ready) << stale;
    Server holder(defaultOptions());
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    o.waitReady = false;
    // The holder already listens on this HTTP port, so the second server cannot bind it and its
    // start fails although port 0 is free to use for HTTPS.
    o.args = {"--https-addr", "127.0.0.1:0",
              "--http-addr",  "127.0.0.1:" + std::to_string(holder.httpPort()),
              "--ready-file", ready};
    Server failing(o);
    // A start that fails while binding exits with 1. Refused settings, tested below, exit with 2.
    EXPECT_EQ(failing.waitExit(20), 1) << failing.log();
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
  // Nor do settings refused before the server is even made, wherever the fault stands.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } refused[] = {
      {"a bad number", {"--journal-size", "-1", "--ready-file", ready}, {}},
      {"an unknown flag before the ready file", {"--bogus", "--ready-file=" + ready}, {}},
      {"a ready file from the environment",
       {"--http-addr", "8080"},
       {{"TARNWICK_READY_FILE", ready}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the run before is expected to have removed it.
    std::ofstream(ready) << stale;
    Server::Options o = defaultOptions();
    o.waitReady = false;
    o.args = c.args;
    // Appended, so the default environment stays in place beside the variable of the case.
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    Server failing(o);
    EXPECT_EQ(failing.waitExit(20), 2) << failing.log();
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
  std::ofstream(ready) << stale;
  Server::Options o = defaultOptions();
  o.setAddresses = false;
  o.waitReady = false;
  o.args = {"--https-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--ready-file", ready};
  Server server(o);
  // The stale file is replaced, never kept: what comes next names the live server.
  const std::string text = waitReady(server, ready, stale);
  ASSERT_FALSE(text.empty()) << server.log();
  EXPECT_TRUE(canConnect(std::stoi(portIn(text, "http")))) << text;
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(ready + ".tmp"));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // The exit is awaited before looking for the file, which is only promised to be gone once the
  // process has ended.
  EXPECT_EQ(server.waitExit(10), 0) << server.log();
  EXPECT_FALSE(std::filesystem::exists(ready));
}

// ---- Files the settings name ----

// A loopback port this test holds open and listening: a server given it that got as far as
// listening would end with status 1 and "address already in use", never with the one line
// of a refused setting.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Writes `bytes` into the FIFO `path` on a thread of its own, once a reader has opened it,
// and closes it; gives up 20 s after it was made, or when the reader goes away (EPIPE).
class FifoFeeder {
 public:
  FifoFeeder(std::string path, std::string bytes)
      : thread_([path = std::move(path), bytes = std::move(bytes)] { feed(path, bytes); }) {}
  ~FifoFeeder() { thread_.join(); }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  static void feed(const std::string& path, const std::string& bytes) {
    // A reader that stops early raises SIGPIPE in this thread: with it blocked, the write
    // fails with EPIPE instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int fd = -1;
    // Without a reader, opening for writing without blocking fails with ENXIO.
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    std::size_t sent = 0;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    ::close(fd);
  }

  std::thread thread_;
};

// A certificate and its key, as PEM.
struct Pair {
  std::string certPEM, keyPEM;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
}

// A self-signed certificate for `key`, and the key, encrypted with a pass phrase when
// `encrypted`.
Pair selfSigned(OSSL_LIB_CTX* lib, EVP_PKEY* key, bool encrypted = false) {
  http::X509Ptr cert(X509_new_ex(lib, nullptr));
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // Dates are not checked at start: fixed ones keep the test off the clock.
  ASN1_TIME_set_string(X509_getm_notBefore(c), "20260101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(c), "20360101000000Z");
  X509_set_pubkey(c, key);
  EXPECT_GT(X509_sign(c, key, EVP_sha256()), 0);
  Pair out;
  http::BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), c);
  out.certPEM = bioText(certBio.get());
  http::BioPtr keyBio(BIO_new(BIO_s_mem()));
  static const char pass[] = "a pass phrase";
  EXPECT_EQ(PEM_write_bio_PrivateKey_ex(
                keyBio.get(), key, encrypted ? EVP_aes_128_cbc() : nullptr,
                encrypted ? reinterpret_cast<const unsigned char*>(pass) : nullptr,
                encrypted ? static_cast<int>(sizeof pass - 1) : 0, nullptr, nullptr, lib, nullptr),
            1);
  out.keyPEM = bioText(keyBio.get());
  return out;
}

// Pairs made in a library context of the test's own, which loads no configuration: what the
// host's OpenSSL configuration allows does not change what is made.
struct TestPairs {
  TestPairs() {
    http::OsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> lib(OSSL_LIB_CTX_new());
    auto made = [&](http::EvpPkeyPtr key, bool encrypted = false) {
      EXPECT_TRUE(key) << http::opensslError();
      return key ? selfSigned(lib.get(), key.get(), encrypted) : Pair{};
    };
    rsa1024 =
        made(http::EvpPkeyPtr(EVP_PKEY_Q_keygen(lib.get(), nullptr, "RSA", std::size_t{1024})));
    p256 = made(http::EvpPkeyPtr(EVP_PKEY_Q_keygen(lib.get(), nullptr, "EC", "P-256")));
    other = made(http::EvpPkeyPtr(EVP_PKEY_Q_keygen(lib.get(), nullptr, "EC", "P-256")));
    encrypted = made(http::EvpPkeyPtr(EVP_PKEY_Q_keygen(lib.get(), nullptr, "EC", "P-256")), true);
    // No TLS 1.3 signature scheme uses this curve, and the listener offers no TLS 1.2 group
    // on it: it loads, and no handshake could ever complete.
    secp256k1 = made(http::EvpPkeyPtr(EVP_PKEY_Q_keygen(lib.get(), nullptr, "EC", "secp256k1")));
  }
  Pair rsa1024, p256, other, encrypted, secp256k1;
};

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// With --max-state-bytes 1000: what a snapshot may take, 4 bytes for every 3 the bound holds
// and 64 KiB for the JSON around them.
constexpr std::size_t kSnapshotLimit = (1000 / 3 + 1) * 4 + 65536;
const std::string kLimitText =
    " bytes, the most a snapshot within the state bound of 1000 bytes takes (--max-state-bytes)";

TEST(Startup, AFileTheSettingsNameThatCannotBeUsedEndsTheStartInOneLineBeforeAnythingListens) {
  TempDir dir;
  const std::string d = (dir / "").string();
  const std::string ready = d + "ready.json";
  TestPairs pairs;
  std::filesystem::create_directory(dir / "a-directory");
  // Sparse: 64 MiB that take no disk, and that a reader would have to hold in memory.
  {
    int fd = ::open((d + "sparse.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
    ::close(fd);
  }
  ASSERT_EQ(::mkfifo((d + "fifo.json").c_str(), 0600), 0);
  writeText(dir / "rsa1024.pem", pairs.rsa1024.certPEM);
  writeText(dir / "rsa1024.key", pairs.rsa1024.keyPEM);
  writeText(dir / "p256.pem", pairs.p256.certPEM);
  writeText(dir / "other.key", pairs.other.keyPEM);
  writeText(dir / "encrypted.pem", pairs.encrypted.certPEM);
  writeText(dir / "encrypted.key", pairs.encrypted.keyPEM);
  writeText(dir / "secp256k1.pem", pairs.secp256k1.certPEM);
  writeText(dir / "secp256k1.key", pairs.secp256k1.keyPEM);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;       // the start of the one line on standard error
    std::string why = "";   // in that line after `line` (OpenSSL's words)
    std::string fifo = "";  // what a FIFO named by the settings delivers
  };
  const Case cases[] = {
      {"a directory",
       {"--state-file", d + "a-directory"},
       "tarnwick: state file " + d + "a-directory: a directory, not a regular file or a FIFO"},
      {"a read error",
       {"--state-file", "/proc/self/mem"},
       "tarnwick: state file /proc/self/mem: cannot read: Input/output error"},
      {"a device that never ends",
       {"--state-file", "/dev/zero"},
       "tarnwick: state file /dev/zero: a character device, not a regular file or a FIFO"},
      {"a sparse file past the bound",
       {"--state-file", d + "sparse.json", "--max-state-bytes", "1000"},
       "tarnwick: state file " + d + "sparse.json: 67108864 bytes, more than " +
           std::to_string(kSnapshotLimit) + kLimitText},
      {"a sparse file within the bound, refused by its first byte before it is read",
       {"--state-file", d + "sparse.json"},
       "tarnwick: state file " + d +
           "sparse.json: not a snapshot: it begins with the byte 0x00, "
           "not {"},
      {"a FIFO whose first bytes are no snapshot",
       {"--state-file", d + "fifo.json"},
       "tarnwick: state file " + d +
           "fifo.json: not a snapshot: it begins with the byte 0x5B, "
           "not {",
       "",
       "[" + std::string(1 << 20, ' ')},
      {"a FIFO that delivers too much",
       {"--state-file", d + "fifo.json", "--max-state-bytes", "1000"},
       "tarnwick: state file " + d + "fifo.json: more than " + std::to_string(kSnapshotLimit) +
           kLimitText,
       "",
       "{" + std::string(kSnapshotLimit, ' ') + "}"},
      {"an RSA-1024 pair",
       {"--tls-cert", d + "rsa1024.pem", "--tls-key", d + "rsa1024.key"},
       "tarnwick: TLS certificate: " + d + "rsa1024.pem and " + d + "rsa1024.key: ",
       "key too small"},
      {"a key of another certificate",
       {"--tls-cert", d + "p256.pem", "--tls-key", d + "other.key"},
       "tarnwick: TLS certificate: the key in " + d + "other.key does not belong to the first " +
           "certificate in " + d + "p256.pem"},
      {"an encrypted key",
       {"--tls-cert", d + "encrypted.pem", "--tls-key", d + "encrypted.key"},
       "tarnwick: TLS certificate: " + d +
           "encrypted.key holds an encrypted private key: give it unencrypted (no pass phrase "
           "is asked for)"},
      {"a key no handshake can use",
       {"--tls-cert", d + "secp256k1.pem", "--tls-key", d + "secp256k1.key"},
       "tarnwick: TLS certificate: " + d + "secp256k1.pem and " + d + "secp256k1.key: ",
       "no handshake completes"},
      {"a certificate file that is a directory",
       {"--tls-cert", d + "a-directory", "--tls-key", d + "other.key"},
       "tarnwick: TLS certificate: " + d +
           "a-directory: a directory, not a regular file or a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort https, http;
    writeText(ready, R"({"http":"127.0.0.1:1","https":"127.0.0.1:2"})"
                     "\n");
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    o.waitReady = false;
    o.args = {"--https-addr", https.address(), "--http-addr",
              http.address(), "--ready-file",  ready};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    std::optional<FifoFeeder> feeder;
    if (!c.fifo.empty()) feeder.emplace(d + "fifo.json", c.fifo);
    Server server(o);
    EXPECT_EQ(server.waitExit(20), 2) << server.log();
    const std::string log = server.log();
    // One line, and nothing before it: no start line.
    EXPECT_TRUE(!log.empty() && log.find('\n') == log.size() - 1) << log;
    EXPECT_EQ(log.substr(0, c.line.size()), c.line) << log;
    if (c.why.empty()) {
      EXPECT_EQ(log, c.line + "\n");
    } else {
      EXPECT_NE(log.find(c.why, c.line.size()), std::string::npos) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
}

// The kinds and sizes that are taken: a snapshot piped in through a FIFO, and a file holding
// a store filled to its bound with an upload, whose base64 is a third larger than the bound.
TEST(Startup, ASnapshotFromAFifoOrOfAFullStoreLoads) {
  TempDir dir;
  const std::string d = (dir / "").string();
  ASSERT_EQ(::mkfifo((d + "fifo.json").c_str(), 0600), 0);
  // 999,000 bytes of upload under a bound of 1,000,000: 1,332,000 bytes of base64.
  const std::string full = R"({"txnCounter":7,"uploads":[{"name":"big","base64":")" +
                           std::string(999000 / 3 * 4, 'A') + R"("}]})";
  writeText(dir / "full.json", full);
  struct Case {
    const char* name;
    std::string file;
    std::string fifo;     // what the FIFO delivers
    std::string nextTxn;  // the id the next transaction gets
  };
  const Case cases[] = {
      {"a FIFO", d + "fifo.json", R"({"txnCounter":41})", "txn-42"},
      {"a full store", d + "full.json", "", "txn-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One of its own for each: a server that was killed leaves its file behind.
    const std::string ready = d + c.name + ".ready";
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    o.waitReady = false;
    o.args = {"--https-addr", "127.0.0.1:0",  "--http-addr", "127.0.0.1:0",  "--max-state-bytes",
              "1000000",      "--ready-file", ready,         "--state-file", c.file};
    std::optional<FifoFeeder> feeder;
    if (!c.fifo.empty()) feeder.emplace(c.file, c.fifo);
    Server server(o);
    const std::string text = waitReady(server, ready);
    ASSERT_FALSE(text.empty()) << server.log();
    Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + portIn(text, "http") + "/mgmt/tm/transaction";
    r.withToken = true;
    r.sendBody = true;
    Response created = perform(r);
    EXPECT_EQ(created.status, 200) << created.error << server.log();
    EXPECT_NE(created.body.find("\"" + c.nextTxn + "\""), std::string::npos) << created.body;
  }
}

}  // namespace
}  // namespace e2e
