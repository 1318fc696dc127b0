// Every refused request leaves the store byte for byte as it was; a body cut short changes
// nothing it needed; deeply nested bodies neither crash nor hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "abuse_helpers.h"

namespace e2e::abuse {
namespace {

TEST(AbuseState, RefusedRequestsLeaveTheStoreByteIdentical) {
  constexpr size_t kMaxBody = 4096;
  constexpr long kMaxState = 65536;
  AdminServer s({"--max-body-bytes", std::to_string(kMaxBody), "--max-state-bytes",
                 std::to_string(kMaxState)});
  // Something of every kind in the store, then filled to within 800 bytes of its bound.
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/seed.pem",
                 "-----BEGIN CERTIFICATE-----\nseed\n-----END CERTIFICATE-----\n")
                .status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c1"})").status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k1"})").status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1",
                 R"({"cert":"c1","key":"k1"})")
                .status,
            200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/transaction").status, 200);  // txn-1
  for (int i = 0; i < 100; ++i) {
    long stored = s.storedBytes();
    ASSERT_GE(stored, 0);
    long room = kMaxState - 800 - stored;
    if (room <= 0) break;
    ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/shared/file-transfer/uploads/fill",
                   std::string(static_cast<size_t>(std::min<long>(room, 4000)), 'f'))
                  .status,
              200);
  }
  const std::string before = s.state();
  ASSERT_FALSE(before.empty());

  enum class Token { Good, None, Wrong, LowerBearer };
  struct Case {
    const char* name;
    Proto proto;
    std::string method;
    std::string path;
    std::string body;
    int status;  // 0: no reply (the connection was closed or reset)
    Token token = Token::Good;
    bool unsized = false;    // body without a declared length
    std::string fault = {};  // an admin fault rule added first
  };
  const std::string big(5000, 'x');                // past the body bound
  const std::string pad = std::string(2000, 'p');  // within it, past the store's room
  const std::string up = "/mgmt/shared/file-transfer/uploads/";
  const std::string cert = "/mgmt/tm/sys/crypto/cert", key = "/mgmt/tm/sys/crypto/key";
  const std::string txn = "/mgmt/tm/transaction", prof = "/mgmt/tm/ltm/profile/client-ssl/";
  const std::string login = "/mgmt/shared/authn/login";
  const auto h1 = Proto::Http11, h2 = Proto::Http2Tls, h1s = Proto::Http11Tls, h10 = Proto::Http10;
  const Case cases[] = {
      // 401
      {"401 upload", h1, "POST", up + "new", "abc", 401, Token::None},
      {"401 upload, wrong token", h2, "PUT", up + "seed.pem", "abc", 401, Token::Wrong},
      {"401 install cert", h1, "POST", cert, R"({"name":"c-new"})", 401, Token::None},
      {"401 install cert, lower-case bearer", h2, "POST", cert, R"({"name":"c-new"})", 401,
       Token::LowerBearer},
      {"401 delete cert", h1s, "DELETE", cert + "/c1", "", 401, Token::Wrong},
      {"401 install key", h2, "POST", key, R"({"name":"k-new"})", 401, Token::None},
      {"401 delete key", h1, "DELETE", key + "/k1", "", 401, Token::None},
      {"401 create transaction", h1, "POST", txn, "", 401, Token::None},
      {"401 create transaction over h2", h2, "POST", txn, "", 401, Token::Wrong},
      {"401 commit", h1, "PATCH", txn + "/txn-1", R"({"state":"VALIDATING"})", 401, Token::None},
      {"401 commit over h2", h2, "PUT", txn + "/txn-1", "", 401, Token::LowerBearer},
      {"401 profile merge", h1, "PATCH", prof + "p1", R"({"cert":"x"})", 401, Token::None},
      {"401 new profile", h2, "PUT", prof + "p2", R"({"cert":"x"})", 401, Token::Wrong},
      {"401 login, wrong password", h2, "POST", login,
       std::string(R"({"username":")") + kUser + R"(","password":"nope"})", 401},
      // 405
      {"405 cert GET", h1, "GET", cert, "", 405},
      {"405 cert PUT", h2, "PUT", cert, R"({"name":"c-new"})", 405},
      {"405 cert/NAME POST", h1, "POST", cert + "/c1", R"({"name":"c1"})", 405},
      {"405 key PATCH", h2, "PATCH", key, R"({"name":"k-new"})", 405},
      {"405 key/NAME GET", h1, "GET", key + "/k1", "", 405},
      {"405 transaction GET", h1, "GET", txn, "", 405},
      {"405 transaction PUT", h2, "PUT", txn, "{}", 405},
      {"405 profile DELETE", h1, "DELETE", prof + "p1", "", 405},
      {"405 profile POST", h2, "POST", prof + "p1", R"({"cert":"x"})", 405},
      {"405 login GET", h1, "GET", login, "", 405},
      // 400 bad body
      {"400 cert: unterminated object", h1, "POST", cert, "{", 400},
      {"400 cert: cut short", h2, "POST", cert, R"({"name":"c-new")", 400},
      {"400 cert: an array", h1, "POST", cert, "[1]", 400},
      {"400 key: a string", h2, "POST", key, R"("k-new")", 400},
      {"400 key: a bad literal", h1, "POST", key, R"({"name":tru})", 400},
      {"400 profile merge: not JSON", h1, "PATCH", prof + "p1", "{bad", 400},
      {"400 new profile: not JSON", h2, "PUT", prof + "p-new", "not json", 400},
      {"400 new profile: a number", h1, "PATCH", prof + "p-new", "12", 400},
      {"400 login: not JSON", h1, "POST", login, "{", 400},
      // 400 missing name
      {"400 cert: no name", h1, "POST", cert, R"({"x":1})", 400},
      {"400 cert: empty name", h2, "POST", cert, R"({"name":""})", 400},
      {"400 cert: a number as name", h1, "POST", cert, R"({"name":5})", 400},
      {"400 cert: null", h2, "POST", cert, "null", 400},
      {"400 key: no name", h1, "POST", key, "{}", 400},
      {"400 key: null name", h2, "POST", key, R"({"name":null})", 400},
      // 404 commit
      {"404 commit of an unknown id", h1, "PATCH", txn + "/txn-999", "", 404},
      {"404 commit, case differs", h2, "PATCH", txn + "/TXN-1", "", 404},
      {"404 commit, id with a suffix", h1, "POST", txn + "/txn-1x", "", 404},
      {"404 commit, id with a slash", h2, "DELETE", txn + "/txn-1/", "", 404},
      // 413
      {"413 upload", h1, "POST", up + "big", big, 413},
      {"413 upload, chunked", h1, "POST", up + "big", big, 413, Token::Good, true},
      {"413 upload over h2", h2, "POST", up + "big", big, 413},
      {"413 upload over h2 without a length", h2, "POST", up + "big", big, 413, Token::Good, true},
      {"413 upload over HTTP/1.0", h10, "POST", up + "seed.pem", big, 413},
      {"413 cert", h1s, "POST", cert, jsonWithMember("c-big", 5000), 413},
      {"413 profile merge", h2, "PATCH", prof + "p1", jsonWithMember("", 5000), 413},
      {"413 login", h1, "POST", login, big, 413},
      // 507
      {"507 new upload", h1, "POST", up + "new", pad, 507},
      {"507 append", h2, "POST", up + "seed.pem", pad, 507},
      {"507 cert", h1, "POST", cert, jsonWithMember("c-big", 2000), 507},
      {"507 cert replacing a smaller one", h2, "POST", cert, jsonWithMember("c1", 2000), 507},
      {"507 key", h2, "POST", key, jsonWithMember("k-big", 2000), 507},
      {"507 profile merge", h1, "PATCH", prof + "p1", jsonWithMember("", 2000), 507},
      {"507 new profile", h2, "PUT", prof + "p-big", jsonWithMember("", 2000), 507},
      // Redirects, unknown routes and bad targets never reach a handler.
      {"301 install at a path with //", h1, "POST", "/mgmt/tm//sys/crypto/cert",
       R"({"name":"c-redirect"})", 301},
      {"301 install at a path with /./", h2, "POST", "/mgmt/tm/sys/./crypto/cert",
       R"({"name":"c-redirect"})", 301},
      {"301 delete at a path with ..", h1, "DELETE", "/mgmt/tm/sys/crypto/cert/x/../c1", "", 301},
      {"301 upload without the trailing slash", h2, "POST", "/mgmt/shared/file-transfer/uploads",
       "abc", 301},
      {"301 commit at a path with //", h1, "PATCH", "/mgmt/tm/transaction//txn-1", "", 301},
      {"404 install at an unknown route", h1, "POST", "/mgmt/tm/sys/crypto/certs",
       R"({"name":"c-new"})", 404},
      {"400 install at a bad escape", h1, "POST", cert + "%zz", R"({"name":"c-new"})", 400},
      {"400 commit at a bad escape over h2", h2, "PATCH", txn + "/txn-1%g", "", 400},
      // Fault rules take the request before any handler.
      {"fault reply on install", h1, "POST", cert, R"({"name":"c-fault"})", 503, Token::Good, false,
       R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert","action":"reply","status":503,"times":1})"},
      {"fault close on commit", h2, "PATCH", txn + "/txn-1", "", 0, Token::Good, false,
       R"({"path":"/mgmt/tm/transaction/","action":"close","times":1})"},
      {"fault reset on upload", h2, "POST", up + "new", "abc", 0, Token::Good, false,
       R"({"path":"/mgmt/shared/file-transfer/uploads/","action":"reset","times":1})"},
      {"fault reset on delete over h1", h1, "DELETE", cert + "/c1", "", 0, Token::Good, false,
       R"({"method":"DELETE","action":"reset","times":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case against the store as it was just before it, so that one case that changes
    // the store does not hide or blame another.
    const std::string prior = s.state();
    if (!c.fault.empty()) {
      ASSERT_EQ(s.admin("POST", "/admin/faults", c.fault).status, 200);
    }
    int status = 0;
    std::string seen;
    {
      Request r;
      r.method = c.method;
      r.proto = c.proto;
      r.url = (c.proto == h2 || c.proto == h1s) ? s->httpsURL(c.path) : s->httpURL(c.path);
      r.body = c.body;
      switch (c.token) {
        case Token::Good:
          r.withToken = true;
          break;
        case Token::None:
          break;
        case Token::Wrong:
          r.headers.push_back(std::string("X-Tarn-Auth-Token: ") + kToken + "x");
          break;
        case Token::LowerBearer:
          r.headers.push_back(std::string("Authorization: bearer ") + kToken);
          break;
      }
      Response res = c.unsized ? performUnsized(r, 1000) : perform(r);
      status = static_cast<int>(res.status);
      seen = res.body + res.error;
    }
    EXPECT_EQ(status, c.status) << seen.substr(0, 300);
    EXPECT_EQ(s.state(), prior);
    if (!c.fault.empty()) s.admin("DELETE", "/admin/faults");
  }
  EXPECT_TRUE(s->running()) << s->log();
}

// A client that declares a body and stops sending before its end (and says so by closing its
// side): the request is incomplete, so whatever its route does with a body, it must change
// nothing, even when the bytes that did arrive happen to form a whole JSON object.
// A body cut short of its declared length: where the handler needs bytes that never came it
// refuses and changes nothing; where what came already holds the whole first JSON value, or
// the route never reads its body (transactions, deletes), the request takes effect, as the
// appliance's handlers read only as far as they need.
TEST(AbuseState, ARequestWhoseBodyWasCutShortChangesNothingItNeeded) {
  AdminServer s;
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c1"})").status,
            200);
  ASSERT_EQ(
      call(*s, Proto::Http11, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1", R"({"cert":"c1"})")
          .status,
      200);
  ASSERT_EQ(call(*s, Proto::Http11, "POST", "/mgmt/tm/transaction").status, 200);  // txn-1
  auto head = [](const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: a\r\n" + tokenLine() +
           "Content-Length: 100\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool applies = false;
  };
  const Case cases[] = {
      {"upload", head("POST", "/mgmt/shared/file-transfer/uploads/cut") + "abc"},
      {"chunked upload", "POST /mgmt/shared/file-transfer/uploads/cut HTTP/1.1\r\nHost: a\r\n" +
                             tokenLine() + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"install, the part sent cut mid-object",
       head("POST", "/mgmt/tm/sys/crypto/key") + R"({"name":)"},
      {"profile merge, cut mid-object",
       head("PATCH", "/mgmt/tm/ltm/profile/client-ssl/p1") + R"({"cert":"cu)"},
      {"install, the part sent a whole object",
       head("POST", "/mgmt/tm/sys/crypto/cert") + R"({"name":"c-cut"})", true},
      {"commit, whose body is never read", head("PATCH", "/mgmt/tm/transaction/txn-1") + "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prior = s.state();
    PlainConn conn(s->httpPort());
    conn.send(c.bytes);
    conn.shutdownWrite();
    std::string got = conn.readAll();
    RawReply r = parseReply(got);
    if (c.applies) {
      EXPECT_EQ(r.status, 200) << got;
      EXPECT_NE(s.state(), prior);
    } else {
      EXPECT_GE(r.status, 400) << got;
      EXPECT_EQ(s.state(), prior) << "answered " << r.status << ": " << r.body;
    }
  }
  EXPECT_TRUE(s->running()) << s->log();
}

// Deeply nested bodies: refused past the bound, stored and read back below it, and neither
// ends the process.
TEST(AbuseState, DeeplyNestedBodiesNeitherCrashNorHang) {
  AdminServer s;
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  const std::string tooDeep(1 << 20, '[');
  for (Proto p : {Proto::Http11, Proto::Http2Tls}) {
    SCOPED_TRACE(static_cast<int>(p));
    EXPECT_EQ(call(*s, p, "POST", "/mgmt/tm/sys/crypto/cert", tooDeep).status, 400);
    EXPECT_EQ(
        call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", "{\"x\":" + tooDeep).status,
        400);
    EXPECT_EQ(call(*s, p, "POST", "/mgmt/shared/authn/login", tooDeep).status, 400);
    EXPECT_EQ(s.admin("POST", "/admin/faults", tooDeep).status, 400);
    EXPECT_EQ(
        call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", "{\"x\":" + deep + "}").status,
        200);
    Response r = call(*s, p, "GET", "/mgmt/tm/ltm/profile/client-ssl/deep");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, deep));
    EXPECT_TRUE(contains(s.state(), deep));
    // Replacing the member frees the deep value.
    EXPECT_EQ(call(*s, p, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/deep", R"({"x":1})").status,
              200);
  }
  expectServing(*s);
}

}  // namespace
}  // namespace e2e::abuse
