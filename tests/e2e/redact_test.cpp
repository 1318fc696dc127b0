// Redaction against the real binary: a password sent percent- or "+"-encoded is hidden in the
// access log and the journal alike, and a path that only shares the user name's letters is
// shown as the client sent it, so a test finds its request by that path.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// A password with a space, a slash, an at sign and a percent sign: each is encoded by a
// client that builds a query, and none is in the text the log would show if it was missed.
constexpr const char* kOddPassword = "Pw Very/Secret@1%";

TEST(Redaction, AnEncodedPasswordIsHiddenAndAPathWithTheUsersLettersIsKept) {
  TempDir dir;
  Server::Options o = defaultOptions();
  for (auto& [name, value] : o.env) {
    if (name == "TARNWICK_PASSWORD") value = kOddPassword;
  }
  ASSERT_EQ(std::string(kUser), "admin");
  o.args = {"--access-log", "--admin-addr", "127.0.0.1:0", "--ready-file",
            (dir / "ready.json").string()};
  Server server(o);
  // The harness waited for the ready file and read the admin port from it.
  ASSERT_NE(server.adminPort(), 0) << server.log();
  const std::string adminURL = "http://127.0.0.1:" + std::to_string(server.adminPort());

  // Each request, and the target the access log and the journal must show for it.
  struct Case {
    const char* name;
    Proto proto;
    const char* method;
    std::string target;
    std::string shown;
    std::string body;
  };
  const Case cases[] = {
      {"percent-encoded", Proto::Http11, "GET",
       "/mgmt/shared/authn/login?password=Pw%20Very%2FSecret%401%25",
       "/mgmt/shared/authn/login?password=(redacted)", ""},
      {"with + for the space, over HTTP/2", Proto::Http2Tls, "GET",
       "/mgmt/shared/authn/login?password=Pw+Very%2fSecret%401%25",
       "/mgmt/shared/authn/login?password=(redacted)", ""},
      {"as a value under another name", Proto::Http11, "GET",
       "/mgmt/tm/sys/crypto/cert?x=Pw%20Very%2FSecret%401%25",
       "/mgmt/tm/sys/crypto/cert?x=(redacted)", ""},
      {"a profile named after the user", Proto::Http11, "PATCH",
       "/mgmt/tm/ltm/profile/client-ssl/admin-web", "/mgmt/tm/ltm/profile/client-ssl/admin-web",
       R"({"ciphers":"admin-web-ciphers"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.url = urlFor(server, c.proto, c.target);
    r.proto = c.proto;
    r.withToken = true;
    r.headers = {"User-Agent: curl/7.88.1"};
    r.body = c.body;
    r.sendBody = !c.body.empty();
    Response res = perform(r);
    ASSERT_NE(res.status, 0) << res.error << "\n" << server.logTail();
  }

  std::string log;
  std::vector<std::string> lines;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    log = server.log();
    lines = accessLines(log);
    if (lines.size() >= std::size(cases)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << server.logTail();

  Request journalRequest;
  journalRequest.url = adminURL + "/admin/requests";
  journalRequest.withToken = true;
  Response journal = perform(journalRequest);
  ASSERT_EQ(journal.status, 200) << journal.error << "\n" << server.logTail();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_NE(lines[i].find(std::string(" method=") + c.method + " target=" + c.shown + " status="),
              std::string::npos)
        << lines[i];
    EXPECT_NE(journal.body.find("\"target\":\"" + c.shown + "\""), std::string::npos)
        << journal.body;
  }
  // The header and the body that hold the user's letters are kept too.
  EXPECT_NE(journal.body.find(R"(["User-Agent","curl/7.88.1"])"), std::string::npos)
      << journal.body;
  EXPECT_NE(journal.body.find(R"("body":"{\"ciphers\":\"admin-web-ciphers\"}")"), std::string::npos)
      << journal.body;
  // No form of the password, in either record.
  for (const char* form : {"Pw%20Very", "Pw+Very", "Pw Very", "Pw\\x20Very", "Secret%40", "Secret@",
                           "%2FSecret", "%2fSecret"}) {
    EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << server.logTail();
    EXPECT_EQ(journal.body.find(form), std::string::npos) << form << "\n" << journal.body;
  }
}

}  // namespace
}  // namespace e2e
