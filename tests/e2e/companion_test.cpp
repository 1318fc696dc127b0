// The test companion's second round against the real binary: what a reset clears, spent fault
// rules and the journal's rule id, the access log (requests the server refuses by itself
// included), snapshots (PUT /admin/state and --state-file, the state bound), and HTTPS with a
// certificate chain of the test's own; the file settings by flag and by environment variable.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "abuse_helpers.h"
#include "companion/snapshot.h"
#include "harness.h"
#include "http/openssl.h"
#include "test_pki.h"

using namespace tarnwick;

namespace e2e {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A running tarnwick with the admin listener on a port the kernel chose.
class Companion {
 public:
  // `env` is added to the default settings' environment.
  explicit Companion(const TempDir& dir, std::vector<std::string> args = {},
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    Server::Options o = defaultOptions();
    o.args = {"--admin-addr", "127.0.0.1:0", "--ready-file", (dir / "ready.json").string()};
    for (auto& a : args) o.args.push_back(a);
    for (auto& e : env) o.env.push_back(e);
    server = std::make_unique<Server>(o);
    adminPort = server->adminPort();  // read from the ready file the harness waited for
  }

  Response admin(const std::string& method, const std::string& path,
                 const std::string& body = "") const {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(adminPort) + path;
    r.body = body;
    r.sendBody = !body.empty();
    r.headers.push_back(std::string("X-Tarn-Auth-Token: ") + kToken);
    return perform(r);
  }

  Response api(const std::string& method, const std::string& path, const std::string& body = "",
               Proto proto = Proto::Http11) const {
    return call(*server, proto, method, path, body);
  }

  std::unique_ptr<Server> server;
  int adminPort = 0;
};

// Fills the store with one of everything: an upload of binary bytes, a PEM upload, a
// certificate and a key object, a profile made and then merged, and open transactions.
void fillStore(const Companion& c) {
  Request up;
  up.method = "POST";
  up.url = c.server->httpURL("/mgmt/shared/file-transfer/uploads/bin.dat");
  up.body = std::string("\0\x01\xff\xfe raw \r\n bytes", 16);
  up.headers = {std::string("X-Tarn-Auth-Token: ") + kToken,
                "Content-Type: application/octet-stream", "Content-Range: 0-15/16"};
  ASSERT_EQ(perform(up).status, 200);
  up.url = c.server->httpURL("/mgmt/shared/file-transfer/uploads/site.pem");
  up.body = c.server->fetchCertPEM();
  up.headers[2] = "Content-Range: 0-" + std::to_string(up.body.size() - 1) + "/" +
                  std::to_string(up.body.size());
  ASSERT_EQ(perform(up).status, 200);
  ASSERT_EQ(c.api("POST", "/mgmt/tm/sys/crypto/cert",
                  R"({"name":"site.crt","command":"install","from-local-file":"/x/site.pem"})")
                .status,
            200);
  ASSERT_EQ(c.api("POST", "/mgmt/tm/sys/crypto/key", R"({"name":"site.key","n":1.5})").status, 200);
  ASSERT_EQ(c.api("PUT", "/mgmt/tm/ltm/profile/client-ssl/web", R"({"cert":"site.crt"})").status,
            200);
  ASSERT_EQ(
      c.api("PATCH", "/mgmt/tm/ltm/profile/client-ssl/web", R"({"key":"site.key","ciphers":null})")
          .status,
      200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.api("POST", "/mgmt/tm/transaction").status, 200);
  ASSERT_EQ(c.api("POST", "/mgmt/tm/transaction/txn-2").status, 200);
}

// ---- reset, spent rules, the journal's rule id ----

TEST(Companion, ResetEmptiesTheStoreTheJournalAndTheFaultRules) {
  TempDir dir;
  Companion c(dir);
  ASSERT_NE(c.adminPort, 0);
  fillStore(c);
  ASSERT_EQ(
      c.admin("POST", "/admin/faults", R"({"path":"/mgmt/tm/sys","action":"reply","status":503})")
          .status,
      200);
  ASSERT_EQ(c.api("GET", "/mgmt/tm/sys/crypto/cert/x").status, 503);

  EXPECT_EQ(c.admin("POST", "/admin/reset").body, "{\"reset\":true}\n");
  EXPECT_EQ(c.admin("GET", "/admin/state").body,
            R"({"certs":{},"keys":{},"profiles":{},"storedBytes":0,"transactions":[],)"
            R"("txnCounter":0,"uploads":[]})"
            "\n");
  EXPECT_EQ(c.admin("GET", "/admin/faults").body, "{\"faults\":[]}\n");
  EXPECT_NE(c.admin("GET", "/admin/requests").body.find("\"requests\":[]}"), std::string::npos);
  // The rule without times is gone: the request it took before reaches its handler now.
  EXPECT_EQ(c.api("POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k"})").status, 200);
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");
}

TEST(Companion, ASpentRuleStaysListedTakesNoMoreAndTheJournalNamesTheRuleOfEachRequest) {
  TempDir dir;
  Companion c(dir);
  ASSERT_NE(c.adminPort, 0);
  ASSERT_EQ(c.admin("POST", "/admin/faults",
                    R"({"method":"POST","path":"/mgmt/tm/transaction","action":"reply",)"
                    R"("status":503,"times":2})")
                .status,
            200);
  ASSERT_EQ(c.admin("POST", "/admin/faults", R"({"path":"/healthz","action":"delay","delayMs":1})")
                .status,
            200);
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction", "", Proto::Http11).status, 503);
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction", "", Proto::Http2Tls).status, 503);
  // Spent: the third passes, and gets the first id, since the refused ones used none.
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");
  EXPECT_EQ(c.api("GET", "/healthz").status, 200);

  EXPECT_EQ(c.admin("GET", "/admin/faults").body,
            R"({"faults":[{"action":"reply","hits":2,"id":1,"method":"POST",)"
            R"("path":"/mgmt/tm/transaction","spent":true,"status":503,"text":"fault injected",)"
            R"("times":0},{"action":"delay","delayMs":1,"hits":1,"id":2,"path":"/healthz"}]})"
            "\n");
  std::string journal = c.admin("GET", "/admin/requests").body;
  // Each entry's "faultRule", in order ("-" for none): members come in name order, so it is
  // the one between "durationMicros" and "headers".
  std::vector<std::string> rules;
  std::smatch m;
  for (std::size_t at = journal.find("{\"body\":"); at != std::string::npos;
       at = journal.find("{\"body\":", at + 1)) {
    std::string head = journal.substr(at, journal.find("\"headers\"", at) - at);
    rules.push_back(std::regex_search(head, m, std::regex(R"("faultRule":(\d+),)")) ? m[1].str()
                                                                                    : "-");
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"1", "1", "-", "2"})) << journal;

  // Only DELETE (or a reset) removes it.
  EXPECT_EQ(c.admin("DELETE", "/admin/faults").body, "{\"removed\":2}\n");
  EXPECT_EQ(c.admin("GET", "/admin/faults").body, "{\"faults\":[]}\n");
}

// ---- the access log ----

TEST(Companion, TheAccessLogWritesOneLinePerAppianceRequestAndNoSecret) {
  TempDir dir;
  Server::Options o = defaultOptions();
  o.args = {"--access-log"};  // and no admin listener
  Server server(o);
  Request r;
  r.method = "POST";
  r.url = server.httpURL(std::string("/mgmt/tm/transaction?t=") + kToken);
  r.headers = {std::string("X-Tarn-Auth-Token: ") + kToken, "X-Custom: header-value-never-logged"};
  r.body = "body-never-logged";
  ASSERT_EQ(perform(r).status, 200);
  Request h2 = r;
  h2.url = server.httpsURL("/healthz");
  h2.method = "GET";
  h2.body.clear();
  h2.proto = Proto::Http2Tls;
  ASSERT_EQ(perform(h2).status, 200);
  // Bytes no client library sends: a byte above ASCII and a backslash in the target (the
  // parser refuses control bytes; see the test of refused requests below).
  std::string raw = rawExchange(
      server.httpPort(), "GET /x\xff\\y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 2);
  ASSERT_NE(raw.find("HTTP/1.1"), std::string::npos);

  std::string log;
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server.log();
    lines = accessLines(log);
  }
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(R"re( access time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z listener=http )re"
                 R"re(proto=HTTP/1\.1 method=POST target=/mgmt/tm/transaction\?t=\(redacted\) )re"
                 R"re(status=200 in=17 out=38 ms=\d+\.\d{3}$)re")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(
      lines[1],
      std::regex(R"re( listener=https proto=HTTP/2 method=GET target=/healthz status=200 )re")))
      << lines[1];
  EXPECT_NE(lines[2].find(" target=/x\\xff\\x5cy status=404 "), std::string::npos) << lines[2];
  for (const char* secret : {kToken, "header-value-never-logged", "body-never-logged"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(Companion, TheAccessLogIsOffByDefaultAndSaysWhichRuleTookARequest) {
  TempDir dir;
  {
    // The line is written before the reply goes out, so it would be there by now.
    Companion quiet(dir);
    ASSERT_EQ(quiet.api("GET", "/healthz").status, 200);
    EXPECT_TRUE(accessLines(quiet.server->log()).empty()) << quiet.server->log();
  }
  Server::Options o = defaultOptions();
  o.env.emplace_back("TARNWICK_ACCESS_LOG", "1");
  o.args = {"--admin-addr", "127.0.0.1:0", "--ready-file", (dir / "ready2.json").string()};
  Server logged(o);
  std::string ready;
  for (int i = 0; i < 500 && ready.find('}') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = readFile(dir / "ready2.json");
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"re("admin":"127\.0\.0\.1:(\d+)")re")));
  Request add;
  add.method = "POST";
  add.url = "http://127.0.0.1:" + m[1].str() + "/admin/faults";
  add.headers = {std::string("X-Tarn-Auth-Token: ") + kToken};
  add.body = R"({"action":"close","times":1})";
  ASSERT_EQ(perform(add).status, 200);
  EXPECT_EQ(call(logged, Proto::Http11, "GET", "/healthz").status, 0);
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = accessLines(logged.log());
  }
  // The admin listener's own requests are not logged; the closed one is, without a status.
  ASSERT_EQ(lines.size(), 1u) << logged.log();
  EXPECT_NE(lines[0].find(" target=/healthz status=0 in=0 out=0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" fault=1"), std::string::npos) << lines[0];
}

// What the HTTP layer refuses by itself, before any fault rule or handler sees the request,
// still gets an access line and a journal entry, with what was read of it. Each request goes
// on a connection of its own; the HTTP/1.1 ones once in plain text and once over TLS.
TEST(Companion, RequestsTheLayerRefusesAreLoggedAndJournaledWithWhatWasReadOfThem) {
  using namespace abuse;
  TempDir dir;
  Companion c(dir, {"--access-log", "--max-body-bytes", "1024"});
  ASSERT_NE(c.adminPort, 0) << c.server->log();
  // A rule that takes every request it sees: a refused request must never reach it.
  ASSERT_EQ(c.admin("POST", "/admin/faults", R"({"action":"reply","status":503})").status, 200);

  enum class Wire { Plain, Tls, Http2 };
  struct Case {
    const char* name;
    std::string bytes;               // HTTP/1.1: the request; HTTP/2: the frames of stream 1
    int status;                      // of the reply; 0: the stream was reset
    std::string method, target;      // as the access line writes them
    std::size_t in;                  // body bytes read before the refusal
    bool cut = false;                // the target is longer than shown here
    std::string journalTarget = "";  // as the journal's JSON writes it, when not `target`
  };
  const std::string upload = "/mgmt/shared/file-transfer/uploads/big";
  const std::string big(2 << 20, 'h');  // past the 1 MiB header bound
  const Case http1[] = {
      {"a declared body past the bound",
       "POST " + upload + " HTTP/1.1\r\nHost: a\r\n" + tokenLine() + "Content-Length: 2000\r\n\r\n",
       413, "POST", upload, 0},
      {"chunks that go past the bound",
       "POST " + upload + " HTTP/1.1\r\nHost: a\r\n" + tokenLine() +
           "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') + "\r\n3e8\r\n" +
           std::string(1000, 'x') + "\r\n0\r\n\r\n",
       413, "POST", upload, 1000},
      {"a header field past the bound",
       "GET /mgmt/tm/sys HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431, "GET",
       "/mgmt/tm/sys", 0},
      {"a request line past the bound", "GET /" + big, 431, "GET", "/hhhhhhhh", 0, true},
      {"a control byte in the target", "GET /mgmt/tm/\x01sys HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "GET", "/mgmt/tm/\\x01sys", 0, false, "/mgmt/tm/\\u0001sys"},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n" + tokenLine() + "\r\n", 400, "GET",
       "/healthz", 0},
      {"a request line without a method", " /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "-",
       "/healthz", 0},
  };
  // One 4,000-byte field in the server's HPACK table, then 300 references to it: 1.2 MB of
  // fields, past the header bound, from 4 KB on the wire.
  std::string bomb = hpack(requestFields("GET", "/mgmt/tm/sys"));
  bomb.push_back(0x40);
  hpackInt(bomb, 0, 7, 5);
  bomb += "x-big";
  hpackInt(bomb, 0, 7, 4000);
  bomb += std::string(4000, 'b') + std::string(300, '\xbe');
  const uint8_t eh = NGHTTP2_FLAG_END_HEADERS, es = NGHTTP2_FLAG_END_STREAM;
  const Case http2[] = {
      {"a declared body past the bound",
       headersFrame(1, requestFields("POST", upload, {{"content-length", "2000"}}), false), 413,
       "POST", upload, 0},
      {"DATA that goes past the bound",
       headersFrame(1, requestFields("POST", upload), false) +
           dataFrame(1, std::string(1000, 'x'), false) + dataFrame(1, std::string(1000, 'x'), true),
       413, "POST", upload, 1000},
      {"a header list past the bound", frame(NGHTTP2_HEADERS, eh | es, 1, bomb), 431, "GET",
       "/mgmt/tm/sys", 0},
      // Malformed requests that nghttp2 resets (PROTOCOL_ERROR), HTTP/2's 400. It never
      // passes on a :path it refuses.
      {"a control byte in :path", headersFrame(1, requestFields("GET", "/mgmt/tm/\x01sys"), true),
       0, "GET", "-", 0},
      {"an upper-case field name",
       headersFrame(1, requestFields("GET", "/healthz", {{"X-Upper", "1"}}), true), 0, "GET",
       "/healthz", 0},
  };

  struct Sent {
    const Case* c;
    Wire wire;
  };
  std::vector<Sent> sent;
  auto layerBody = [](int status) {
    return status == 413   ? "request body too large\n"
           : status == 431 ? "431 Request Header Fields Too Large"
                           : "400 Bad Request";
  };
  for (const Case& k : http1) {
    for (Wire wire : {Wire::Plain, Wire::Tls}) {
      SCOPED_TRACE(std::string(k.name) + (wire == Wire::Tls ? " (TLS)" : ""));
      std::string got;
      if (wire == Wire::Plain) {
        PlainConn conn(c.server->httpPort());
        conn.send(k.bytes);
        got = conn.readUntil(layerBody(k.status));
      } else {
        TlsConn conn(c.server->httpsPort(), {"http/1.1"});
        ASSERT_TRUE(conn.ok());
        conn.write(k.bytes);
        got = conn.readUntil(layerBody(k.status));
      }
      EXPECT_EQ(parseReply(got).status, k.status) << got.substr(0, 200);
      sent.push_back({&k, wire});
    }
  }
  for (const Case& k : http2) {
    SCOPED_TRACE(std::string(k.name) + " (HTTP/2)");
    H2Conn conn(c.server->httpsPort());
    ASSERT_TRUE(conn.ready());
    conn.send(k.bytes);
    H2Reply r = conn.await(1);
    EXPECT_EQ(r.reset ? 0 : r.status, k.status);
    if (k.status == 0) {
      EXPECT_EQ(r.resetCode, NGHTTP2_PROTOCOL_ERROR);
    }
    sent.push_back({&k, Wire::Http2});
  }
  // The rule saw none of them; it still takes what is routed.
  EXPECT_EQ(c.api("GET", "/mgmt/tm/sys").status, 503);
  EXPECT_NE(c.admin("GET", "/admin/faults").body.find("\"hits\":1,"), std::string::npos);

  // One access line and one journal entry each, in the order sent (the line is written
  // before the reply goes out), then the routed request's.
  std::string log;
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.size() < sent.size() + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = c.server->log();
    lines = accessLines(log);
  }
  ASSERT_EQ(lines.size(), sent.size() + 1) << log.substr(0, 4000);
  const std::string journal = c.admin("GET", "/admin/requests").body;
  std::vector<std::string> entries;
  for (std::size_t at = journal.find("{\"body\":"); at != std::string::npos;
       at = journal.find("{\"body\":", at + 1)) {
    entries.push_back(journal.substr(at, journal.find("{\"body\":", at + 1) - at));
  }
  ASSERT_EQ(entries.size(), sent.size() + 1) << journal.substr(0, 4000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Case& k = *sent[i].c;
    const Wire wire = sent[i].wire;
    const std::string listener = wire == Wire::Plain ? "http" : "https";
    const std::string proto = wire == Wire::Http2 ? "HTTP/2" : "HTTP/1.1";
    const std::size_t out = k.status == 0 ? 0 : std::strlen(layerBody(k.status));
    SCOPED_TRACE(std::string(k.name) + " via " + listener + " " + proto);
    const std::string line =
        " listener=" + listener + " proto=" + proto + " method=" + k.method + " target=" + k.target;
    const std::size_t at = lines[i].find(line);
    ASSERT_NE(at, std::string::npos) << lines[i].substr(0, 300);
    std::string rest = lines[i].substr(at + line.size());
    if (k.cut) {
      // The target as far as it had arrived, cut to what a line shows.
      EXPECT_TRUE(std::regex_search(rest, std::regex("^h* cut=\\d+ "))) << rest.substr(0, 300);
      rest = rest.substr(rest.find(" status="));
    }
    EXPECT_TRUE(rest.starts_with(" status=" + std::to_string(k.status) + " in=" +
                                 std::to_string(k.in) + " out=" + std::to_string(out) + " ms="))
        << lines[i].substr(0, 300);
    EXPECT_EQ(lines[i].find(" fault="), std::string::npos) << lines[i].substr(0, 300);

    const std::string& e = entries[i];
    std::string fields = "\"listener\":\"" + listener + "\",\"method\":\"" + k.method +
                         "\",\"protocol\":\"" + proto + "\",\"replyBytes\":" + std::to_string(out) +
                         ",\"requestBytes\":" + std::to_string(k.in) +
                         ",\"status\":" + std::to_string(k.status) + ",\"target\":\"" +
                         (k.journalTarget.empty() ? k.target : k.journalTarget);
    if (!k.cut) fields += "\"";
    EXPECT_NE(e.find(fields), std::string::npos) << fields << "\n" << e.substr(0, 600);
    EXPECT_EQ(e.find("faultRule"), std::string::npos) << e.substr(0, 600);
    // The headers read before the refusal, the token among them redacted.
    if (k.bytes.find("uploads/big") != std::string::npos) {
      EXPECT_TRUE(e.find(R"j(["X-Tarn-Auth-Token","(redacted)"])j") != std::string::npos ||
                  e.find(R"j(["x-tarn-auth-token","(redacted)"])j") != std::string::npos)
          << e.substr(0, 600);
    }
    // Of a body, what was read: 1000 bytes of the 2000 sent.
    if (k.in > 0) {
      EXPECT_TRUE(e.starts_with("{\"body\":\"" + std::string(1000, 'x') + "\","))
          << e.substr(0, 60);
    }
  }
  EXPECT_NE(lines.back().find(" target=/mgmt/tm/sys status=503 "), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(journal.find(kToken), std::string::npos);
}

// ---- snapshots ----

TEST(Companion, AStateReadBackLoadsIntoAnotherRunAndShowsTheSame) {
  TempDir dir;
  std::string snapshot, shown;
  {
    Companion c(dir);
    ASSERT_NE(c.adminPort, 0);
    fillStore(c);
    snapshot = c.admin("GET", "/admin/state?uploads=bytes").body;
    shown = c.admin("GET", "/admin/state").body;
    // The bytes come only when asked for; everything else is the same.
    EXPECT_EQ(shown.find("\"base64\""), std::string::npos);
    EXPECT_NE(snapshot.find(R"("base64":"AAH//iByYXcgDQogYnl0ZQ==")"), std::string::npos)
        << snapshot;

    // In the same run: a reset, then PUT of the text, gives back the same store.
    ASSERT_EQ(c.admin("POST", "/admin/reset").status, 200);
    Response put = c.admin("PUT", "/admin/state", snapshot);
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, shown);
    EXPECT_EQ(c.admin("GET", "/admin/state?uploads=bytes").body, snapshot);
  }
  // In the next run, from a file given at start: by the flag, or by its variable.
  writeFile(dir / "state.json", snapshot);
  const std::string file = (dir / "state.json").string();
  for (bool byEnv : {false, true}) {
    SCOPED_TRACE(byEnv ? "TARNWICK_STATE_FILE" : "--state-file");
    TempDir dir2;
    Companion next = byEnv ? Companion(dir2, {}, {{"TARNWICK_STATE_FILE", file}})
                           : Companion(dir2, {"--state-file", file});
    ASSERT_NE(next.adminPort, 0) << next.server->log();
    EXPECT_EQ(next.admin("GET", "/admin/state?uploads=bytes").body, snapshot);
    Request bytes;
    bytes.url = "http://127.0.0.1:" + std::to_string(next.adminPort) + "/admin/uploads/bin.dat";
    bytes.headers = {std::string("X-Tarn-Auth-Token: ") + kToken};
    EXPECT_EQ(perform(bytes).body, std::string("\0\x01\xff\xfe raw \r\n bytes", 16));
    // The counter goes on from the snapshot's, and the loaded objects serve the API.
    EXPECT_EQ(next.api("POST", "/mgmt/tm/transaction").body,
              "{\"state\":\"STARTED\",\"transId\":\"txn-4\"}\n");
    EXPECT_EQ(next.api("POST", "/mgmt/tm/transaction/txn-3").status, 200);
    EXPECT_EQ(next.api("GET", "/mgmt/tm/ltm/profile/client-ssl/web").body,
              R"({"cert":"site.crt","ciphers":null,"key":"site.key","name":"web"})"
              "\n");
  }
}

// The README's example file is a snapshot that loads.
TEST(Companion, TheExampleStateFileLoads) {
  TempDir dir;
  const fs::path example = fs::path(__FILE__).parent_path() / "../../docs/example-state.json";
  Companion c(dir, {"--state-file", example.string()});
  ASSERT_NE(c.adminPort, 0) << c.server->log();
  EXPECT_EQ(c.api("GET", "/mgmt/tm/ltm/profile/client-ssl/web").body,
            R"({"cert":"site.crt","key":"site.key","name":"web"})"
            "\n");
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction/txn-2").status, 200);
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-3\"}\n");
}

TEST(Companion, ABadSnapshotIsRefusedSayingWhyAndChangesNothing) {
  TempDir dir;
  Companion c(dir, {"--max-state-bytes", "4096"});
  ASSERT_NE(c.adminPort, 0);
  fillStore(c);
  const std::string before = c.admin("GET", "/admin/state?uploads=bytes").body;
  const std::string big(6000, 'A');  // decodes to 4500 bytes
  struct Case {
    const char* body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"{", 400, "bad snapshot: bad JSON: unexpected EOF"},
      {"[]", 400, "bad snapshot: bad JSON: cannot decode array into an object"},
      {"null", 400, "bad snapshot: want an object, not null"},
      {R"({"cert":{}})", 400, R"(bad snapshot: unknown member "cert")"},
      {R"({"certs":[]})", 400, R"(bad snapshot: "certs" must be an object of objects)"},
      {R"({"certs":{"a":1}})", 400, R"(bad snapshot: "certs" entry "a" must be an object)"},
      {R"({"keys":{"a":{"name":"b"}}})", 400,
       R"(bad snapshot: "keys" entry "a" has another "name")"},
      {R"({"certs":{"a":{}}})", 400, R"(bad snapshot: "certs" entry "a" has no "name")"},
      {R"({"uploads":[{"name":"x"}]})", 400,
       R"(bad snapshot: upload "x" has no "base64" bytes (GET /admin/state?uploads=bytes includes them))"},
      {R"({"uploads":[{"name":"x","base64":"a=b="}]})", 400,
       R"(bad snapshot: upload "x": "base64" is not base64)"},
      {R"({"uploads":[{"name":"x","base64":"YR=="}]})", 400,
       R"(bad snapshot: upload "x": "base64" is not base64)"},
      {R"({"uploads":[{"name":"x","base64":"YQ==","size":2}]})", 400,
       R"(bad snapshot: upload "x": "size" is not the size of its bytes (1))"},
      {R"({"uploads":[{"name":"x","base64":"YQ==","sha256":"00"}]})", 400,
       R"(bad snapshot: upload "x": "sha256" is not the SHA-256 of its bytes)"},
      {R"({"uploads":[{"name":"x","base64":""},{"name":"x","base64":""}]})", 400,
       R"(bad snapshot: upload "x" appears twice)"},
      {R"({"uploads":[{"name":"x","base64":"","mode":1}]})", 400,
       R"(bad snapshot: upload 0 has an unknown member "mode")"},
      {R"({"transactions":["txn-3"],"txnCounter":2})", 400,
       R"(bad snapshot: transaction "txn-3" is past "txnCounter" 2)"},
      {R"({"transactions":["txn-1","txn-1"],"txnCounter":1})", 400,
       R"(bad snapshot: transaction "txn-1" appears twice)"},
      // Ids are "txn-" and a decimal from 1, compared with the counter as integers.
      {R"({"transactions":["foo"],"txnCounter":9})", 400,
       R"(bad snapshot: transaction "foo" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-"],"txnCounter":9})", 400,
       R"(bad snapshot: transaction "txn-" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-01"],"txnCounter":9})", 400,
       R"(bad snapshot: transaction "txn-01" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-0"],"txnCounter":9})", 400,
       R"(bad snapshot: transaction "txn-0" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-+1"],"txnCounter":9})", 400,
       R"(bad snapshot: transaction "txn-+1" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-10000000000000000000"],"txnCounter":9999999999999999999})", 400,
       R"(bad snapshot: transaction "txn-10000000000000000000" is past "txnCounter" 9999999999999999999)"},
      {R"({"transactions":["txn-18446744073709551616"],"txnCounter":18446744073709551615})", 400,
       R"(bad snapshot: transaction "txn-18446744073709551616" is not "txn-" and a number from 1 without leading zeros)"},
      {R"({"transactions":["txn-9007199254740993"],"txnCounter":9007199254740992})", 400,
       R"(bad snapshot: transaction "txn-9007199254740993" is past "txnCounter" 9007199254740992)"},
      // The counters are unsigned 64-bit integers in plain digits.
      {R"({"txnCounter":1.5})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"txnCounter":2.0})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"txnCounter":1e3})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"txnCounter":-1})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"txnCounter":"3"})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"txnCounter":18446744073709551616})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      // The last of two members counts, as the reader takes it, escaped name or not.
      {R"({"txnCounter":3,"txnCounter":-0})", 400,
       R"(bad snapshot: "txnCounter" must be a whole number from 0 to 18446744073709551615, in digits)"},
      {R"({"storedBytes":-1})", 400,
       R"(bad snapshot: "storedBytes" must be a whole number from 0 to 18446744073709551615, in digits)"},
      // Names that are not UTF-8 go by their base64, and only those.
      {R"({"uploads":[{"name":"x","nameBase64":"eA==","base64":""}]})", 400,
       R"(bad snapshot: upload 0: "nameBase64" is of a UTF-8 name, which "name" gives)"},
      {R"({"uploads":[{"name":"x","nameBase64":"!","base64":""}]})", 400,
       R"(bad snapshot: upload 0 needs "nameBase64", the base64 of its name)"},
      {R"({"rawProfiles":{}})", 400, R"(bad snapshot: "rawProfiles" must be an array of objects)"},
      {R"({"rawProfiles":[{"nameBase64":"/w=="}]})", 400,
       R"(bad snapshot: raw profile 0 needs an object "profile")"},
      {R"({"rawProfiles":[{"profile":{}}]})", 400,
       R"(bad snapshot: raw profile 0 needs "nameBase64", the base64 of its name)"},
      {R"({"rawProfiles":[{"nameBase64":"/w==","profile":{}},{"nameBase64":"/w==","profile":{}}]})",
       400, R"(bad snapshot: raw profile 1 appears twice)"},
      {R"({"rawProfiles":[{"nameBase64":"/w==","profile":{},"x":1}]})", 400,
       R"(bad snapshot: raw profile 0 has an unknown member "x")"},
      {R"({"storedBytes":5000})", 507,
       "bad snapshot: the snapshot holds 5000 bytes, past the state bound of 4096"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Response r = c.admin("PUT", "/admin/state", k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.text + "\n");
  }
  // Past the bound by its contents, whatever it says of itself.
  Response r = c.admin("PUT", "/admin/state",
                       R"({"storedBytes":0,"uploads":[{"name":"x","base64":")" + big + "\"}]}");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(c.admin("GET", "/admin/state?uploads=bytes").body, before);
  EXPECT_EQ(c.admin("GET", "/admin/state?uploads=other").status, 400);
  // A snapshot of only some members empties the rest.
  std::string some =
      c.admin("PUT", "/admin/state", R"({"certs":{"a":{"name":"a"}},"txnCounter":9})").body;
  EXPECT_TRUE(some.starts_with(R"({"certs":{"a":{"name":"a"}},"keys":{},"profiles":{},)")) << some;
  EXPECT_TRUE(some.ends_with(R"(,"transactions":[],"txnCounter":9,"uploads":[]})"
                             "\n"))
      << some;
}

// Stores built through the API whose own snapshots once failed to load or read back otherwise:
// a raw U+2028 in a profile, a profile name that is not UTF-8 beside its U+FFFD look-alike, a
// profile whose "name" a merge replaced, and a counter past 2^53 that a create advanced.
TEST(Companion, TheStoresOwnSnapshotLoadsBackAndReadsTheSame) {
  TempDir dir;
  Companion c(dir);
  ASSERT_NE(c.adminPort, 0);
  ASSERT_EQ(c.admin("PUT", "/admin/state", R"({"txnCounter":9007199254740992})").status, 200);
  EXPECT_EQ(c.api("POST", "/mgmt/tm/transaction", "", Proto::Http2Tls).body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-9007199254740993\"}\n");
  ASSERT_EQ(c.api("PATCH", "/mgmt/tm/ltm/profile/client-ssl/web",
                  "{\"cert\":\"a\xe2\x80\xa8"
                  "b\"}")
                .status,
            200);
  ASSERT_EQ(c.api("PUT", "/mgmt/tm/ltm/profile/client-ssl/%FF", R"({"k":1})").status, 200);
  ASSERT_EQ(c.api("PUT", "/mgmt/tm/ltm/profile/client-ssl/%EF%BF%BD", R"({"k":2})").status, 200);
  ASSERT_EQ(c.api("PATCH", "/mgmt/tm/ltm/profile/client-ssl/web", R"({"name":["renamed"]})").status,
            200);
  Request up;
  up.method = "POST";
  up.url = c.server->httpURL("/mgmt/shared/file-transfer/uploads/%FE");
  up.body = "raw name";
  up.headers = {std::string("X-Tarn-Auth-Token: ") + kToken};
  ASSERT_EQ(perform(up).status, 200);

  const std::string first = c.admin("GET", "/admin/state?uploads=bytes").body;
  EXPECT_NE(first.find(R"("transactions":["txn-9007199254740993"],"txnCounter":9007199254740993)"),
            std::string::npos)
      << first;
  Response put = c.admin("PUT", "/admin/state", first);
  ASSERT_EQ(put.status, 200) << put.body << "\n" << first;
  EXPECT_EQ(c.admin("GET", "/admin/state?uploads=bytes").body, first);
  // Both profiles are still there, each under its own name, and so is the upload.
  EXPECT_EQ(c.api("GET", "/mgmt/tm/ltm/profile/client-ssl/%FF").body,
            "{\"k\":1,\"name\":\"\\ufffd\"}\n");
  EXPECT_EQ(c.api("GET", "/mgmt/tm/ltm/profile/client-ssl/%EF%BF%BD").body,
            "{\"k\":2,\"name\":\"\xef\xbf\xbd\"}\n");
  Request bytes;
  bytes.url = "http://127.0.0.1:" + std::to_string(c.adminPort) + "/admin/uploads/%FE";
  bytes.headers = {std::string("X-Tarn-Auth-Token: ") + kToken};
  EXPECT_EQ(perform(bytes).body, "raw name");
}

// A snapshot that claims to hold less than it does: the store counts what it holds, so the
// bound still stops the API, and the count shows.
TEST(Companion, ASnapshotThatUndercountsItselfStillCountsWhatItHolds) {
  TempDir dir;
  Companion c(dir, {"--max-state-bytes", "4096"});
  ASSERT_NE(c.adminPort, 0);
  const std::string bytes(3900, 'u');
  Response put = c.admin(
      "PUT", "/admin/state",
      R"({"storedBytes":0,"uploads":[{"name":"a","base64":")" + base64Encode(bytes) + "\"}]}");
  ASSERT_EQ(put.status, 200) << put.body;
  // The upload's bytes and its name, as the upload route counts them.
  EXPECT_NE(put.body.find("\"storedBytes\":3901,"), std::string::npos) << put.body;
  EXPECT_NE(c.admin("GET", "/admin/state").body.find("\"storedBytes\":3901,"), std::string::npos);

  Request up;
  up.method = "POST";
  up.url = c.server->httpURL("/mgmt/shared/file-transfer/uploads/b");
  up.body = bytes;
  up.headers = {std::string("X-Tarn-Auth-Token: ") + kToken,
                "Content-Type: application/octet-stream", "Content-Range: 0-3899/3900"};
  Response refused = perform(up);
  EXPECT_EQ(refused.status, 507);
  EXPECT_NE(refused.body.find("insufficient storage"), std::string::npos) << refused.body;
  EXPECT_NE(c.admin("GET", "/admin/state").body.find("\"storedBytes\":3901,"), std::string::npos);
  // A claim above the count is kept, and so shows again.
  put = c.admin("PUT", "/admin/state", R"({"storedBytes":4000,"txnCounter":1})");
  EXPECT_NE(put.body.find("\"storedBytes\":4000,"), std::string::npos) << put.body;
}

// ---- HTTPS with the test's own certificates ----

using test_pki::Made;

// A root, an intermediate it signed, and leaves the intermediate signed: one for localhost,
// one expired, one for another host name.
struct Pki {
  Made root = test_pki::makeCert({.cn = "test root", .ca = true});
  Made mid = test_pki::makeCert({.cn = "test intermediate", .issuer = &root, .ca = true});
  Made leaf = test_pki::makeCert({.cn = "localhost", .san = "DNS:localhost", .issuer = &mid});
  Made rsaLeaf =
      test_pki::makeCert({.cn = "localhost", .san = "DNS:localhost", .issuer = &mid, .rsa = true});
  Made expired = test_pki::makeCert({.cn = "localhost",
                                     .san = "DNS:localhost",
                                     .issuer = &mid,
                                     .fromHours = -48,
                                     .toHours = -24});
  Made otherHost =
      test_pki::makeCert({.cn = "other.example", .san = "DNS:other.example", .issuer = &mid});
};

// One request to https://localhost:PORT/healthz that trusts only `caFile` and checks the
// host name; the curl code and its error text.
enum class Via { Http2, Http11, Tls12 };

std::pair<CURLcode, std::string> verifiedGet(int port, const fs::path& caFile, Via via,
                                             long* status) {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = "";
  std::string url = "https://localhost:" + std::to_string(port) + "/healthz";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   via == Via::Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (via == Via::Tls12) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode code = curl_easy_perform(curl);
  *status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(curl);
  return {code, error};
}

TEST(CompanionTls, AChainOfTheTestsOwnIsPresentedAndVerifiesAgainstItsRootAlone) {
  Pki pki;
  TempDir dir;
  writeFile(dir / "root.pem", pki.root.certPEM);
  const std::string chain = (dir / "chain.pem").string(), key = (dir / "leaf.key").string();
  struct Case {
    const Made* leaf;
    bool byEnv;  // TARNWICK_TLS_CERT and TARNWICK_TLS_KEY instead of the flags
  };
  for (const Case& k : {Case{&pki.leaf, false}, Case{&pki.rsaLeaf, false}, Case{&pki.leaf, true},
                        Case{&pki.rsaLeaf, true}}) {
    const Made* leaf = k.leaf;
    SCOPED_TRACE(std::string(leaf == &pki.leaf ? "P-256 leaf" : "RSA leaf") +
                 (k.byEnv ? " from the environment" : " from the flags"));
    writeFile(dir / "chain.pem", leaf->certPEM + pki.mid.certPEM);
    writeFile(dir / "leaf.key", leaf->keyPEM);
    const std::vector<std::string> certOut = {"--cert-out", (dir / "out.pem").string()};
    std::vector<std::string> flags = {"--tls-cert", chain, "--tls-key", key};
    flags.insert(flags.end(), certOut.begin(), certOut.end());
    Companion c =
        k.byEnv ? Companion(dir, certOut, {{"TARNWICK_TLS_CERT", chain}, {"TARNWICK_TLS_KEY", key}})
                : Companion(dir, flags);
    ASSERT_NE(c.adminPort, 0) << c.server->log();
    // What the listener presents, leaf first: the chain as loaded.
    EXPECT_EQ(c.admin("GET", "/admin/cert").body, leaf->certPEM + pki.mid.certPEM);
    EXPECT_EQ(readFile(dir / "out.pem"), leaf->certPEM + pki.mid.certPEM);
    // Sequential connections, some after the pool threads have settings of their own.
    for (int i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long status = 0;
      auto [code, error] =
          verifiedGet(c.server->httpsPort(), dir / "root.pem", static_cast<Via>(i % 3), &status);
      EXPECT_EQ(code, CURLE_OK) << error;
      EXPECT_EQ(status, 200);
    }
  }
  // The same root does not vouch for the default self-signed certificate.
  Companion plain(dir);
  long status = 0;
  EXPECT_EQ(verifiedGet(plain.server->httpsPort(), dir / "root.pem", Via::Http2, &status).first,
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST(CompanionTls, AClientRefusesAnExpiredLeafAndALeafForAnotherHost) {
  Pki pki;
  TempDir dir;
  writeFile(dir / "root.pem", pki.root.certPEM);
  struct Case {
    const char* name;
    const Made* leaf;
    const char* why;  // in curl's error text
  };
  const Case cases[] = {{"expired", &pki.expired, "expired"},
                        {"another host", &pki.otherHost, "localhost"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    writeFile(dir / "chain.pem", k.leaf->certPEM + pki.mid.certPEM);
    writeFile(dir / "leaf.key", k.leaf->keyPEM);
    Companion c(dir, {"--tls-cert", (dir / "chain.pem").string(), "--tls-key",
                      (dir / "leaf.key").string()});
    ASSERT_NE(c.adminPort, 0) << c.server->log();
    for (Via via : {Via::Http2, Via::Http11}) {
      long status = 0;
      auto [code, error] = verifiedGet(c.server->httpsPort(), dir / "root.pem", via, &status);
      EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION) << error;
      EXPECT_NE(error.find(k.why), std::string::npos) << error;
    }
  }
}

// Settings that cannot serve end the start with status 2 and one line, before anything
// listens.
TEST(CompanionTls, BadStartSettingsEndTheStartWithOneLineAndStatusTwo) {
  Pki pki;
  TempDir dir;
  writeFile(dir / "leaf.pem", pki.leaf.certPEM);
  writeFile(dir / "leaf.key", pki.leaf.keyPEM);
  writeFile(dir / "other.key", pki.otherHost.keyPEM);
  writeFile(dir / "bad.json", R"({"certs":{"a":{"name":"b"}}})");
  const std::string d = (dir / "").string();
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole of standard error
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  const Case cases[] = {
      {{"--tls-cert", d + "leaf.pem", "--tls-key", d + "other.key"},
       "tarnwick: TLS certificate: the key in " + d + "other.key does not belong to the first " +
           "certificate in " + d + "leaf.pem"},
      {{"--tls-cert", d + "missing.pem", "--tls-key", d + "leaf.key"},
       "tarnwick: TLS certificate: " + d + "missing.pem: cannot read: No such file or directory"},
      {{"--tls-cert", d + "leaf.key", "--tls-key", d + "leaf.key"},
       "tarnwick: TLS certificate: " + d + "leaf.key holds no PEM certificate"},
      {{"--tls-cert", d + "leaf.pem", "--tls-key", d + "leaf.pem"},
       "tarnwick: TLS certificate: " + d +
           "leaf.pem holds no readable private key (PEM, not "
           "encrypted)"},
      {{"--tls-key", d + "leaf.key"},
       "tarnwick: --tls-key needs --tls-cert: a key without its certificate"},
      {{"--tls-cert", d + "leaf.pem"},
       "tarnwick: --tls-cert needs --tls-key: a certificate without its key"},
      {{"--state-file", d + "bad.json"},
       "tarnwick: state file " + d + "bad.json: \"certs\" entry \"a\" has another \"name\""},
      {{"--state-file", d + "none.json"},
       "tarnwick: state file " + d + "none.json: cannot read: No such file or directory"},
      {{"--access-log=maybe"}, "tarnwick: invalid access log switch \"maybe\": want 1 or 0"},
      // The same settings from the environment are refused the same way.
      {{},
       "tarnwick: TLS certificate: the key in " + d + "other.key does not belong to the first " +
           "certificate in " + d + "leaf.pem",
       {{"TARNWICK_TLS_CERT", d + "leaf.pem"}, {"TARNWICK_TLS_KEY", d + "other.key"}}},
      {{},
       "tarnwick: --tls-key needs --tls-cert: a key without its certificate",
       {{"TARNWICK_TLS_KEY", d + "leaf.key"}}},
      {{},
       "tarnwick: state file " + d + "none.json: cannot read: No such file or directory",
       {{"TARNWICK_STATE_FILE", d + "none.json"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Server::Options o = defaultOptions();
    o.args = k.args;
    for (const auto& e : k.env) o.env.push_back(e);
    o.waitReady = false;
    Server server(o);
    EXPECT_EQ(server.waitExit(10), 2);
    EXPECT_EQ(server.log(), k.line + "\n");
    EXPECT_FALSE(canConnect(server.httpPort()));
  }
}

}  // namespace
}  // namespace e2e
