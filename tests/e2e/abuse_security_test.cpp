// Secrets never reach the log or the journal, no header is injected through a redirect, the
// redirect link is HTML-escaped, and the private key never leaves memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

// Sends a live server failing logins, bad tokens, broken requests and awkward redirect targets,
// then searches what it wrote or answered for text that must not be there. Each test starts its
// own server, so the log, journal and descriptors it inspects hold only its own traffic. The first
// test sends everything before it reads the log and journal once. The two redirect tests judge
// each reply as it comes, over HTTP/1.1 and HTTP/2. The last gathers replies into one list,
// searches it, then examines the running process through /proc before stopping it.
TEST(AbuseSecurity, SecretsNeverReachTheLogOrTheJournalWhateverFails) {
  // A user name of its own: "admin" appears in the log's start-up lines anyway.
  const std::string user = "deploy-robot-q7x";
  AdminServer s({}, {{"TARNWICK_USER", user}});
  const std::string token = kToken, password = kPassword;
  const std::string login = "/mgmt/shared/authn/login";
  // Plain concatenation with no JSON escaping, so neither value may hold a quote or a backslash.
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
  // Each entry must be refused yet carry at least one secret whole. In "unterminated body", the
  // first 43 characters run up to the quote that opens the password, so a cut at 50 sends the full
  // user name and at most 7 characters of the password.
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
    // The entries fail for different reasons (credentials, method, path, escape), so only success
    // is ruled out here, not one status demanded.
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
      // The token is not requested through withToken, so the header under test is the only
      // credential offered.
      r.headers = {h};
      EXPECT_EQ(perform(r).status, 401);
    }
  }
  // Bad requests and failed handshakes that carry the secrets.
  rawExchange(s->httpPort(),
              "GET /healthz HTTP/1.1\r\nX-Tarn-Auth-Token: " + token + "\r\nBroken header\r\n\r\n");
  // The declared 9999 bytes never arrive: the server holds the credentials in a request that stays
  // incomplete.
  rawExchange(s->httpPort(),
              "POST " + login + " HTTP/1.1\r\nHost: a\r\nContent-Length: 9999\r\n\r\n" +
                  creds(user, password),
              0.2);
  // Cleartext HTTP sent to the TLS port, so the secrets are part of the very bytes the handshake
  // fails on.
  rawExchange(s->httpsPort(), "POST " + login + " HTTP/1.1\r\nX-Tarn-Auth-Token: " + token +
                                  "\r\n\r\n" + creds(user, password));
  // The explicit length 5 is needed because the fourth byte is zero: read as a C string, the
  // prefix would end after three bytes.
  rawExchange(s->httpsPort(), std::string("\x16\x03\x01\x00\x10", 5) + token);
  probeTls(s->httpsPort(), {{"spdy/1"}, 0, 0, password});
  probeTls(s->httpsPort(), {{}, TLS1_VERSION, TLS1_1_VERSION, user});
  {
    H2Conn c(s->httpsPort());
    if (c.ready()) {
      // A well-formed request on stream 1 carries the password, then stream 3 sends a header block
      // that cannot be decoded. In HPACK its leading 0xff bytes start an index of at least 127 +
      // 127 + 127 * 128 = 16510, far past a table of default size. Such an error ends the whole
      // connection, hence the wait for the close rather than for a reply.
      c.send(headersFrame(1, requestFields("POST", login, {{"X-Password", password}}), true) +
             frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3, "\xff\xff\xff" + token));
      c.waitClosed();
    }
  }

  std::string log = s->log();
  std::string journal = s.admin("GET", "/admin/requests").body;
  // An empty journal would pass the search below without proving anything; the marker shows that
  // requests were recorded and masked.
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
      // When no target follows the hit, find returns npos and substr would throw; clamped to the
      // size, it yields an empty text and the failure is still reported.
      size_t t = std::min(journal.find("\"target\":", at), journal.size());
      ADD_FAILURE() << "the journal holds the " << what << " of the request to "
                    << journal.substr(t, journal.find(',', t) - t);
    }
  }
}

// What a redirect's Location and link may hold: only visible ASCII, a path of this host, and
// nothing that starts a header of its own.
void expectCleanRedirect(int status, const Fields& headers) {
  // Lower case, as the lookup lowers each name first. A header that slipped in, say Set-Cookie,
  // fails here even when its value is clean.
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
  // Stricter than the check on header values above: a space is fine in a Date but not in a
  // Location.
  for (unsigned char c : location) EXPECT_TRUE(c > 0x20 && c < 0x7f) << location;
  EXPECT_EQ(location[0], '/') << location;
  if (location.size() > 1) {
    // Clients read "//host" as a link to another host, and browsers treat "/\host" alike. So
    // "///evil.example" must not come back as "//evil.example".
    EXPECT_NE(location[1], '/') << "another host: " << location;
    EXPECT_NE(location[1], '\\') << "another host: " << location;
  }
}

TEST(AbuseSecurity, NoHeaderInjectionThroughARedirect) {
  Server server(abuseOptions());
  // Many of these need cleaning, as "/a/../b" becomes "/b", which is what leads to a redirect that
  // echoes the rest. The entry with a raw zero byte gives its length, 9, or it would end after
  // "b".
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
      // The target goes out as it is. With "\r\nX-Injected: yes" in it, the request line ends
      // early and the rest arrives as a request header; what counts is that the reply does not
      // repeat it as one of its own.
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
      // Here the target travels as a length-prefixed field value, so CR, LF and zero bytes reach
      // the server inside the path instead of splitting the request.
      c.send(headersFrame(1, requestFields("GET", t), true));
      H2Reply r = c.await(1);
      EXPECT_TRUE(r.reset || r.status == 301 || r.status == 400 || r.status == 404) << r.status;
      Fields plainHeaders;
      for (const auto& h : r.headers) {
        // Pseudo-headers such as ":status" are not in the allowed set and would be reported as
        // unexpected.
        if (h.first[0] != ':') plainHeaders.push_back(h);
      }
      expectCleanRedirect(r.status, plainHeaders);
    }
  }
  expectServing(server);
}

TEST(AbuseSecurity, TheRedirectLinkIsHtmlEscaped) {
  Server server(abuseOptions());
  struct Case {
    std::string target;
    std::string location;  // the cleaned target, as sent
    std::string body;      // the link to it, escaped
  };
  // The same target is expected in two forms: unescaped in Location, HTML-escaped in the link.
  // Percent escapes stay as they are in both, so %22 never turns into a quote.
  const Case cases[] = {
      {"/a/../x'y&z", "/x'y&z", R"(<a href="/x&#39;y&amp;z">Moved Permanently</a>.)"},
      {"/a/../b?q='\"><script>alert(1)</script>&r=1", "/b?q='\"><script>alert(1)</script>&r=1",
       R"(<a href="/b?q=&#39;&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;r=1">)"
       R"(Moved Permanently</a>.)"},
      {"/a/../%22%3Cb%3E%27", "/%22%3Cb%3E%27",
       R"(<a href="/%22%3Cb%3E%27">Moved Permanently</a>.)"},
      {"/a/../%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E",
       "/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E",
       R"(<a href="/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E">Moved Permanently</a>.)"},
      {"/mgmt/tm/ltm/profile/client-ssl?a=\"><script>alert(1)</script>",
       "/mgmt/tm/ltm/profile/client-ssl/?a=\"><script>alert(1)</script>",
       R"(<a href="/mgmt/tm/ltm/profile/client-ssl/?a=&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">)"
       R"(Moved Permanently</a>.)"},
      {"/mgmt/tm/ltm/profile/client-ssl?a=%22%3E%3Cscript%3E'",
       "/mgmt/tm/ltm/profile/client-ssl/?a=%22%3E%3Cscript%3E'",
       R"(<a href="/mgmt/tm/ltm/profile/client-ssl/?a=%22%3E%3Cscript%3E&#39;">)"
       R"(Moved Permanently</a>.)"},
      {"/mgmt/shared/file-transfer/uploads?'&\"", "/mgmt/shared/file-transfer/uploads/?'&\"",
       R"(<a href="/mgmt/shared/file-transfer/uploads/?&#39;&amp;&#34;">Moved Permanently</a>.)"},
  };
  auto check = [](const Case& c, const std::string& location, const std::string& body) {
    EXPECT_EQ(location, c.location);
    EXPECT_EQ(body, c.body + "\n\n");
    // The first quoted text in the body is the href. With no quote at all, open is npos, open + 1
    // wraps to 0 and close is npos too, so the assertion stops before substr.
    size_t open = body.find('"'), close = body.find('"', open + 1);
    ASSERT_NE(close, std::string::npos);
    std::string href = body.substr(open + 1, close - open - 1);
    // The ampersand is left out of the set because the escapes themselves, such as &#39;, contain
    // it.
    EXPECT_EQ(href.find_first_of("<>\"'"), std::string::npos) << href;
    EXPECT_FALSE(contains(body, "<script")) << body;
    EXPECT_FALSE(contains(body, "<img")) << body;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    {
      SCOPED_TRACE("HTTP/1.1");
      PlainConn conn(server.httpPort());
      conn.send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      conn.shutdownWrite();
      RawReply r = parseReply(conn.readAll());
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      check(c, r.header("Location"), r.body);
    }
    {
      SCOPED_TRACE("HTTP/2");
      H2Conn conn(server.httpsPort());
      ASSERT_TRUE(conn.ready());
      conn.send(headersFrame(1, requestFields("GET", c.target), true));
      H2Reply r = conn.await(1);
      EXPECT_EQ(r.status, 301);
      check(c, r.header("location"), r.body);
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
  // The working directory belongs to the whole test process, so it must be restored even if the
  // start throws. The exception is swallowed here and shows up as a null sp below.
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
  // Stores the certificate so that /admin/uploads/server.crt below has something to give back.
  call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/server.crt", certPEM);
  for (const char* path : {"/admin/cert", "/admin/state", "/admin/requests", "/admin/faults",
                           "/admin/uploads/server.crt", "/admin/nope"}) {
    keep(s.admin("GET", path));
  }
  served.push_back(probeTls(s->httpsPort(), {{"h2"}, 0, 0, "localhost"}).certPEM);
  served.push_back(s->fetchCertPEM());
  // Taken last, so that it covers all the requests above.
  served.push_back(s->log());
  for (const auto& text : served) {
    // Matches any PEM label that ends this way, "RSA PRIVATE KEY" included.
    EXPECT_FALSE(contains(text, "PRIVATE KEY")) << text.substr(0, 400);
  }

  // No file appeared where the server runs, and it holds none open.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            std::filesystem::canonical(dir));
  // Means something only together with the check above that the server really runs in this
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    // A descriptor may be closed between the listing and this call. The error code keeps that from
    // throwing, and the stat below then fails and skips the entry.
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    // stat follows the link to the open file itself, so a file already deleted but still held open
    // is found too. Sockets, pipes and devices are passed over.
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The harness's log file, standard error and any copy of it the fork left open; nothing
    // else may be a regular file.
    if (target.rfind("/tmp/tarnwick-log-", 0) == 0) continue;
    // A run under faketime: libfaketime's own shared clock, which it opens in every process.
    if (target.rfind("/dev/shm/faketime_shm_", 0) == 0) continue;
    ADD_FAILURE() << "fd " << fd << " is the regular file " << target;
  }
  // Stops the server before its working directory is removed; s refers to the same object and must
  // not be used from here on.
  sp.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e::abuse
