// The public API as a user's test sees it: only include/tarnwick/tarnwick.h, libcurl as the
// client (OpenSSL only to make the test's own certificates), and the server in this process.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/status.h"
#include "tarnwick/tarnwick.h"
#include "test_pki.h"

namespace {

// Before any thread exists: curl's global set-up is not safe to race with.
const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Reply {
  CURLcode code = CURLE_OK;
  e2e::Status status;  // prints with curl's error when no reply came
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `cert` (PEM) makes an HTTPS request trust it alone, as a user's client that
// is given certPEM() does, checking the peer and the host name of the URL as given.
// `tokenHeader` is the header line's name for the token.
Reply call(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& token = "", const std::string& cert = "",
           const std::string& tokenHeader = "X-Tarn-Auth-Token: ") {
  Reply r;
  EXPECT_TRUE(curlReady);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  if (!token.empty()) headers = curl_slist_append(headers, (tokenHeader + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (!cert.empty()) {
    curl_blob blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl);
  if (r.code != CURLE_OK) r.status.error = *detail ? detail : curl_easy_strerror(r.code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status.code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

std::string uploadURL(const std::string& base, const std::string& name) {
  return base + "/mgmt/shared/file-transfer/uploads/" + name;
}

int threadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The thread count once it is at most `want`, or after 5 s what it is then: a joined thread
// can stay listed for a moment after its join returned. Fewer than before is no fault: a
// thread libcurl left to finish name resolution may end meanwhile.
int threadCountSettlingAt(int want) {
  int n = threadCount();
  for (int i = 0; i < 500 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadCount();
  }
  return n;
}

// Whether a connection to the loopback port is refused, as it is once nothing listens there
// (rather than taken and then dropped).
bool refuses(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// A listening socket of the test's own on 127.0.0.1, holding a port against a server.
class HeldPort {
 public:
  // On a port the kernel picks.
  HeldPort() { EXPECT_TRUE(hold(0)); }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // Listens on `port` again (0: a fresh one); false when it cannot.
  bool hold(int port) {
    release();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // A server that listened here a moment ago leaves connections in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      release();
      return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
  }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The test's own certificate authority and its leaves, valid from an hour ago for a day: the
// client checks them against the clock.
using test_pki::Made;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Long enough that the journal's redaction of it cannot hit other text.
constexpr const char* kToken = "api-test-token-0123456789";

tarnwick::Options withToken(const std::string& token) {
  tarnwick::Options o;
  o.token = token;
  o.user = "admin";
  o.password = "secret";
  return o;
}

TEST(Api, TwoServersInOneProcessKeepSeparateState) {
  tarnwick::Server a(withToken("token-a")), b(withToken("token-b"));
  ASSERT_EQ(a.start(), std::nullopt);
  ASSERT_EQ(b.start(), std::nullopt);
  EXPECT_NE(a.httpsPort(), b.httpsPort());
  EXPECT_EQ(a.httpURL(), "http://127.0.0.1:" + std::to_string(a.httpPort()));
  EXPECT_EQ(a.httpsURL(), "https://localhost:" + std::to_string(a.httpsPort()));
  EXPECT_EQ(a.httpsAddressURL(), "https://127.0.0.1:" + std::to_string(a.httpsPort()));
  EXPECT_EQ(a.adminURL(), "");

  EXPECT_EQ(call("POST", uploadURL(a.httpURL(), "a.pem"), "bytes of a", "token-a").status, 200);
  // Each server takes its own token only.
  EXPECT_EQ(call("POST", uploadURL(b.httpURL(), "a.pem"), "x", "token-a").status, 401);
  EXPECT_EQ(
      call("POST", uploadURL(b.httpsURL(), "b.pem"), "bytes of b", "token-b", b.certPEM()).status,
      200);

  EXPECT_EQ(a.upload("a.pem"), "bytes of a");
  EXPECT_EQ(a.upload("b.pem"), std::nullopt);
  EXPECT_EQ(b.upload("b.pem"), "bytes of b");
  EXPECT_EQ(a.stateAt("/uploads/0/name"), "\"a.pem\"");
  EXPECT_EQ(a.stateAt("/uploads/1"), std::nullopt);
  EXPECT_NE(a.certPEM(), b.certPEM());

  // The journal holds each server's own requests, with the token redacted.
  std::string journalA = a.requests();
  EXPECT_NE(journalA.find("\"enabled\":true"), std::string::npos) << journalA;
  EXPECT_NE(journalA.find("/uploads/a.pem"), std::string::npos) << journalA;
  EXPECT_EQ(journalA.find("token-a"), std::string::npos) << journalA;
  EXPECT_EQ(journalA.find("/uploads/b.pem"), std::string::npos) << journalA;
  EXPECT_NE(b.requests().find("/uploads/b.pem"), std::string::npos);

  ASSERT_EQ(a.addFault(R"({"action":"close"})"), std::nullopt);
  a.reset();
  EXPECT_EQ(a.faults(), "{\"faults\":[]}\n");  // as after a restart: no rule left
  EXPECT_EQ(a.upload("a.pem"), std::nullopt);
  EXPECT_EQ(a.stateAt("/uploads"), "[]");
  EXPECT_EQ(a.requests(), "{\"enabled\":true,\"requests\":[]}\n");
  EXPECT_EQ(b.upload("b.pem"), "bytes of b");
}

TEST(Api, StartAndStopRepeatedKeepTheStore) {
  tarnwick::Server server(withToken(kToken));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.httpURL(), "");
  // Counted after the first start and stop: a sanitizer's runtime starts a thread of its own
  // at the first thread the process makes.
  int before = 0;
  std::string firstCert;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(server.start(), std::nullopt) << "start " << i;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.start(), std::nullopt);  // a second start while running changes nothing
    std::string url = server.httpURL();
    EXPECT_EQ(call("POST", uploadURL(url, "log"), std::to_string(i), kToken).status, 200);
    EXPECT_EQ(call("GET", server.httpsURL() + "/healthz", "", "", server.certPEM()).body, "ok");
    if (i == 0) firstCert = server.certPEM();
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.httpURL(), "");
    EXPECT_EQ(server.httpsPort(), 0);
    EXPECT_NE(call("GET", url + "/healthz").code, CURLE_OK) << "still listening after stop";
    if (i == 0) before = threadCount();
  }
  EXPECT_EQ(server.upload("log"), "012345678910111213141516171819");
  EXPECT_NE(server.certPEM(), firstCert);  // a fresh certificate at every start
  EXPECT_LE(threadCountSettlingAt(before), before);
  server.stop();  // stopped already: nothing to do
}

// A server that goes out of scope while running stops as stop() does: the request it holds is
// answered, then both listeners are closed and every thread it started is joined.
TEST(Api, DestructorStopsARunningServer) {
  // Counted after a first server: a sanitizer's runtime starts a thread of its own at the
  // first thread the process makes.
  const int initial = threadCount();
  {
    tarnwick::Server first;
    ASSERT_EQ(first.start(), std::nullopt);
  }
  const int before = threadCountSettlingAt(initial + 1);
  int httpsPort = 0, httpPort = 0;
  Reply held;
  std::thread client;
  {
    tarnwick::Server server(withToken(kToken));
    ASSERT_EQ(server.start(), std::nullopt);
    httpsPort = server.httpsPort();
    httpPort = server.httpPort();
    EXPECT_EQ(call("GET", server.httpURL() + "/healthz").body, "ok");
    EXPECT_EQ(call("GET", server.httpsURL() + "/healthz").body, "ok");
    EXPECT_GT(threadCount(), before);
    ASSERT_EQ(server.addFault(R"({"path":"/mgmt/shared/file-transfer","action":"delay",)"
                              R"("delayMs":300,"times":1})"),
              std::nullopt);
    client = std::thread(
        [&, url = uploadURL(server.httpsURL(), "held")] { held = call("POST", url, "x", kToken); });
    // Leave the scope once the rule holds the request back.
    bool holding = false;
    for (int i = 0; i < 1000 && !holding; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holding = server.faults().find("\"hits\":1") != std::string::npos;
    }
    EXPECT_TRUE(holding) << server.faults();
  }
  client.join();
  EXPECT_EQ(held.code, CURLE_OK);
  EXPECT_EQ(held.status, 200);
  EXPECT_TRUE(refuses(httpPort)) << "HTTP port " << httpPort;
  EXPECT_TRUE(refuses(httpsPort)) << "HTTPS port " << httpsPort;
  EXPECT_LE(threadCountSettlingAt(before), before);
}

TEST(Api, FailedStartAnswersAnErrorAndLeavesNoThread) {
  tarnwick::Server holder;
  ASSERT_EQ(holder.start(), std::nullopt);
  const std::string taken = "127.0.0.1:" + std::to_string(holder.httpsPort());
  struct Case {
    const char* name;
    void (*bad)(tarnwick::Options&, const std::string& taken);
    const char* where;
    std::string says;  // a part of the error's text
  };
  using O = tarnwick::Options;
  using S = const std::string;
  const std::string hostRule =
      ": the host must be an IPv4 address, an IPv6 address in brackets or localhost (no name is "
      "looked up)";
  const Case cases[] = {
      {"address without port", [](O& o, S&) { o.httpsAddress = "127.0.0.1"; }, "options",
       "invalid HTTPS address \"127.0.0.1\": missing port"},
      {"port out of range", [](O& o, S&) { o.httpAddress = "127.0.0.1:70000"; }, "options",
       "port must be a number from 0 to 65535"},
      {"empty address", [](O& o, S&) { o.httpAddress = ""; }, "options", "invalid HTTP address"},
      // Host names are refused, not looked up: start() never waits on a resolver, and a name
      // the hosts file knows is refused as well as one it does not.
      {"host name", [](O& o, S&) { o.adminAddress = "admin:0"; }, "options",
       "invalid admin address \"admin:0\"" + hostRule},
      {"host name the hosts file knows", [](O& o, S&) { o.httpsAddress = "ip6-localhost:0"; },
       "options", "invalid HTTPS address \"ip6-localhost:0\"" + hostRule},
      {"IPv4 shorthand", [](O& o, S&) { o.httpAddress = "127.1:0"; }, "options",
       "invalid HTTP address \"127.1:0\"" + hostRule},
      {"IPv4 in brackets", [](O& o, S&) { o.httpAddress = "[127.0.0.1]:0"; }, "options",
       "the host must be an IPv6 address inside the brackets"},
      {"HTTP port taken", [](O& o, S& t) { o.httpAddress = t; }, "HTTP listen",
       "address already in use"},
      {"HTTPS port taken", [](O& o, S& t) { o.httpsAddress = t; }, "HTTPS listen",
       "address already in use"},
      {"admin port taken", [](O& o, S& t) { o.adminAddress = t; }, "admin listen",
       "address already in use"},
      {"key text without certificate", [](O& o, S&) { o.tlsKeyPEM = "key"; }, "options",
       "tlsKeyPEM needs tlsCertPEM: a key without its certificate"},
      {"certificate file without key", [](O& o, S&) { o.tlsCertFile = "/nonexistent/c.pem"; },
       "options", "tlsCertFile needs tlsKeyFile: a certificate without its key"},
      {"both forms",
       [](O& o, S&) {
         o.tlsCertPEM = o.tlsKeyPEM = "pem";
         o.tlsCertFile = o.tlsKeyFile = "/nonexistent/c.pem";
       },
       "options", "as PEM text (tlsCertPEM, tlsKeyPEM) or as files (tlsCertFile, tlsKeyFile)"},
      {"text that is no certificate", [](O& o, S&) { o.tlsCertPEM = o.tlsKeyPEM = "text"; },
       "certificate", "tlsCertPEM holds no PEM certificate"},
      {"certificate file missing",
       [](O& o, S&) { o.tlsCertFile = o.tlsKeyFile = "/nonexistent/c.pem"; }, "certificate",
       "/nonexistent/c.pem: cannot read: No such file or directory"},
      {"snapshot not an object", [](O& o, S&) { o.snapshot = "[1]"; }, "state", ""},
      {"snapshot of an unknown member", [](O& o, S&) { o.snapshot = R"({"nope":1})"; }, "state",
       "nope"},
      {"snapshot past the state bound",
       [](O& o, S&) {
         o.maxStateBytes = 4;
         o.snapshot = R"({"uploads":[{"name":"u","base64":"MTIzNDU2Nzg="}]})";
       },
       "state", ""},
  };
  const int before = threadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick::Options options;
    c.bad(options, taken);
    tarnwick::Server server(options);
    const std::string fresh = server.state();
    std::optional<tarnwick::Error> error = server.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, c.where) << *error;
    EXPECT_FALSE(error->text.empty());
    EXPECT_NE(error->text.find(c.says), std::string::npos) << *error;
    EXPECT_EQ(server.state(), fresh);
    EXPECT_EQ(server.certPEM(), "");
    EXPECT_EQ(error->message(), error->where + ": " + error->text);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.httpURL(), "");
    EXPECT_LE(threadCountSettlingAt(before), before);
    // The store works without a listener, and the object can be asked again.
    EXPECT_EQ(server.stateAt("/txnCounter"), "0");
    EXPECT_EQ(server.start()->where, c.where);
    EXPECT_LE(threadCountSettlingAt(before), before);
  }
  // The holder was not disturbed.
  EXPECT_EQ(call("GET", holder.httpsURL() + "/healthz").body, "ok");
}

// Whichever listener fails to open, start() leaves the server as before the call: stopped,
// with the certificate of the last start, no port, no URL, the store as it was (the snapshot
// taken out again when this start put it in) and the fault rules kept. The port is held by
// the test, first on a server never started, then on one that ran and stopped.
TEST(Api, AFailedStartLeavesTheServerAsItWas) {
  struct Case {
    const char* listener;
    std::string tarnwick::Options::*address;
    const char* where;
  };
  const Case cases[] = {
      {"HTTP", &tarnwick::Options::httpAddress, "HTTP listen"},
      {"HTTPS", &tarnwick::Options::httpsAddress, "HTTPS listen"},
      {"admin", &tarnwick::Options::adminAddress, "admin listen"},
  };
  auto expectAsBefore = [](const tarnwick::Server& server, const std::string& state,
                           const std::string& cert) {
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.certPEM(), cert);
    EXPECT_EQ(server.httpsPort(), 0);
    EXPECT_EQ(server.httpPort(), 0);
    EXPECT_EQ(server.httpsURL(), "");
    EXPECT_EQ(server.httpsAddressURL(), "");
    EXPECT_EQ(server.httpURL(), "");
    EXPECT_EQ(server.adminURL(), "");
    EXPECT_EQ(server.state(), state);
    EXPECT_NE(server.faults().find("\"id\":1"), std::string::npos) << server.faults();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener);
    HeldPort held;
    tarnwick::Options options = withToken(kToken);
    options.adminAddress = "127.0.0.1:0";  // so that all three listeners are asked for
    options.*c.address = held.address();
    options.snapshot = R"({"uploads":[{"name":"from-snapshot","base64":"c25hcA=="}]})";
    tarnwick::Server server(options);
    ASSERT_EQ(server.addFault(R"({"path":"/nowhere","action":"close"})"), std::nullopt);
    const std::string fresh = server.state();

    std::optional<tarnwick::Error> error = server.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, c.where) << *error;
    expectAsBefore(server, fresh, "");

    // Once the port is free the start goes through, and the snapshot goes in.
    held.release();
    ASSERT_EQ(server.start(), std::nullopt) << "port " << held.port();
    EXPECT_EQ(server.upload("from-snapshot"), "snap");
    ASSERT_EQ(call("POST", uploadURL(server.httpURL(), "later"), "x", kToken).status, 200);
    const std::string cert = server.certPEM();
    ASSERT_NE(cert, "");
    const std::string ran = server.state();
    server.stop();

    ASSERT_TRUE(held.hold(held.port())) << "port " << held.port() << ": " << std::strerror(errno);
    error = server.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, c.where) << *error;
    expectAsBefore(server, ran, cert);
  }
}

// The URL httpsURL() gives is the one a client that trusts only certPEM(), and checks the peer
// and the host name, reaches: localhost, which the certificate names, wherever localhost
// reaches the listener; elsewhere the address, which httpsAddressURL() always gives.
TEST(Api, HttpsURLIsReachedAsGivenByAClientThatTrustsOnlyCertPEM) {
  struct Case {
    const char* address;
    const char* urlHost;      // in httpsURL()
    const char* addressHost;  // in httpsAddressURL()
  };
  const Case cases[] = {
      {"127.0.0.1:0", "localhost", "127.0.0.1"}, {"localhost:0", "localhost", "127.0.0.1"},
      {"LocalHost:0", "localhost", "127.0.0.1"}, {"[::1]:0", "localhost", "[::1]"},
      {"127.0.0.2:0", "127.0.0.2", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    tarnwick::Options options;
    options.httpsAddress = c.address;
    tarnwick::Server server(options);
    std::optional<tarnwick::Error> error = server.start();
    if (error && c.address[0] == '[' && error->where == "HTTPS listen") {
      std::printf("no IPv6 loopback here (%s): case %s skipped\n", error->message().c_str(),
                  c.address);
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    const std::string port = std::to_string(server.httpsPort());
    EXPECT_EQ(server.httpsURL(), std::string("https://") + c.urlHost + ":" + port);
    EXPECT_EQ(server.httpsAddressURL(), std::string("https://") + c.addressHost + ":" + port);
    if (std::string_view(c.urlHost) != "localhost") {
      EXPECT_EQ(call("GET", server.httpsURL() + "/healthz").body, "ok");
      continue;
    }
    Reply verified = call("GET", server.httpsURL() + "/healthz", "", "", server.certPEM());
    EXPECT_EQ(verified.code, CURLE_OK) << verified.status;
    EXPECT_EQ(verified.body, "ok");
    // The address is no name the certificate holds: the same client refuses it.
    EXPECT_EQ(call("GET", server.httpsAddressURL() + "/healthz", "", "", server.certPEM()).code,
              CURLE_PEER_FAILED_VERIFICATION);
  }
}

// A chain and key of the test's own, given as PEM text or as files, are what HTTPS presents,
// and a client that trusts only the chain's root reaches httpsURL(). Files are read again at
// every start, so a test can swap the certificate between two starts.
TEST(Api, PresentsTheCertificateAndKeyItIsGiven) {
  const Made root = test_pki::makeCert({.cn = "test root", .ca = true});
  const Made mid = test_pki::makeCert({.cn = "test intermediate", .issuer = &root, .ca = true});
  const Made leaf = test_pki::makeCert({.cn = "localhost", .san = "DNS:localhost", .issuer = &mid});
  const Made next = test_pki::makeCert({.cn = "localhost", .san = "DNS:localhost", .issuer = &mid});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarnwick-api-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  writeFile(dir / "chain.pem", leaf.certPEM + mid.certPEM);
  writeFile(dir / "leaf.key", leaf.keyPEM);
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "files" : "PEM text");
    tarnwick::Options options;
    if (files) {
      options.tlsCertFile = (dir / "chain.pem").string();
      options.tlsKeyFile = (dir / "leaf.key").string();
    } else {
      options.tlsCertPEM = leaf.certPEM + mid.certPEM;
      options.tlsKeyPEM = leaf.keyPEM;
    }
    tarnwick::Server server(options);
    ASSERT_EQ(server.start(), std::nullopt);
    EXPECT_EQ(server.certPEM(), leaf.certPEM + mid.certPEM);
    Reply r = call("GET", server.httpsURL() + "/healthz", "", "", root.certPEM);
    EXPECT_EQ(r.code, CURLE_OK) << r.status;
    EXPECT_EQ(r.body, "ok");
    if (!files) continue;
    server.stop();
    writeFile(dir / "chain.pem", next.certPEM + mid.certPEM);
    writeFile(dir / "leaf.key", next.keyPEM);
    ASSERT_EQ(server.start(), std::nullopt);
    EXPECT_EQ(server.certPEM(), next.certPEM + mid.certPEM);
    r = call("GET", server.httpsURL() + "/healthz", "", "", next.certPEM + mid.certPEM);
    EXPECT_EQ(r.code, CURLE_OK) << r.status;
    // A key that is not the leaf's: the start fails, and the last certificate stays.
    server.stop();
    writeFile(dir / "leaf.key", leaf.keyPEM);
    std::optional<tarnwick::Error> error = server.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, "certificate");
    EXPECT_NE(error->text.find("does not belong to the first certificate"), std::string::npos)
        << *error;
    EXPECT_EQ(server.certPEM(), next.certPEM + mid.certPEM);
  }
  std::filesystem::remove_all(dir);
}

// One server's snapshot() starts another with the same store; later starts keep the store.
TEST(Api, AServerStartsFromTheSnapshotOfAnother) {
  tarnwick::Server a(withToken(kToken));
  ASSERT_EQ(a.start(), std::nullopt);
  ASSERT_EQ(call("POST", uploadURL(a.httpURL(), "a.pem"), a.certPEM(), kToken).status, 200);
  ASSERT_EQ(
      call("POST", uploadURL(a.httpURL(), "bin"), std::string("\0\xff\x01", 3), kToken).status,
      200);
  ASSERT_EQ(call("POST", a.httpURL() + "/mgmt/tm/transaction", "{}", kToken).status, 200);

  tarnwick::Options options = withToken(kToken);
  options.snapshot = a.snapshot();
  tarnwick::Server b(options);
  EXPECT_EQ(b.stateAt("/uploads"), "[]");  // loaded by start(), not before
  ASSERT_EQ(b.start(), std::nullopt);
  EXPECT_EQ(b.state(), a.state());
  EXPECT_EQ(b.snapshot(), a.snapshot());
  EXPECT_EQ(b.upload("bin"), std::string("\0\xff\x01", 3));
  EXPECT_EQ(b.stateAt("/txnCounter"), "1");

  ASSERT_EQ(call("POST", uploadURL(b.httpURL(), "b-only"), "b", kToken).status, 200);
  b.stop();
  ASSERT_EQ(b.start(), std::nullopt);
  EXPECT_EQ(b.upload("b-only"), "b");  // not loaded again over what the run did
  b.reset();
  EXPECT_EQ(b.stateAt("/uploads"), "[]");
}

// Each request the appliance listeners end makes one line in the caller's sink, one call at
// a time however many requests end at once.
TEST(Api, AccessLogLinesGoToTheCallersSink) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  tarnwick::Options options = withToken(kToken);
  options.accessLog = [&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for an overlap to show
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    inside.fetch_sub(1);
    cv.notify_all();
  };
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  Reply https = call("GET", server.httpsURL() + "/healthz", "", "", server.certPEM());
  ASSERT_EQ(https.code, CURLE_OK) << https.status;
  EXPECT_EQ(call("GET", server.httpURL() + "/nowhere?t=" + kToken).status, 404);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] { call("GET", server.httpURL() + "/healthz"); });
  }
  for (auto& t : clients) t.join();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= 10; }))
        << lines.size() << " lines";
  }
  server.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 10u);  // one per request, and none for the stop
  EXPECT_FALSE(overlapped);
  EXPECT_NE(lines[0].find("listener=https proto=HTTP/2 method=GET target=/healthz status=200"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].rfind("access time=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[1].find("listener=http proto=HTTP/1.1 method=GET "
                          "target=/nowhere?t=(redacted) status=404"),
            std::string::npos)
      << lines[1];
}

// requests(after) answers what came after the last entry a reader saw, as the admin route's
// ?after=ID does, with the lowest id still kept.
TEST(Api, TheJournalIsReadOnFromTheLastIdSeen) {
  tarnwick::Options options = withToken(kToken);
  options.journalSize = 3;
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  auto get = [&](int n) {
    EXPECT_EQ(call("GET", server.httpURL() + "/healthz?n=" + std::to_string(n)).status, 200);
  };
  auto ids = [](const std::string& journal) {
    std::string out;
    for (std::size_t at = journal.find("\"id\":"); at != std::string::npos;
         at = journal.find("\"id\":", at + 1)) {
      out += journal.substr(at + 5, journal.find_first_not_of("0123456789", at + 5) - at - 5) + " ";
    }
    return out;
  };
  get(1);
  get(2);
  EXPECT_EQ(ids(server.requests()), "1 2 ");
  EXPECT_EQ(server.requests().find("firstId"), std::string::npos);
  EXPECT_EQ(ids(server.requests(1)), "2 ");
  EXPECT_NE(server.requests(1).find("/healthz?n=2"), std::string::npos);
  EXPECT_EQ(server.requests(2), "{\"enabled\":true,\"firstId\":1,\"requests\":[]}\n");
  get(3);
  get(4);  // the journal keeps three: entry 1 goes
  EXPECT_EQ(ids(server.requests(0)), "2 3 4 ");
  EXPECT_NE(server.requests(0).find("\"firstId\":2"), std::string::npos);
  server.reset();
  EXPECT_EQ(server.requests(4), "{\"enabled\":true,\"firstId\":5,\"requests\":[]}\n");
  get(5);
  EXPECT_EQ(ids(server.requests(4)), "5 ");

  options.journalSize = 0;
  tarnwick::Server without(options);
  EXPECT_EQ(without.requests(0), "{\"enabled\":false,\"firstId\":1,\"requests\":[]}\n");
}

TEST(Api, FaultRulesTakeRequestsAsTheAdminRouteDoes) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  std::string stored;
  ASSERT_EQ(server.addFault(R"({"method":"POST","path":"/mgmt/shared/file-transfer",)"
                            R"("action":"reply","status":503,"text":"busy","times":1})",
                            &stored),
            std::nullopt);
  EXPECT_NE(stored.find("\"id\":1"), std::string::npos) << stored;

  Reply faulted = call("POST", uploadURL(server.httpsURL(), "f"), "x", kToken);
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, "busy\n");
  EXPECT_EQ(server.upload("f"), std::nullopt);  // the handler never ran
  EXPECT_NE(server.faults().find("\"hits\":1"), std::string::npos) << server.faults();
  EXPECT_EQ(call("POST", uploadURL(server.httpURL(), "f"), "x", kToken).status, 200);
  EXPECT_EQ(server.upload("f"), "x");

  struct Bad {
    const char* rule;
    const char* where;
  };
  for (const Bad& bad :
       {Bad{"{", "bad body"}, Bad{"[1]", "bad body"}, Bad{R"({"action":"explode"})", "bad fault"},
        Bad{R"({"action":"reply","status":99})", "bad fault"}}) {
    SCOPED_TRACE(bad.rule);
    std::string untouched = "untouched";
    std::optional<tarnwick::Error> error = server.addFault(bad.rule, &untouched);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, bad.where);
    EXPECT_EQ(untouched, "untouched");
  }
  EXPECT_EQ(server.clearFaults(), 1u);  // the spent rule is gone; the bad ones never came in
  EXPECT_EQ(server.faults(), "{\"faults\":[]}\n");
}

TEST(Api, StateAtFollowsJsonPointers) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_EQ(call("POST", uploadURL(server.httpURL(), "a~b%2Fc"), "12345", kToken).status, 200);
  struct Case {
    const char* pointer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/uploads/0/name", "\"a~b/c\""},
      {"/uploads/0/size", "5"},
      {"/certs", "{}"},
      {"/txnCounter", "0"},
      {"/uploads/00", std::nullopt},
      {"/uploads/-1", std::nullopt},
      {"/nothing", std::nullopt},
      {"uploads", std::nullopt},
      {"/uploads/0/name/x", std::nullopt},
      {"/certs/~2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server.stateAt(c.pointer), c.want) << c.pointer;
  }
  EXPECT_EQ(server.stateAt("").value_or("") + "\n", server.state());
}

// The calls answer what the admin listener's routes answer, byte for byte.
TEST(Api, AdminListenerAnswersTheSameTexts) {
  tarnwick::Options options = withToken(kToken);
  options.adminAddress = "127.0.0.1:0";
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_NE(server.adminURL(), "");
  ASSERT_EQ(call("POST", uploadURL(server.httpsURL(), "a.pem"), server.certPEM(), kToken).status,
            200);
  ASSERT_EQ(server.addFault(R"({"path":"/nowhere","action":"close","times":2})"), std::nullopt);
  ASSERT_EQ(call("DELETE", server.httpURL() + "/mgmt/tm/sys/crypto/cert/none", "", kToken).status,
            200);
  struct Case {
    const char* route;
    std::string text;
  };
  const Case cases[] = {
      {"/admin/state", server.state()},
      {"/admin/state?uploads=bytes", server.snapshot()},
      {"/admin/requests", server.requests()},
      {"/admin/requests?after=0", server.requests(0)},
      {"/admin/faults", server.faults()},
      {"/admin/notes", server.notes()},
      {"/admin/cert", server.certPEM()},
      {"/admin/uploads/a.pem", server.upload("a.pem").value_or("")},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", server.adminURL() + c.route, "", kToken);
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(r.body, c.text) << c.route;
  }
  EXPECT_NE(server.state().find("\"kind\":\"certificate\""), std::string::npos);
}

// The note a transaction earns when it is still open at stop() lands on the journal entry of
// the request that created it, which the library can still read once stopped.
TEST(Api, ATransactionOpenAtStopIsNotedOnTheEntryThatCreatedIt) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_EQ(call("POST", server.httpURL() + "/mgmt/tm/transaction", "", kToken).status, 200);
  ASSERT_EQ(call("POST", server.httpURL() + "/mgmt/tm/transaction", "", kToken).status, 200);
  ASSERT_EQ(call("PATCH", server.httpURL() + "/mgmt/tm/transaction/txn-1",
                 R"({"state":"VALIDATING"})", kToken)
                .status,
            200);
  EXPECT_EQ(server.notes(), "{\"made\":0,\"notes\":[]}\n");
  server.stop();
  const std::string journal = server.requests();
  const std::string note =
      R"("notes":[{"rule":"transaction-left-open","text":"an appliance never applies the )";
  // Entry 2 created txn-2, the one left open; entry 1's txn-1 was committed by entry 3.
  std::size_t second = journal.find(R"("id":2,)");
  std::size_t third = journal.find(R"("id":3,)");
  ASSERT_NE(second, std::string::npos) << journal;
  ASSERT_NE(third, std::string::npos) << journal;
  std::size_t at = journal.find(note);
  EXPECT_GT(at, second) << journal;
  EXPECT_LT(at, third) << journal;
  EXPECT_EQ(journal.find(note, at + 1), std::string::npos) << journal;
  EXPECT_NE(
      server.notes().find(R"("count":1,"firstId":2,"lastId":2,"rule":"transaction-left-open")"),
      std::string::npos)
      << server.notes();
}

TEST(Api, NoJournalWhenItsSizeIsZero) {
  tarnwick::Options options = withToken(kToken);
  options.journalSize = 0;
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  EXPECT_EQ(call("GET", server.httpURL() + "/healthz").status, 200);
  EXPECT_EQ(server.requests(), "{\"enabled\":false,\"requests\":[]}\n");
}

// What the server itself writes to standard error while it starts and stops.
std::string stderrDuring(const tarnwick::Options& options) {
  std::fflush(stderr);
  int saved = dup(2);
  FILE* capture = std::tmpfile();
  dup2(fileno(capture), 2);
  {
    tarnwick::Server server(options);
    EXPECT_EQ(server.start(), std::nullopt);
    server.stop();
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(capture);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, capture)) text.append(buf, n);
  std::fclose(capture);
  return text;
}

TEST(Api, QuietServerWritesNoLogLines) {
  tarnwick::Options options;
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(stderrDuring(options), "");
  options.quiet = false;
  EXPECT_NE(stderrDuring(options).find("tarnwick bound 127.0.0.1:"), std::string::npos);
}

// Every call, from several threads at once, while clients load both listeners and one thread
// stops and starts the server. Run under ThreadSanitizer by the tsan preset.
TEST(Api, EveryCallIsSafeFromManyThreadsUnderLoad) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; !done; ++i) {
        std::string base = (i % 2) ? server.httpsURL() : server.httpURL();
        if (base.empty()) continue;  // between a stop and the next start
        Reply r = call("POST", uploadURL(base, "c" + std::to_string(c)), "x", kToken);
        if (r.status == 200) ++served;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        EXPECT_FALSE(server.state().empty());
        (void)server.stateAt("/uploads/0/size");
        (void)server.upload("c0");
        EXPECT_FALSE(server.requests().empty());
        (void)server.certPEM();
        (void)server.httpsURL();
        (void)server.adminURL();
        (void)server.httpURL();
        (void)server.httpsPort();
        (void)server.httpPort();
        (void)server.running();
        EXPECT_EQ(server.token(), kToken);
        std::string stored;
        EXPECT_EQ(server.addFault(R"({"path":"/nowhere","action":"close"})", &stored),
                  std::nullopt);
        (void)server.faults();
        if (i % 8 == 7) server.clearFaults();
        if (t == 0 && i % 16 == 15) server.reset();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.stop(std::chrono::milliseconds(100));
      EXPECT_EQ(server.start(), std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(call("POST", uploadURL(server.httpURL(), "after"), "ok", kToken).status, 200);
  EXPECT_EQ(server.upload("after"), "ok");
}

// A process that embeds the server may set its own locale. In Turkish the C library's tolower
// leaves "I" as it is and strcasecmp tells "AUTHORIZATION" from "authorization", so a header
// name compared through it would miss; the server compares names as ASCII whatever the locale.
TEST(Api, HeaderNamesMatchWithoutCaseInATurkishLocale) {
  std::string before = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    GTEST_SKIP() << "the locale tr_TR.UTF-8 is not installed (Debian: locales-all)";
  }
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  const std::string url = server.httpURL() + "/mgmt/tm/ltm/profile/client-ssl/web";
  for (const char* header : {"AUTHORIZATION: Bearer ", "X-TARN-AUTH-TOKEN: ", "Authorization: "}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(call("GET", url, "", kToken, "", header).status, 200);
  }
  EXPECT_EQ(server.requests().find(kToken), std::string::npos) << "the token headers are redacted";
  server.stop();
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
