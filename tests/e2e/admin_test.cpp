// The test companion against the real binary: the admin routes, the journal's redaction, the
// reset, the certificate and ready files, and each kind of injected fault as a client sees it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "tls_client.h"

namespace e2e {
namespace {

// A server with the admin listener on a port chosen by the kernel, found through the ready
// file.
class Admin : public ::testing::Test {
 protected:
  // Starts the server with a fresh directory, waits for the ready file and takes the admin port
  // from it. Port 0 lets the kernel choose, so the ready file has to be read before admin() can
  // build a URL.
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for the tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-admin-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    Server::Options o = defaultOptions();
    o.args = {"--admin-addr", "127.0.0.1:0",
              "--ready-file", (dir_ / "ready.json").string(),
              "--cert-out",   (dir_ / "cert.pem").string()};
    server_ = std::make_unique<Server>(o);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string ready;
    // A missing or still empty file counts as not ready. The first non-empty read ends the wait,
    // and only that text is searched for the port.
    while (std::chrono::steady_clock::now() < deadline) {
      ready = readFile((dir_ / "ready.json").string());
      if (!ready.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::smatch m;
    // The pattern itself contains a closing parenthesis followed by a quote, which would end a
    // plain raw string early, hence the "re" delimiter. A failed assertion here makes gtest skip
    // the test body, so no test runs with adminPort_ still 0; TearDown runs all the same.
    ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"re("admin":"127\.0\.0\.1:(\d+)")re")))
        << ready;
    adminPort_ = std::stoi(m[1]);
  }
  // The server is destroyed first, because its ready and certificate files live in the directory
  // removed next.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends one plain HTTP request to the admin listener, with the bearer token unless withToken is
  // false. It needs the port that SetUp found.
  Response admin(const std::string& method, const std::string& path, const std::string& body = "",
                 bool withToken = true) {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
    r.body = body;
    if (withToken) r.headers.push_back(std::string("Authorization: Bearer ") + kToken);
    return perform(r);
  }

  // Static because gtest builds a new fixture object for each test: a per-object counter would
  // restart at 0 and give every test the same directory name.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  int adminPort_ = 0;
};

// No upload named "x" exists, yet the expected answer is 401 and not 404: the token is checked
// before the name is looked up. The closing request with the token shows that its absence caused
// the refusals.
TEST_F(Admin, EveryRouteWantsTheToken) {
  const char* routes[][2] = {{"GET", "/admin/state"},    {"GET", "/admin/uploads/x"},
                             {"GET", "/admin/requests"}, {"POST", "/admin/reset"},
                             {"GET", "/admin/cert"},     {"GET", "/admin/faults"},
                             {"DELETE", "/admin/faults"}};
  for (auto& r : routes) {
    SCOPED_TRACE(std::string(r[0]) + " " + r[1]);
    Response res = admin(r[0], r[1], "", /*withToken=*/false);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "unauthorized\n");
  }
  EXPECT_EQ(admin("GET", "/admin/state").status, 200);
}

TEST_F(Admin, UploadsReadBackByteForByteAfterTwoAppends) {
  // The explicit lengths matter for binary data: 27 marker characters, a newline and three raw
  // bytes make 31. In the next string, a constructor without the length would stop at the NUL and
  // keep 4 of the 10 bytes.
  std::string first("-----BEGIN CERTIFICATE-----\n\x01\x02\xff", 31);
  std::string second("tail\0bytes", 10);
  // The two appends spell the name differently, "d%2Fx.pem" and "d/x.pem", and use different
  // protocols. They must still reach the same upload, so the escaped slash has to be decoded
  // before the name is used.
  ASSERT_EQ(
      call(*server_, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/d%2Fx.pem", first)
          .status,
      200);
  ASSERT_EQ(
      call(*server_, Proto::Http2Tls, "POST", "/mgmt/shared/file-transfer/uploads/d/x.pem", second)
          .status,
      200);
  Response r = admin("GET", "/admin/uploads/d/x.pem");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, first + second);
  EXPECT_EQ(admin("GET", "/admin/uploads/nope").status, 404);
  std::string state = admin("GET", "/admin/state").body;
  EXPECT_NE(state.find("\"name\":\"d/x.pem\""), std::string::npos) << state;
  // 31 + 10 = 41 bytes, the sum of both appends under the one name.
  EXPECT_NE(state.find("\"size\":41"), std::string::npos) << state;
}

// "name" is JSON text, which cannot carry every byte; "namePath" is each name's exact bytes in
// the form the bytes route takes, and the state with it still loads back as it is.
TEST_F(Admin, EachUploadsNamePathReadsItsBytesBack) {
  struct Case {
    const char* sent;  // the upload path after the prefix, as sent
    const char* namePath;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"%E2%80%AEexe.txt%E2%80%8B%01", "%E2%80%AEexe.txt%E2%80%8B%01"},
      {"d%2F..%2Fx%20y", "d%2F..%2Fx%20y"},
      {"%2E%2E", "%2E%2E"},
      {"100%25%3F", "100%25%3F"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call(*server_, Proto::Http11, "POST",
                   std::string("/mgmt/shared/file-transfer/uploads/") + c.sent, c.sent)
                  .status,
              200)
        << c.sent;
  }
  const std::string snapshot = admin("GET", "/admin/state?uploads=bytes").body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_NE(snapshot.find(std::string("\"namePath\":\"") + c.namePath + "\""), std::string::npos)
        << snapshot;
    Response r = admin("GET", std::string("/admin/uploads/") + c.namePath);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.sent);
  }
  Response put = admin("PUT", "/admin/state", snapshot);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(admin("GET", "/admin/state?uploads=bytes").body, snapshot);

  // Bytes that are not UTF-8 are U+FFFD in "name", and only "namePath" finds the upload.
  ASSERT_EQ(
      call(*server_, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/bad%FF%FEname", "x")
          .status,
      200);
  const std::string state = admin("GET", "/admin/state").body;
  // The snapshot's "nameBase64" carries the bytes as well, for a load.
  EXPECT_NE(state.find(R"("name":"bad\ufffd\ufffdname","nameBase64":"YmFk//5uYW1l",)"
                       R"("namePath":"bad%FF%FEname")"),
            std::string::npos)
      << state;
  EXPECT_EQ(admin("GET", "/admin/uploads/bad%FF%FEname").body, "x");
  EXPECT_EQ(admin("GET", "/admin/uploads/bad%EF%BF%BD%EF%BF%BDname").status, 404);
}

TEST_F(Admin, StateShowsObjectsAndSummarisesPemUploads) {
  // The server's own certificate serves as the upload, which is why the summary below is expected
  // to carry the subject and DNS names of "tarnwick".
  std::string pem = readFile((dir_ / "cert.pem").string());
  ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  call(*server_, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/server.crt", pem);
  call(*server_, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c1","x":[1]})");
  call(*server_, Proto::Http11, "POST", "/mgmt/tm/transaction");
  std::string state = admin("GET", "/admin/state").body;
  // The strings are matched as exact text, so they depend on compact JSON and on the order of the
  // keys. The unfamiliar field "x" has to come back with the stored object.
  for (const char* want : {R"("certs":{"c1":{"name":"c1","x":[1]}})", R"("transactions":["txn-1"])",
                           R"("txnCounter":1)", R"("dnsNames":["tarnwick","localhost"])",
                           R"("subject":"CN=tarnwick")", R"("kind":"certificate")"}) {
    EXPECT_NE(state.find(want), std::string::npos) << want << "\n" << state;
  }
}

TEST_F(Admin, TheCertificateFileMatchesWhatTheListenerPresents) {
  std::string file = readFile((dir_ / "cert.pem").string());
  Response r = admin("GET", "/admin/cert");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file);
  // The file and both handshakes must give the same PEM text, so the certificate may not differ
  // between TLS 1.3 and TLS 1.2.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TlsOutcome tls = probeTls(server_->httpsPort(), {{}, version, version, ""});
    EXPECT_EQ(tls.certPEM, file);
    EXPECT_EQ(tls.chainLength, 1) << "the self-signed certificate goes out alone";
  }
}

TEST_F(Admin, JournalNeverHoldsTheTokenOrPassword) {
  call(*server_, Proto::Http11, "POST", "/mgmt/shared/authn/login",
       std::string(R"({"username":"admin","password":")") + kPassword + "\"}", false);
  // Built by hand so that the token certainly travels in an Authorization header, over HTTP/2.
  Request bearer;
  bearer.method = "POST";
  bearer.url = server_->httpsURL("/mgmt/tm/transaction");
  bearer.proto = Proto::Http2Tls;
  bearer.headers = {std::string("Authorization: Bearer ") + kToken};
  EXPECT_EQ(perform(bearer).status, 200);
  call(*server_, Proto::Http11Tls, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"k"})");
  std::string journal = admin("GET", "/admin/requests").body;
  EXPECT_EQ(journal.find(kToken), std::string::npos) << journal;
  EXPECT_EQ(journal.find(kPassword), std::string::npos) << journal;
  EXPECT_NE(journal.find("(redacted)"), std::string::npos);
  // The checks for missing secrets would also pass on an empty journal. These strings show that
  // requests from both listeners and both protocol versions were in fact recorded.
  for (const char* want :
       {R"("protocol":"HTTP/2")", R"("protocol":"HTTP/1.1")", R"("listener":"https")",
        R"("listener":"http")", R"("target":"/mgmt/tm/transaction")", R"("status":200)"}) {
    EXPECT_NE(journal.find(want), std::string::npos) << want;
  }
  // And the log says nothing of them either.
  std::string log = server_->log();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(Admin, ResetGivesTheStateOfAFreshStart) {
  // Two creates move the counter to 2, so without a working reset the create further down would
  // answer txn-3 instead of txn-1.
  call(*server_, Proto::Http11, "POST", "/mgmt/tm/transaction");
  call(*server_, Proto::Http11, "POST", "/mgmt/tm/transaction");
  call(*server_, Proto::Http11, "PUT", "/mgmt/tm/ltm/profile/client-ssl/p", R"({"cert":"a"})");
  call(*server_, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/u", "bytes");
  EXPECT_EQ(admin("POST", "/admin/reset").status, 200);
  // Has to come before the next calls to the main listeners, which would add entries. The empty
  // list also means that the reset request leaves no entry of its own.
  EXPECT_EQ(admin("GET", "/admin/requests").body, "{\"enabled\":true,\"requests\":[]}\n");
  EXPECT_EQ(admin("GET", "/admin/reset").status, 405);
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");
  // A profile that is not stored reads back with empty fields rather than as an error, so the
  // reset shows in "cert" being empty again instead of "a". A missing upload, by contrast, answers
  // 404.
  EXPECT_EQ(call(*server_, Proto::Http11, "GET", "/mgmt/tm/ltm/profile/client-ssl/p").body,
            "{\"cert\":\"\",\"chain\":\"\",\"key\":\"\",\"name\":\"p\"}\n");
  EXPECT_EQ(admin("GET", "/admin/uploads/u").status, 404);
}

TEST_F(Admin, FaultsAsARealClientSeesThem) {
  struct Case {
    const char* name;
    const char* rule;
    Proto proto;
    long status;  // 0: no reply at all
    const char* body;
  };
  // The order of the rows matters: the delayed requests go through to the handler and expect txn-1
  // and then txn-2. A new row that lets its request through would shift the ids after it,
  // including the txn-3 expected after the loop.
  const Case cases[] = {
      {"reply over HTTP/1.1", R"({"action":"reply","status":503,"text":"busy","times":1})",
       Proto::Http11, 503, "busy\n"},
      {"reply over HTTP/2", R"({"action":"reply","status":429,"text":"slow down","times":1})",
       Proto::Http2Tls, 429, "slow down\n"},
      {"delay over HTTP/1.1", R"({"action":"delay","delayMs":150,"times":1})", Proto::Http11, 200,
       "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n"},
      {"delay over HTTP/2", R"({"action":"delay","delayMs":150,"times":1})", Proto::Http2Tls, 200,
       "{\"state\":\"STARTED\",\"transId\":\"txn-2\"}\n"},
      {"close over HTTP/1.1", R"({"action":"close","times":1})", Proto::Http11, 0, ""},
      {"close over HTTP/2", R"({"action":"close","times":1})", Proto::Http2Tls, 0, ""},
      {"reset over HTTP/1.1", R"({"action":"reset","times":1})", Proto::Http11Tls, 0, ""},
      {"reset over HTTP/2", R"({"action":"reset","times":1})", Proto::Http2Tls, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rule = c.rule;
    // Position 1 is just after the opening brace, and the trailing comma joins the two parts:
    // {"action":"close","times":1} becomes
    // {"method":"POST","path":"/mgmt/tm/transaction","action":"close","times":1}.
    rule.insert(1, R"("method":"POST","path":"/mgmt/tm/transaction",)");
    Response added = admin("POST", "/admin/faults", rule);
    // Fatal, because without its rule the next request would reach the handler and use up a
    // transaction id, upsetting the later rows.
    ASSERT_EQ(added.status, 200) << added.body;
    Response r = call(*server_, c.proto, "POST", "/mgmt/tm/transaction");
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    if (c.status == 0) {
      EXPECT_NE(r.error, "");
    }
    // The rule took its one request and is spent: still listed, with that one hit.
    std::string listed = admin("GET", "/admin/faults").body;
    // The comma in the pattern keeps "hits":1 from also matching a count such as 10.
    EXPECT_NE(listed.find(R"("hits":1,)"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("spent":true,)"), std::string::npos) << listed;
    // A spent rule still has to be removed. The count of 1 shows that no earlier row left a rule
    // behind, so the listing checked above held this row's rule alone.
    EXPECT_EQ(admin("DELETE", "/admin/faults").body, "{\"removed\":1}\n");
  }
  // Only the two delayed creates reached the handler: refused requests used up no id.
  EXPECT_EQ(call(*server_, Proto::Http11, "POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-3\"}\n");
  // The server's own account of the delayed requests shows the delay was applied.
  std::string journal = admin("GET", "/admin/requests").body;
  // A named object because the iterator below refers to the regex and does not copy it; a
  // temporary would be gone by the first step.
  std::regex duration(R"re("durationMicros":(\d+))re");
  int delayed = 0;
  for (std::sregex_iterator it(journal.begin(), journal.end(), duration), end; it != end; ++it) {
    // 150 ms is 150000 microseconds. The total must be exactly 2, so both delayed requests reach
    // the threshold and every other journaled request stays under it.
    if (std::stoll((*it)[1]) >= 150000) ++delayed;
  }
  EXPECT_EQ(delayed, 2) << journal;
}

TEST_F(Admin, FaultRulesAreCheckedAndListed) {
  struct Case {
    const char* rule;
    long status;
  };
  // The one valid rule comes first and stays active while the eight bad ones are sent. It names no
  // method or path and sets no "times", so it applies to any request on the main listeners.
  const Case cases[] = {
      {R"({"action":"reply","status":503})", 200},
      {R"({"action":"explode"})", 400},
      {R"({"action":"reply","status":99})", 400},
      {R"({"action":"reply","status":503.5})", 400},
      {R"({"action":"delay"})", 400},
      {R"({"action":"close","times":0})", 400},
      {R"({"action":"close","colour":"red"})", 400},
      {R"([1])", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(admin("POST", "/admin/faults", c.rule).status, c.status);
  }
  // The active rule would answer 503, yet the admin routes still reply as usual: faults do not
  // touch the admin listener, or the rule could not be removed through it.
  std::string listed = admin("GET", "/admin/faults").body;
  EXPECT_NE(listed.find(R"("action":"reply")"), std::string::npos) << listed;
  // An unlimited rule keeps taking requests until removed, whatever the path.
  EXPECT_EQ(call(*server_, Proto::Http11, "GET", "/healthz", "", false).status, 503);
  EXPECT_EQ(call(*server_, Proto::Http2Tls, "GET", "/healthz", "", false).status, 503);
  // Exactly one rule is removed, so none of the eight refused rules was stored.
  EXPECT_EQ(admin("DELETE", "/admin/faults").body, "{\"removed\":1}\n");
  EXPECT_EQ(call(*server_, Proto::Http11, "GET", "/healthz", "", false).status, 200);
}

TEST(AdminOff, TheDefaultSurfaceIsUnchanged) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick-off-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    Server::Options o = defaultOptions();
    o.fixedPorts = true;  // the one log line is the start line: no "bound" line for port 0
    Server server(o);
    for (const char* path : {"/admin/state", "/admin/requests", "/admin/cert"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(call(server, Proto::Http11, "GET", path).status, 404);
      EXPECT_EQ(call(server, Proto::Http2Tls, "GET", path).status, 404);
    }
    std::string log = server.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(AdminPortZero, EveryListenerCanTakePortZero) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick-zero-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Server::Options o = defaultOptions();
  // All three addresses are passed in args below, and the test does its own waiting, since no port
  // is known until the ready file appears.
  o.setAddresses = false;
  o.waitReady = false;
  std::string readyPath = (dir / "ready.json").string();
  o.args = {"--https-addr", "127.0.0.1:0", "--http-addr",  "127.0.0.1:0",
            "--admin-addr", "127.0.0.1:0", "--ready-file", readyPath};
  Server server(o);
  std::string ready;
  // Up to 2000 waits of 10 ms, about 20 seconds, the same limit as in the fixture.
  for (int i = 0; i < 2000 && ready.empty(); ++i) {
    ready = readFile(readyPath);
    if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::smatch m;
  // Matches the whole file, so the order of the keys, the absence of other keys and the final
  // newline are all checked. Group 1 is the admin port, group 2 HTTP and group 3 HTTPS.
  ASSERT_TRUE(std::regex_match(
      ready, m,
      std::regex(
          R"re(\{"admin":"127\.0\.0\.1:(\d+)","http":"127\.0\.0\.1:(\d+)","https":"127\.0\.0\.1:(\d+)"\}\n)re")))
      << ready;
  Request r;
  r.url = "http://127.0.0.1:" + m[2].str() + "/healthz";
  EXPECT_EQ(perform(r).body, "ok");
  r.url = "https://127.0.0.1:" + m[3].str() + "/healthz";
  r.proto = Proto::Http2Tls;
  EXPECT_EQ(perform(r).body, "ok");
  // The log repeats the addresses as configured, still with port 0, so the real ports have to come
  // from the ready file.
  EXPECT_NE(server.log().find("tarnwick listening on 127.0.0.1:0 (HTTPS) and 127.0.0.1:0 (HTTP)"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e
