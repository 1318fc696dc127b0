// The dashboard's server side against the real binary: the page and its files as built from
// ui/, the headers they carry and the replies around them that must not change, the journal
// cursor (?after=ID), and GET /admin/info. What the page does with them is checked in a real
// browser by tests/browser/test_dashboard.py.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "http/openssl.h"
#include "json/reader.h"

using namespace tarnwick;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A tarnwick with the admin listener on a port the kernel chose, its ready file in a
// directory of its own.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-dashboard-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Server::Options o = defaultOptions();
    o.args = {"--admin-addr", "127.0.0.1:0", "--ready-file", (dir_ / "ready.json").string()};
    server_ = std::make_unique<Server>(o);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string ready;
    while (ready.find('}') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ready = readFile(dir_ / "ready.json");
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"re("admin":"127\.0\.0\.1:(\d+)")re")))
        << server_->log();
    adminPort_ = std::stoi(m[1]);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  Response admin(const std::string& method, const std::string& path, bool token = true) const {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
    if (token) r.headers.push_back(std::string("X-Tarn-Auth-Token: ") + kToken);
    return perform(r);
  }

  json::Object adminJSON(const std::string& path) const {
    Response r = admin("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    json::ReadResult read = json::readObject(r.body);
    EXPECT_EQ(read.kind, json::ReadResult::Kind::Object) << r.body;
    return read.object;
  }

  // The ids of the journal entries GET /admin/requests`query` answers, and its firstId.
  std::vector<double> ids(const std::string& query, double* firstId = nullptr) const {
    json::Object o = adminJSON("/admin/requests" + query);
    if (firstId) *firstId = o["firstId"].asNumber() ? *o["firstId"].asNumber() : -1;
    std::vector<double> out;
    if (const json::Array* entries = o["requests"].asArray()) {
      for (const json::Value& e : *entries) {
        const json::Value* id = &e.asObject()->at("id");
        out.push_back(id->asNumber() ? *id->asNumber() : -1);
      }
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
  int adminPort_ = 0;
};

TEST_F(Dashboard, ThePageAndItsFilesAreTheRepoFilesServedWithoutTokenUnderThePolicy) {
  const fs::path ui = fs::path(__FILE__).parent_path() / ".." / ".." / "ui";
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/admin/", "index.html", "text/html; charset=utf-8"},
      {"/admin/ui", "index.html", "text/html; charset=utf-8"},
      {"/admin/ui/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/admin/ui/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
      {"/admin/ui/favicon.svg", "favicon.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = admin("GET", c.path, /*token=*/false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, readFile(ui / c.file));
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    std::string csp = r.header("Content-Security-Policy");
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                  "connect-src 'self'", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    }
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  }
}

TEST_F(Dashboard, TheRepliesAroundThePageAreUnchanged) {
  struct Case {
    const char* method;
    const char* path;
    bool token;
    long status;
    const char* body;  // "" to skip
  };
  const Case cases[] = {
      {"GET", "/admin/nothing", true, 404, "404 page not found\n"},
      {"GET", "/admin/state/", true, 404, "404 page not found\n"},
      {"GET", "/admin/state", false, 401, "unauthorized\n"},
      {"GET", "/admin/requests?after=0", false, 401, "unauthorized\n"},
      {"GET", "/admin/info", false, 401, "unauthorized\n"},
      {"GET", "/admin/ui/missing.js", false, 404, ""},
      {"POST", "/admin/", false, 405, ""},
      {"GET", "/admin/state", true, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = admin(c.method, c.path, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Only the page and its files carry the page's policy.
    EXPECT_FALSE(r.hasHeader("Content-Security-Policy"));
  }
  // The page's own routes do not reach the appliance listeners.
  EXPECT_EQ(call(*server_, Proto::Http11, "GET", "/admin/").status, 404);

  // "/admin" without its slash, typed into a browser, lands on the page: the router's
  // redirect for a subtree asked for without its "/", on any method and without a token
  // (it tells nothing), keeping the query. It used to be the router's 404.
  struct Redirect {
    const char* method;
    const char* path;
    const char* location;
  };
  const Redirect redirects[] = {
      {"GET", "/admin", "/admin/"},    {"HEAD", "/admin", "/admin/"},
      {"POST", "/admin", "/admin/"},   {"PUT", "/admin", "/admin/"},
      {"DELETE", "/admin", "/admin/"}, {"GET", "/admin?x=1", "/admin/?x=1"},
  };
  for (const Redirect& c : redirects) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = admin(c.method, c.path, /*token=*/false);
    EXPECT_EQ(r.status, 301) << r.body;
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_FALSE(r.hasHeader("Content-Security-Policy"));
  }
  EXPECT_EQ(call(*server_, Proto::Http11, "GET", "/admin").status, 404);
}

TEST_F(Dashboard, TheJournalCursorGivesEachEntryOnceAndGoesOnAcrossAReset) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call(*server_, Proto::Http11, "GET", "/healthz").status, 200);
  double first = 0;
  EXPECT_EQ(ids("", &first), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(first, -1) << "firstId only with a cursor: the plain reply is as it was";
  EXPECT_EQ(ids("?after=0", &first), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(ids("?after=2"), (std::vector<double>{3}));
  EXPECT_EQ(ids("?after=3"), (std::vector<double>{}));
  EXPECT_EQ(ids("?x=1&after=1&y"), (std::vector<double>{2, 3}));

  // A reset empties the journal; the ids go on, so a reader's cursor misses nothing after it,
  // and firstId tells it to drop what it holds.
  ASSERT_EQ(admin("POST", "/admin/reset").status, 200);
  EXPECT_EQ(ids("?after=3", &first), (std::vector<double>{}));
  EXPECT_EQ(first, 4);
  ASSERT_EQ(call(*server_, Proto::Http2Tls, "GET", "/healthz").status, 200);
  EXPECT_EQ(ids("?after=3", &first), (std::vector<double>{4}));
  EXPECT_EQ(first, 4);

  for (const char* bad : {"?after=", "?after=x", "?after=-1", "?after=1x", "?after=+1",
                          "?after=184467440737095516160"}) {
    SCOPED_TRACE(bad);
    Response r = admin("GET", std::string("/admin/requests") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "after= takes an entry id (digits)\n");
  }
}

std::string derFingerprint(const std::string& pem) {
  http::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  http::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  std::string out;
  char byte[4];
  for (unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%s%02X", out.empty() ? "" : ":", b);
    out += byte;
  }
  return out;
}

TEST_F(Dashboard, InfoShowsTheListenersTheCountAndTheCertificate) {
  ASSERT_EQ(call(*server_, Proto::Http11, "GET", "/healthz").status, 200);
  ASSERT_EQ(call(*server_, Proto::Http2Tls, "GET", "/nothing").status, 404);
  json::Object info = adminJSON("/admin/info");
  const json::Object* listening = info["listening"].asObject();
  ASSERT_NE(listening, nullptr);
  auto at = [&](const char* name) {
    auto it = listening->find(name);
    return it != listening->end() && it->second.asString() ? *it->second.asString() : "";
  };
  EXPECT_EQ(at("admin"), "127.0.0.1:" + std::to_string(adminPort_));
  EXPECT_EQ(at("http"), "127.0.0.1:" + std::to_string(server_->httpPort()));
  EXPECT_EQ(at("https"), "127.0.0.1:" + std::to_string(server_->httpsPort()));
  ASSERT_TRUE(info["requests"].asNumber());
  EXPECT_EQ(*info["requests"].asNumber(), 2);
  ASSERT_TRUE(info["uptimeSeconds"].asNumber());
  EXPECT_GE(*info["uptimeSeconds"].asNumber(), 0);

  const json::Object* cert = info["certificate"].asObject();
  ASSERT_NE(cert, nullptr);
  std::string pem = server_->fetchCertPEM();
  EXPECT_EQ(*cert->at("sha256").asString(), derFingerprint(pem));
  EXPECT_EQ(*cert->at("subject").asString(), "CN=tarnwick");
  const json::Array* names = cert->at("dnsNames").asArray();
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ(*(*names)[1].asString(), "localhost");
  EXPECT_FALSE(cert->at("notAfter").asString()->empty());
  // The PEM the page offers for download is the one HTTPS presents.
  EXPECT_EQ(admin("GET", "/admin/cert").body, pem);

  // The page draws the store from this: every member of the store's JSON is a section or is
  // drawn inside one, but the byte count, which the page does not show.
  const json::Array* shape = info["store"].asArray();
  ASSERT_NE(shape, nullptr);
  std::string drawn;
  for (const json::Value& v : *shape) {
    const json::Object& section = *v.asObject();
    drawn += *section.at("member").asString() + ":" + *section.at("shows").asString();
    if (auto it = section.find("with"); it != section.end()) drawn += "+" + *it->second.asString();
    drawn += " ";
  }
  EXPECT_EQ(drawn,
            "certs:objects keys:objects profiles:objects+rawProfiles transactions:ids+txnCounter "
            "uploads:files ");

  // A reset empties the journal but not the count of what was served (fetching the PEM over
  // HTTPS was one more).
  ASSERT_EQ(admin("POST", "/admin/reset").status, 200);
  EXPECT_EQ(*adminJSON("/admin/info")["requests"].asNumber(), 3);
}

}  // namespace
}  // namespace e2e
