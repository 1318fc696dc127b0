// The admin replies that need the token can carry the store, the journal and private keys: no
// cache may keep one and no browser may sniff one. The appliance listeners' replies and the
// dashboard's files stay as they were.
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

std::size_t count(const Response& res, const std::string& name) {
  std::size_t n = 0;
  for (const auto& [k, v] : res.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) ++n;
  }
  return n;
}

TEST(AdminHeaders, EveryTokenRouteReplyIsNotStoredAndNotSniffed) {
  TempDir dir;
  Server::Options o = defaultOptions();
  o.args = {"--admin-addr", "127.0.0.1:0", "--ready-file", (dir / "ready.json").string()};
  Server server(o);
  // The harness waited for the ready file and read the admin port from it.
  ASSERT_NE(server.adminPort(), 0) << server.log();
  const std::string admin = "http://127.0.0.1:" + std::to_string(server.adminPort());

  // An upload for /admin/uploads/NAME to answer with: the kind of bytes that must not be kept.
  Request up;
  up.method = "POST";
  up.url = server.httpURL("/mgmt/shared/file-transfer/uploads/site.key");
  up.body = "-----BEGIN PRIVATE KEY-----\nnot really\n-----END PRIVATE KEY-----\n";
  up.headers = {"Content-Type: application/octet-stream", "Content-Range: 0-" +
                                                              std::to_string(up.body.size() - 1) +
                                                              "/" + std::to_string(up.body.size())};
  up.withToken = true;
  Response uploaded = perform(up);
  ASSERT_EQ(uploaded.status, 200) << uploaded.error << uploaded.body << server.logTail();

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;
    bool withToken = true;
  };
  // The reset goes last: it empties the store the upload route answers from.
  const Case cases[] = {
      {"GET", "/admin/state", "", 200},
      {"GET", "/admin/state?uploads=bytes", "", 200},
      {"GET", "/admin/state?uploads=all", "", 400},
      {"PUT", "/admin/state", "{", 400},
      {"GET", "/admin/uploads/site.key", "", 200},
      {"GET", "/admin/uploads/absent", "", 404},
      {"GET", "/admin/requests", "", 200},
      {"GET", "/admin/requests?after=x", "", 400},
      {"GET", "/admin/cert", "", 200},
      {"PATCH", "/admin/cert", "", 405},
      {"GET", "/admin/faults", "", 200},
      {"POST", "/admin/faults", "{}", 400},
      {"DELETE", "/admin/faults", "", 200},
      {"GET", "/admin/info", "", 200},
      {"POST", "/admin/info", "", 405},
      {"GET", "/admin/state", "", 401, false},
      {"GET", "/admin/uploads/site.key", "", 401, false},
      {"GET", "/admin/info", "", 401, false},
      {"POST", "/admin/reset", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.withToken ? "" : " without the token"));
    Request r;
    r.method = c.method;
    r.url = admin + c.path;
    r.body = c.body;
    r.sendBody = !c.body.empty();
    r.withToken = c.withToken;
    Response res = perform(r);
    ASSERT_EQ(res.status, c.status) << res.error << "\n" << res.body << server.logTail();
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(count(res, "Cache-Control"), 1u);
    EXPECT_EQ(count(res, "X-Content-Type-Options"), 1u);
  }

  // The dashboard's files hold no data and keep their own rule; the appliance listeners'
  // replies carry neither field.
  Request page;
  page.url = admin + "/admin/";
  Response shown = perform(page);
  ASSERT_EQ(shown.status, 200) << shown.error;
  EXPECT_EQ(shown.header("Cache-Control"), "no-cache");
  for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
    SCOPED_TRACE(protoName(proto));
    Response res = call(server, proto, "GET", "/mgmt/tm/ltm/profile/client-ssl/none");
    ASSERT_NE(res.status, 0) << res.error << server.logTail();
    EXPECT_FALSE(res.hasHeader("Cache-Control"));
    res = call(server, proto, "GET", "/healthz");
    ASSERT_EQ(res.status, 200) << res.error << server.logTail();
    EXPECT_FALSE(res.hasHeader("Cache-Control"));
    EXPECT_FALSE(res.hasHeader("X-Content-Type-Options"));
  }
}

}  // namespace
}  // namespace e2e
