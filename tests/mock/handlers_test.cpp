// The route handlers, called in process on one state: the order of their checks and the exact
// texts, that a refused request changes nothing and leaves the lock free, the store's bound,
// and what each collection holds afterwards.
#include "mock/handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http/router.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mock/state.h"
#include "request_helper.h"

using namespace tarnwick;

namespace {

using HandlerFn = RouteHandler;

using handler_tests::kToken;
using handler_tests::makeRequest;
constexpr const char* kNoToken = "";

// Names follow kUploads and kProfiles directly, which is why these two end in a slash. kCert, kKey
// and kTxn are themselves the paths for installing or creating, and the tests put the slash in
// when they delete or commit.
const std::string kLogin = "/mgmt/shared/authn/login";
const std::string kUploads = "/mgmt/shared/file-transfer/uploads/";
const std::string kCert = "/mgmt/tm/sys/crypto/cert";
const std::string kKey = "/mgmt/tm/sys/crypto/key";
const std::string kTxn = "/mgmt/tm/transaction";
const std::string kProfiles = "/mgmt/tm/ltm/profile/client-ssl/";

// Bytes shown so that a failing comparison is readable.
std::string printable(const std::string& bytes) {
  std::string out;
  // Unsigned, because a negative char shifted right would index before the start of hex; as it is,
  // 0xFF gives the digits 15 and 15 and prints as \xff.
  for (unsigned char ch : bytes) {
    // A backslash is written as \x5c too, so that an escape in the output cannot be confused with
    // the same characters in the data. Other printable ASCII passes unchanged, and a line feed
    // becomes \x0a.
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out.push_back(static_cast<char>(ch));
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// Everything a request may change, as text, so that a difference reads as a diff.
std::string dumpState(const state& s) {
  // Held for the whole dump, so the text describes one moment. Shared mode is enough, as nothing
  // is changed here.
  std::shared_lock lock(s.mu);
  std::string out;
  for (const auto& [name, bytes] : s.held().uploads) {
    out += "upload " + printable(name) + " = " + printable(bytes) + "\n";
  }
  // The maps iterate in name order and toJSON sorts members, so equal collections give equal text.
  auto objects = [&out](const char* kind, const std::map<std::string, json::Object>& m) {
    for (const auto& [name, o] : m) {
      out +=
          std::string(kind) + " " + printable(name) + " = " + json::toJSON(json::Value(o)) + "\n";
    }
  };
  objects("cert", s.held().certs);
  objects("key", s.held().keys);
  objects("profile", s.held().profiles);
  for (const auto& [id, list] : s.held().transactions) {
    out += "txn " + printable(id) + " (" + std::to_string(list.size()) + ")\n";
  }
  // The two totals reveal side effects that leave the collections alike, such as an id used up by
  // a refused create or bytes counted for an upload that was turned down.
  out += "txnCounter " + std::to_string(s.txnCounter.load()) + "\n";
  out += "storedBytes " + std::to_string(s.storedBytes()) + "\n";
  return out;
}

// The form common to the error replies: the text with a line feed, sent as plain text that a
// client must not sniff as another type. With the check kept in one place, a refusal is tested for
// its headers too and not for its status alone.
void expectErrorReply(const http::Reply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status(), status);
  EXPECT_EQ(reply.body(), text + "\n");
  EXPECT_EQ(reply.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header().get("X-Content-Type-Options"), "nosniff");
}

class HandlerTest : public ::testing::Test {
 protected:
  // The default bound of 2^30 bytes is far above what the ordinary tests store, so they do not
  // meet a 507; BoundedStoreTest passes a small one.
  explicit HandlerTest(std::size_t maxStateBytes = std::size_t{1} << 30)
      : s(newState(Settings{kToken, "admin", "secret", maxStateBytes})) {}

  // Calls a handler and proves afterwards that no way out of it left the lock held.
  http::Reply call(HandlerFn handler, const http::Request& request) {
    http::Reply reply;
    // A lock on s->mu that the test itself still holds would make the check below fail, so tests
    // take their shared_lock after the last call.
    handler_tests::call(handler, *s, reply, request);
    // The handler ran on this thread, so a lock it leaked is this thread's to release: the
    // failure is reported and the following calls do not hang on it.
    EXPECT_TRUE(s->mu.try_lock()) << "lock left held by " << request.method << " "
                                  << request.target;
    s->mu.unlock();
    return reply;
  }

  http::Reply expectOK(HandlerFn handler, const http::Request& request) {
    http::Reply reply = call(handler, request);
    EXPECT_EQ(reply.status(), 200)
        << request.method << " " << request.target << ": " << reply.body();
    return reply;
  }

  // One of everything, so that a refused request that wrongly touched a collection shows.
  void seed() {
    // The refusal tables count on these names: upload u, cert a, key a, profile p and, as the
    // first create on a new state, txn-1. Renaming one would turn cases about stored entries into
    // cases about unknown ones.
    expectOK(handleUpload, makeRequest("POST", kUploads + "u", "abc"));
    expectOK(handleInstallCert, makeRequest("POST", kCert, R"({"name":"a","v":1})"));
    expectOK(handleInstallKey, makeRequest("POST", kKey, R"({"name":"a","v":2})"));
    expectOK(handleProfile, makeRequest("PUT", kProfiles + "p", R"({"cert":"a"})"));
    expectOK(handleCreateTxn, makeRequest("POST", kTxn));
  }

  // The tables fill this by position, so a new member belongs at the end and needs a default.
  // bodyError is the error with which the body stream breaks off; cases that leave out the last
  // two members send the right token and a body that ends normally.
  struct Refusal {
    const char* name;
    std::string method, target, body;
    int status;
    std::string text;
    std::string token = kToken;
    std::string bodyError = "";
  };

  // Seeds the state itself, so it wants a new one: on a second run the seeding would append to u
  // again and create txn-2. Callers that loop replace s first.
  void expectRefusals(HandlerFn handler, const std::vector<Refusal>& cases) {
    seed();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so a change is blamed on the request that made it and does not
      // fail the cases after it.
      std::string before = dumpState(*s);
      http::Reply reply =
          call(handler, makeRequest(c.method, c.target, c.body, c.token, c.bodyError));
      expectErrorReply(reply, c.status, c.text);
      EXPECT_EQ(dumpState(*s), before) << "a refused request changed the state";
    }
  }

  // A run of calls on one state, each with its expected status and exact reply body.
  struct Step {
    HandlerFn handler;
    std::string method, target, body;
    int status;
    std::string want;
    std::string token = kToken;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };

  void runScenarios(const std::vector<Scenario>& scenarios) {
    for (const auto& sc : scenarios) {
      SCOPED_TRACE(sc.name);
      // The new state takes over the bound of the old one, which is read before the assignment
      // destroys it. Starting afresh lets each scenario count its transaction ids from 1.
      s = newState(Settings{kToken, "admin", "secret", s->maxStateBytes});
      for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + st.method + " " + st.target);
        http::Reply reply = call(st.handler, makeRequest(st.method, st.target, st.body, st.token));
        EXPECT_EQ(reply.status(), st.status);
        EXPECT_EQ(reply.body(), st.want);
      }
    }
  }

  // Tests replace it to start afresh. A shared_lock on s->mu must be gone by then, as the mutex
  // dies with the old state.
  std::unique_ptr<state> s;
};

TEST(AuthOK, TokenForms) {
  // Headers are a list of pairs and not a map, because order and repeats matter: of two token
  // headers the first decides.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const std::string tok = kToken;
  // The token must match exactly in letter case and length. A non-empty token header is final, so
  // a wrong one is not rescued by a good Authorization, whereas an empty one is passed over.
  // Bearer must have its capital and one blank after it, and Authorization may also hold the bare
  // token.
  const std::vector<Case> cases = {
      {"token header", {{"X-Tarn-Auth-Token", tok}}, true},
      {"token header name in other case", {{"x-tarn-auth-token", tok}}, true},
      {"Authorization with Bearer", {{"Authorization", "Bearer " + tok}}, true},
      {"Authorization alone", {{"Authorization", tok}}, true},
      {"empty token header falls back", {{"X-Tarn-Auth-Token", ""}, {"Authorization", tok}}, true},
      {"first token header counts", {{"X-Tarn-Auth-Token", tok}, {"X-Tarn-Auth-Token", "x"}}, true},
      {"no headers", {}, false},
      {"scheme in small letters", {{"Authorization", "bearer " + tok}}, false},
      {"two blanks after Bearer", {{"Authorization", "Bearer  " + tok}}, false},
      {"Bearer and nothing", {{"Authorization", "Bearer "}}, false},
      {"wrong token header decides alone",
       {{"X-Tarn-Auth-Token", "wrong"}, {"Authorization", "Bearer " + tok}},
       false},
      {"later token header ignored",
       {{"X-Tarn-Auth-Token", "x"}, {"X-Tarn-Auth-Token", tok}},
       false},
      {"other letter case", {{"X-Tarn-Auth-Token", "TOK-0123456789"}}, false},
      {"one longer", {{"X-Tarn-Auth-Token", tok + "9"}}, false},
      {"one shorter", {{"X-Tarn-Auth-Token", tok.substr(0, tok.size() - 1)}}, false},
      {"prefix of the token", {{"X-Tarn-Auth-Token", "tok"}}, false},
  };
  std::unique_ptr<state> s = newState(Settings{kToken, "admin", "secret"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand and not with makeRequest, so that it carries exactly the headers of the case.
    http::Request r;
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(authOK(*s, r), c.want);
  }
}

TEST_F(HandlerTest, LoginRefusals) {
  // Correct credentials, so the cases that use it are refused for the method alone.
  const std::string ok = R"({"username":"admin","password":"secret"})";
  // The wanted answers fix the order of checks: method, then a body that decodes to an object,
  // then both members present as non-empty strings, then the comparison. A body of null counts as
  // an object without members, so it gets 401 and not 400, and a numeric username is reported as
  // missing.
  expectRefusals(
      handleLogin,
      {
          // The method check comes first and never reads the body.
          {"GET with a malformed body", "GET", kLogin, "{x", 405, "method not allowed"},
          {"GET with a broken body stream", "GET", kLogin, "", 405, "method not allowed", kToken,
           "unexpected EOF"},
          {"post in small letters", "post", kLogin, ok, 405, "method not allowed"},
          {"PUT", "PUT", kLogin, ok, 405, "method not allowed"},
          {"empty body", "POST", kLogin, "", 400, "bad body: EOF"},
          {"blanks and line breaks only", "POST", kLogin, " \r\n\t ", 400, "bad body: EOF"},
          {"body cut short", "POST", kLogin, R"({"username":"admin")", 400,
           "bad body: unexpected EOF", kToken, "unexpected EOF"},
          {"body a list", "POST", kLogin, "[]", 400,
           "bad body: cannot decode array into an object"},
          {"body not JSON", "POST", kLogin, "x", 400,
           "bad body: invalid character 'x' looking for beginning of value"},
          {"body null", "POST", kLogin, "null", 401, "missing credentials"},
          {"username a number", "POST", kLogin, R"({"username":1,"password":"secret"})", 401,
           "missing credentials"},
          {"password empty", "POST", kLogin, R"({"username":"admin","password":""})", 401,
           "missing credentials"},
          {"password absent", "POST", kLogin, R"({"username":"admin"})", 401,
           "missing credentials"},
          {"a token is no credential", "POST", kLogin, "{}", 401, "missing credentials"},
          {"password in other case", "POST", kLogin, R"({"username":"admin","password":"Secret"})",
           401, "unauthorized"},
          {"wrong user", "POST", kLogin, R"({"username":"root","password":"secret"})", 401,
           "unauthorized"},
      });
}

TEST_F(HandlerTest, LoginHandsOutTheTokenWithoutNeedingOne) {
  const std::string want =
      R"({"token":{"expirationMicros":9999999999,"name":"admin","timeout":3600,)"
      R"("token":"tok-0123456789"}})"
      "\n";
  for (const std::string& token : {std::string(kNoToken), std::string("wrong")}) {
    SCOPED_TRACE("token header '" + token + "'");
    // The body carries an unknown member and has text after the object; both are ignored, as
    // decoding stops at the end of the first value.
    http::Reply reply = call(
        handleLogin, makeRequest("POST", kLogin,
                                 R"({"password":"secret","username":"admin","x":1} junk)", token));
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.body(), want);
    EXPECT_EQ(
        reply.header().fields(),
        (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  }
  // A refused login leaves no trace: the right one still works afterwards.
  call(handleLogin, makeRequest("POST", kLogin, R"({"username":"admin","password":"x"})"));
  // The whole body is compared again, so the refused attempt changed neither the token nor its
  // lifetime.
  EXPECT_EQ(
      call(handleLogin, makeRequest("POST", kLogin, R"({"username":"admin","password":"secret"})"))
          .body(),
      want);
}

TEST(Login, NoLoginWhileCredentialsUnset) {
  std::unique_ptr<state> s = newState(Settings{kToken, "", ""});
  http::Reply reply;
  // The request carries both a username and a password, so the wanted answer is unauthorized and
  // not missing credentials.
  handler_tests::call(handleLogin, *s, reply,
                      makeRequest("POST", kLogin, R"({"username":"admin","password":"x"})"));
  expectErrorReply(reply, 401, "unauthorized");
}

TEST_F(HandlerTest, UploadRefusals) {
  // The token is checked before the body is read, as a broken body without a token still gets 401.
  // A body that breaks off is dropped whole: the four bytes that did arrive must not show up under
  // u. There is no 405 case, because an upload takes any method.
  expectRefusals(handleUpload,
                 {
                     {"no token", "POST", kUploads + "u", "more", 401, "unauthorized", kNoToken},
                     {"wrong token", "PUT", kUploads + "new", "more", 401, "unauthorized", "wrong"},
                     {"no token and a broken body", "POST", kUploads + "u", "x", 401,
                      "unauthorized", kNoToken, "unexpected EOF"},
                     {"body cut short", "POST", kUploads + "u", "part", 400,
                      "read body: unexpected EOF", kToken, "unexpected EOF"},
                     {"body cut short, new name", "POST", kUploads + "new", "", 400,
                      "read body: connection reset", kToken, "connection reset"},
                 });
}

TEST_F(HandlerTest, UploadNamesAndReplies) {
  struct Case {
    const char* name;
    std::string target;
    std::string stored;  // the key in uploads
    std::string reply;
  };
  // The name is everything after the route, decoded and without the query: my%20x%2Fy is stored as
  // my x/y. Slashes do not split it, and an empty name is a name like any other. The reply shows
  // the decoded name behind a fixed directory and escapes markup as the writer does.
  const std::vector<Case> cases = {
      {"plain name", kUploads + "a.pem", "a.pem",
       R"({"localFilePath":"/var/config/rest/downloads/a.pem"})"},
      {"empty name", kUploads, "", R"({"localFilePath":"/var/config/rest/downloads/"})"},
      {"nested name", kUploads + "dir/x.pem", "dir/x.pem",
       R"({"localFilePath":"/var/config/rest/downloads/dir/x.pem"})"},
      {"decoded name", kUploads + "my%20x%2Fy", "my x/y",
       R"({"localFilePath":"/var/config/rest/downloads/my x/y"})"},
      {"trailing slash kept", kUploads + "d/", "d/",
       R"({"localFilePath":"/var/config/rest/downloads/d/"})"},
      {"query plays no part", kUploads + "q.pem?offset=5", "q.pem",
       R"({"localFilePath":"/var/config/rest/downloads/q.pem"})"},
      {"markup escaped in the reply", kUploads + "%3Ca%26b%3E", "<a&b>",
       R"({"localFilePath":"/var/config/rest/downloads/\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case leaves exactly one entry to compare.
    s = newState(Settings{kToken, "", ""});
    http::Reply reply = expectOK(handleUpload, makeRequest("POST", c.target, "body"));
    EXPECT_EQ(reply.body(), c.reply + "\n");
    EXPECT_TRUE(reply.header().fields().empty());
    // Released at the end of the round, before the next one replaces s and with it the mutex.
    std::shared_lock lock(s->mu);
    EXPECT_EQ(s->held().uploads, (std::map<std::string, std::string>{{c.stored, "body"}}));
  }
}

TEST_F(HandlerTest, UploadAppendsEveryBodyWholeWhateverTheMethod) {
  // The length is given because the bytes begin with NUL, at which a plain literal would already
  // end.
  const std::string binary("\0\xff\r\n", 4);
  expectOK(handleUpload, makeRequest("POST", kUploads + "a.pem", "0123456789"));
  expectOK(handleUpload, makeRequest("POST", kUploads + "a.pem", "abcde"));
  expectOK(handleUpload, makeRequest("GET", kUploads + "a.pem", ""));
  expectOK(handleUpload, makeRequest("DELETE", kUploads + "a.pem", binary));
  // Content-Range is not looked at: a body always goes to the end.
  http::Request ranged = makeRequest("PUT", kUploads + "a.pem", "Z");
  // The range names the first byte, yet the wanted result has Z at the very end.
  ranged.headers.add("Content-Range", "bytes 0-0/1");
  expectOK(handleUpload, ranged);
  // An empty body to a new name still creates the entry.
  expectOK(handleUpload, makeRequest("GET", kUploads + "empty", ""));

  std::shared_lock lock(s->mu);
  // The bodies in order of arrival, 10 + 5 + 0 + 4 + 1 = 20 bytes, with the GET and the DELETE
  // treated as appends too.
  EXPECT_EQ(s->held().uploads, (std::map<std::string, std::string>{
                                   {"a.pem", "0123456789abcde" + binary + "Z"}, {"empty", ""}}));
}

// Lets the install and delete tests run unchanged over certs and keys, whose handlers are expected
// to behave alike.
struct ObjectKind {
  const char* name;
  HandlerFn install;
  HandlerFn remove;
  std::string installPath;
  // A pointer to member, applied as s->held().*k.collection. It names the collection and not one
  // state's instance of it, so it stays good when s is replaced.
  const std::map<std::string, json::Object> Collections::*collection;
};

// Must stay below kCert and kKey: globals in one file are initialized in order, and these entries
// copy the two strings.
const ObjectKind kKinds[] = {
    {"cert", handleInstallCert, handleDeleteCert, kCert, &Collections::certs},
    {"key", handleInstallKey, handleDeleteKey, kKey, &Collections::keys},
};

TEST_F(HandlerTest, InstallRefusals) {
  for (const ObjectKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // expectRefusals seeds the state it is given, so the key round must not start from what the
    // cert round left.
    s = newState(Settings{kToken, "admin", "secret"});
    const std::string& p = k.installPath;
    // Uses the seeded name a with another v, so an install that slipped through would change the
    // dump.
    const std::string body = R"({"name":"a","v":3})";
    // The order of checks is token, method, body, name. The first case breaks the first three at
    // once and must be answered for the token alone. A body of null passes as an object without
    // members and so gets missing name, a name must be a non-empty string, and of two name members
    // the later one counts.
    expectRefusals(
        k.install,
        {
            {"no token, wrong method, malformed body", "GET", p, "{x", 401, "unauthorized",
             kNoToken},
            {"wrong token", "POST", p, body, 401, "unauthorized", "wrong"},
            {"GET with a malformed body", "GET", p, "{x", 405, "method not allowed"},
            {"post in small letters", "post", p, body, 405, "method not allowed"},
            {"DELETE on the install path", "DELETE", p, body, 405, "method not allowed"},
            {"PUT with a broken stream", "PUT", p, "", 405, "method not allowed", kToken,
             "unexpected EOF"},
            {"empty body", "POST", p, "", 400, "bad body: EOF"},
            {"blanks only", "POST", p, "  \n\r\n", 400, "bad body: EOF"},
            {"cut inside the object", "POST", p, R"({"name":)", 400, "bad body: unexpected EOF"},
            {"stream cut short", "POST", p, R"({"name":"a")", 400, "bad body: unexpected EOF",
             kToken, "unexpected EOF"},
            {"body a list", "POST", p, R"([{"name":"a"}])", 400,
             "bad body: cannot decode array into an object"},
            {"body a string", "POST", p, R"("a")", 400,
             "bad body: cannot decode string into an object"},
            {"body a number", "POST", p, "12", 400,
             "bad body: cannot decode number into an object"},
            {"body true", "POST", p, "true", 400, "bad body: cannot decode bool into an object"},
            {"body null", "POST", p, "null", 400, "missing name"},
            {"no name", "POST", p, R"({"v":1})", 400, "missing name"},
            {"empty name", "POST", p, R"({"name":""})", 400, "missing name"},
            {"name a number", "POST", p, R"({"name":1})", 400, "missing name"},
            {"name a boolean", "POST", p, R"({"name":true})", 400, "missing name"},
            {"name null", "POST", p, R"({"name":null})", 400, "missing name"},
            {"name a list", "POST", p, R"({"name":["a"]})", 400, "missing name"},
            {"name an object", "POST", p, R"({"name":{"a":1}})", 400, "missing name"},
            {"later empty name wins", "POST", p, R"({"name":"a","name":""})", 400, "missing name"},
        });
  }
}

TEST_F(HandlerTest, InstallStoresTheWholeObjectAndReplacesIt) {
  for (const ObjectKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    s = newState(Settings{kToken, "", ""});
    // Text after the object is ignored, and the reply is the object in the writer's form: 1.0
    // becomes 1, 1e21 becomes 1e+21, and B moves to the front. A slash is an ordinary part of a
    // name.
    http::Reply first = expectOK(
        k.install,
        makeRequest("POST", k.installPath,
                    R"( {"name":"a/b","z":[1.0,{"y":null}],"B":1e21,"m":"<&>"} trailing {)"));
    EXPECT_EQ(first.body(),
              R"({"B":1e+21,"m":"\u003c\u0026\u003e","name":"a/b","z":[1,{"y":null}]})"
              "\n");
    EXPECT_TRUE(first.header().fields().empty());

    // The second object lacks z, B and m, so a merge would leave them behind and show in the
    // comparison below.
    http::Reply second =
        expectOK(k.install, makeRequest("POST", k.installPath, R"({"name":"a/b","only":true})"));
    EXPECT_EQ(second.body(), R"({"name":"a/b","only":true})"
                             "\n");
    std::shared_lock lock(s->mu);
    EXPECT_EQ(
        s->held().*k.collection,
        (std::map<std::string, json::Object>{
            {"a/b", json::Object{{"name", json::Value("a/b")}, {"only", json::Value(true)}}}}))
        << "a second install replaces, never merges";
  }
}

TEST_F(HandlerTest, CertAndKeyOfOneNameAreIndependent) {
  expectOK(handleInstallCert, makeRequest("POST", kCert, R"({"name":"n","kind":"cert"})"));
  expectOK(handleInstallKey, makeRequest("POST", kKey, R"({"name":"n","kind":"key"})"));
  // Were the two kinds kept in one collection, the key would have replaced the cert and this would
  // delete the key.
  expectOK(handleDeleteCert, makeRequest("DELETE", kCert + "/n"));
  std::shared_lock lock(s->mu);
  EXPECT_TRUE(s->held().certs.empty());
  ASSERT_EQ(s->held().keys.count("n"), 1u);
  EXPECT_EQ(s->held().keys.at("n").at("kind"), json::Value("key"));
}

TEST_F(HandlerTest, DeleteRefusals) {
  for (const ObjectKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    s = newState(Settings{kToken, "admin", "secret"});
    // Addresses the seeded object, so a refused request that removed it would show in the dump.
    const std::string p = k.installPath + "/a";
    expectRefusals(k.remove,
                   {
                       {"no token", "DELETE", p, "", 401, "unauthorized", kNoToken},
                       {"wrong token", "DELETE", p, "", 401, "unauthorized", "wrong"},
                       {"POST below the delete route", "POST", p, R"({"name":"a"})", 405,
                        "method not allowed"},
                       {"GET", "GET", p, "", 405, "method not allowed"},
                       {"delete in small letters", "delete", p, "", 405, "method not allowed"},
                   });
  }
}

TEST_F(HandlerTest, DeleteByDecodedNameAlwaysAnswersEmpty) {
  struct Case {
    const char* name;
    std::string suffix;   // after the delete route
    std::string removes;  // the name that must be gone afterwards; others stay
  };
  const std::vector<Case> cases = {
      {"encoded slash", "a%2Fb", "a/b"},
      {"plain slash", "a/b", "a/b"},
      {"encoded blank", "my%20cert", "my cert"},
      {"query plays no part", "x?force=1", "x"},
      {"trailing slash is part of the name", "x/", "x/"},
      {"never stored", "nope", ""},
      {"empty name", "", ""},
  };
  for (const ObjectKind& k : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      s = newState(Settings{kToken, "", ""});
      // x and x/ are stored side by side, along with names that need decoding, so a delete that
      // trims a slash or fails to decode takes the wrong one or none.
      const std::vector<std::string> names = {"a/b", "my cert", "x", "x/", "other"};
      for (const std::string& n : names) {
        expectOK(k.install, makeRequest("POST", k.installPath, R"({"name":")" + n + R"("})"));
      }
      // The second round deletes a name already gone and must get the same empty 200: the answer
      // does not tell whether anything was removed.
      for (int round = 0; round < 2; ++round) {
        http::Reply reply =
            call(k.remove, makeRequest("DELETE", k.installPath + "/" + c.suffix, "ignored {"));
        EXPECT_EQ(reply.status(), 200);
        EXPECT_EQ(reply.body(), "");
        EXPECT_TRUE(reply.header().fields().empty());
      }
      std::shared_lock lock(s->mu);
      const auto& objects = s->held().*k.collection;
      for (const std::string& n : names) {
        // The matching name goes and the rest stay; for x/ that means x is still there. In the
        // last two cases nothing matches, so all five stay.
        EXPECT_EQ(objects.count(n), n == c.removes ? 0u : 1u) << n;
      }
    }
  }
}

TEST_F(HandlerTest, CreateTxnRefusalsUseUpNoId) {
  // Here too the token comes before the method: a GET with a wrong token gets 401, the same GET
  // with the right one 405.
  expectRefusals(handleCreateTxn,
                 {
                     {"no token", "POST", kTxn, "", 401, "unauthorized", kNoToken},
                     {"wrong token, wrong method", "GET", kTxn, "", 401, "unauthorized", "wrong"},
                     {"GET", "GET", kTxn, "", 405, "method not allowed"},
                     {"post in small letters", "post", kTxn, "", 405, "method not allowed"},
                     {"DELETE", "DELETE", kTxn, "", 405, "method not allowed"},
                 });
  // seed() made txn-1; the refusals above used up nothing.
  EXPECT_EQ(expectOK(handleCreateTxn, makeRequest("POST", kTxn)).body(),
            R"({"state":"STARTED","transId":"txn-2"})"
            "\n");
}

TEST_F(HandlerTest, CommitRefusalsLeaveTheTransactionOpen) {
  const std::string p = kTxn + "/";
  // Ids are compared as text and not as numbers, so txn-01 and TXN-1 are unknown although txn-1 is
  // open. Seeding made one transaction, so txn-2 is the first id not yet given out.
  expectRefusals(handleCommitTxn,
                 {
                     {"no token", "POST", p + "txn-1", "", 401, "unauthorized", kNoToken},
                     {"wrong token", "PATCH", p + "txn-1", "", 401, "unauthorized", "wrong"},
                     {"empty id", "PATCH", p, "", 404, "transaction not found"},
                     {"trailing slash", "PATCH", p + "txn-1/", "", 404, "transaction not found"},
                     {"other letter case", "PATCH", p + "TXN-1", "", 404, "transaction not found"},
                     {"leading zero", "PATCH", p + "txn-01", "", 404, "transaction not found"},
                     {"never created", "PATCH", p + "txn-2", "", 404, "transaction not found"},
                     {"nested", "PATCH", p + "txn-1/x", "", 404, "transaction not found"},
                 });
  // A later commit with the token still completes it.
  EXPECT_EQ(expectOK(handleCommitTxn, makeRequest("PATCH", p + "txn-1")).body(),
            R"({"state":"COMPLETED","transId":"txn-1"})"
            "\n");
}

TEST_F(HandlerTest, Transactions) {
  const auto started = [](int n) {
    return R"({"state":"STARTED","transId":"txn-)" + std::to_string(n) + "\"}\n";
  };
  const auto completed = [](int n) {
    return R"({"state":"COMPLETED","transId":"txn-)" + std::to_string(n) + "\"}\n";
  };
  const std::string notFound = "transaction not found\n";
  const std::string c = kTxn + "/txn-";
  // Each scenario begins on a new state, so its first create must give txn-1. The rules shown are
  // that the counter moves forward and takes back no id, that a commit removes its id so a second
  // one finds nothing, and that method, body and query do not matter to a commit.
  runScenarios({
      {"ids count from 1 whether or not committed",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(2)},
        {handleCommitTxn, "PATCH", c + "1", "", 200, completed(1)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(3)}}},
      {"committing one id twice gives 404",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCommitTxn, "PATCH", c + "1", "", 200, completed(1)},
        {handleCommitTxn, "PATCH", c + "1", "", 404, notFound}}},
      {"ids are never reused after a commit",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCommitTxn, "POST", c + "1", "", 200, completed(1)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(2)},
        {handleCommitTxn, "POST", c + "1", "", 404, notFound},
        {handleCommitTxn, "POST", c + "2", "", 200, completed(2)}}},
      {"any method commits and the body plays no part",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(2)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(3)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(4)},
        {handleCreateTxn, "POST", kTxn, "", 200, started(5)},
        {handleCommitTxn, "PATCH", c + "1", R"({"state":"VALIDATING"})", 200, completed(1)},
        {handleCommitTxn, "POST", c + "2", "not json {", 200, completed(2)},
        {handleCommitTxn, "GET", c + "3", "", 200, completed(3)},
        {handleCommitTxn, "DELETE", c + "4", "", 200, completed(4)},
        {handleCommitTxn, "frobnicate", c + "5", "", 200, completed(5)}}},
      {"a query after the id plays no part",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCommitTxn, "PATCH", c + "1?async=true", "", 200, completed(1)}}},
      {"a commit refused for its token leaves the id open",
       {{handleCreateTxn, "POST", kTxn, "", 200, started(1)},
        {handleCommitTxn, "PATCH", c + "1", "", 401, "unauthorized\n", "wrong"},
        {handleCommitTxn, "PATCH", c + "1", "", 200, completed(1)}}},
  });
}

TEST_F(HandlerTest, ProfileRefusals) {
  // p is in the seeded state and q is not. Refusals on q show that a failed update creates no
  // profile, those on p that it alters none.
  const std::string stored = kProfiles + "p";
  const std::string fresh = kProfiles + "q";
  // Checks run in the order token, method, body. Methods are matched by exact case, so get and
  // patch are refused like DELETE, and HEAD does not pass for GET.
  expectRefusals(
      handleProfile,
      {
          {"no token GET", "GET", stored, "", 401, "unauthorized", kNoToken},
          {"no token PUT with a malformed body", "PUT", fresh, "{x", 401, "unauthorized", kNoToken},
          {"wrong token PATCH", "PATCH", stored, R"({"cert":"b"})", 401, "unauthorized", "wrong"},
          // The method check comes before the body is read.
          {"HEAD", "HEAD", stored, "", 405, "method not allowed"},
          {"POST with a malformed body", "POST", fresh, "{x", 405, "method not allowed"},
          {"DELETE never removes", "DELETE", stored, "", 405, "method not allowed"},
          {"get in small letters", "get", stored, "", 405, "method not allowed"},
          {"put in small letters", "put", fresh, R"({"cert":"b"})", 405, "method not allowed"},
          {"patch with a broken stream", "patch", stored, "", 405, "method not allowed", kToken,
           "unexpected EOF"},
          {"PUT empty body", "PUT", fresh, "", 400, "bad body: EOF"},
          {"PATCH empty body", "PATCH", stored, "", 400, "bad body: EOF"},
          {"PATCH not JSON", "PATCH", stored, "x", 400,
           "bad body: invalid character 'x' looking for beginning of value"},
          {"PUT a list", "PUT", stored, R"([{"cert":"b"}])", 400,
           "bad body: cannot decode array into an object"},
          {"PATCH a string", "PATCH", fresh, R"("b")", 400,
           "bad body: cannot decode string into an object"},
          {"PUT a number", "PUT", stored, "1", 400,
           "bad body: cannot decode number into an object"},
          {"PUT false", "PUT", fresh, "false", 400, "bad body: cannot decode bool into an object"},
          {"PATCH cut short", "PATCH", stored, R"({"cert":"b")", 400, "bad body: unexpected EOF",
           kToken, "unexpected EOF"},
      });
}

TEST_F(HandlerTest, ProfileReadAndMerge) {
  const auto get = [](const std::string& name, const std::string& want) {
    return Step{handleProfile, "GET", kProfiles + name, "", 200, want + "\n"};
  };
  const auto update = [](const char* method, const std::string& name, const std::string& body,
                         const std::string& want) {
    return Step{handleProfile, method, kProfiles + name, body, 200, want + "\n"};
  };
  // What a GET answers for a name that is not stored. It is made up for the reply from the
  // requested name, and reading it stores nothing.
  const auto fallback = [](const std::string& name) {
    return R"({"cert":"","chain":"","key":"","name":")" + name + "\"}";
  };
  // Creating and merging treat name differently. The first update of p stores the path's name over
  // the one sent, so {"name":"x","a":1} gives name p; a later one merges name like any other
  // member, so {"name":"x","b":2} turns it into x. The key in the store stays p either way.
  // Merging goes one level deep: an o of x and y that is sent {"z":3} keeps z alone.
  runScenarios({
      {"a name never stored gets the default each time",
       {get("p", fallback("p")), get("p", fallback("p")),
        update("PATCH", "q", R"({"cert":"c"})", R"({"cert":"c","name":"q"})"),
        get("p", fallback("p"))}},
      {"the empty name",
       {get("", fallback("")), update("PUT", "", R"({"cert":"c"})", R"({"cert":"c","name":""})"),
        get("", R"({"cert":"c","name":""})")}},
      {"a new profile holds only what was sent, and the path's name",
       {update("PUT", "p", R"({"key":"k","name":"other"})", R"({"key":"k","name":"p"})"),
        get("p", R"({"key":"k","name":"p"})"), get("other", fallback("other"))}},
      {"PATCH sets the members it carries and keeps the rest",
       {update("PUT", "p", R"({"cert":"c","key":"k","chain":"h"})",
               R"({"cert":"c","chain":"h","key":"k","name":"p"})"),
        update("PATCH", "p", R"({"key":"k2"})",
               R"({"cert":"c","chain":"h","key":"k2","name":"p"})"),
        get("p", R"({"cert":"c","chain":"h","key":"k2","name":"p"})")}},
      {"PUT merges exactly like PATCH",
       {update("PUT", "p", R"({"cert":"c","key":"k","chain":"h"})",
               R"({"cert":"c","chain":"h","key":"k","name":"p"})"),
        update("PUT", "p", R"({"key":"k2"})",
               R"({"cert":"c","chain":"h","key":"k2","name":"p"})")}},
      {"null is stored as null and removes nothing",
       {update("PUT", "p", R"({"cert":"c"})", R"({"cert":"c","name":"p"})"),
        update("PATCH", "p", R"({"cert":null,"x":null})", R"({"cert":null,"name":"p","x":null})"),
        get("p", R"({"cert":null,"name":"p","x":null})")}},
      {"name is replaced on a merge; the profile stays under its path name",
       {update("PUT", "p", "{}", R"({"name":"p"})"),
        update("PATCH", "p", R"({"name":"other"})", R"({"name":"other"})"),
        get("p", R"({"name":"other"})"), get("other", fallback("other")),
        update("PUT", "p", R"({"name":5})", R"({"name":5})")}},
      {"a null body for a stored name changes nothing",
       {update("PUT", "p", R"({"cert":"c"})", R"({"cert":"c","name":"p"})"),
        update("PATCH", "p", "null", R"({"cert":"c","name":"p"})"),
        update("PUT", "p", " null {", R"({"cert":"c","name":"p"})")}},
      {"a null body for a new name stores a profile of its name alone",
       {update("PATCH", "p", "null", R"({"name":"p"})"), get("p", R"({"name":"p"})")}},
      {"nested values are replaced whole",
       {update("PUT", "p", R"({"o":{"x":1,"y":2},"l":[1,2]})",
               R"({"l":[1,2],"name":"p","o":{"x":1,"y":2}})"),
        update("PATCH", "p", R"({"o":{"z":3},"l":[]})", R"({"l":[],"name":"p","o":{"z":3}})")}},
      {"a trailing slash makes another name",
       {update("PUT", "p/", R"({"cert":"c"})", R"({"cert":"c","name":"p/"})"),
        get("p", fallback("p"))}},
      {"the name is decoded and a query plays no part",
       {update("PUT", "a%2Fb?expandSubcollections=true", R"({"cert":"c"})",
               R"({"cert":"c","name":"a/b"})"),
        get("a/b", R"({"cert":"c","name":"a/b"})")}},
      {"values come back in the writer's form",
       {update("PUT", "p", R"({"n":1.0,"big":1e21,"small":0.0000001,"a":1,"a":2,"m":"<&>"})",
               R"({"a":2,"big":1e+21,"m":"\u003c\u0026\u003e","n":1,"name":"p","small":1e-7})")}},
      {"two updates of a new name: the first creates, the second merges",
       {update("PATCH", "p", R"({"name":"x","a":1})", R"({"a":1,"name":"p"})"),
        update("PATCH", "p", R"({"name":"x","b":2})", R"({"a":1,"b":2,"name":"x"})")}},
  });
}

// The store counts a profile as the whole of it measures, after any run of merges: a
// snapshot of the store, which measures each profile whole, then counts the same.
TEST_F(HandlerTest, AMergedProfileIsCountedAsItsWholeMeasures) {
  // Chosen to move the size both ways: cert grows from 1 to 20 characters, shrinks to 2 and grows
  // to 300, while chain goes from a list to null and o from a nested object to a string. Each body
  // is merged into what the ones before it left.
  const std::vector<std::string> bodies = {
      R"({"cert":"c"})",
      R"({"key":"k","a-member-name-longer-than-the-small-buffer":1})",
      R"({"cert":"0123456789abcdefghij","chain":[1,2,{"x":"y"}]})",
      R"({"chain":null,"o":{"deep":{"deeper":"0123456789abcdefghij"}}})",
      R"({"cert":"c2","o":"flat"})",
      R"({"cert":")" + std::string(300, 'v') + "\"}",
  };
  for (const char* method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    s = newState(Settings{kToken, "", "", std::size_t{1} << 30});
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body);
      expectOK(handleProfile, makeRequest(method, kProfiles + "p", body));
      std::shared_lock lock(s->mu);
      // The 1 is the length of the name p, which counts as well. Checking after each merge keeps
      // an error in one from being cancelled by the next.
      EXPECT_EQ(s->storedBytes(), 1 + json::approxSize(s->held().profiles.at("p")));
    }
  }
}

TEST_F(HandlerTest, ProfileGetStoresNothing) {
  expectOK(handleProfile, makeRequest("GET", kProfiles + "p"));
  // The malformed body must not matter, because a GET does not decode it.
  http::Reply reply = expectOK(handleProfile, makeRequest("GET", kProfiles + "p", "{x"));
  EXPECT_TRUE(reply.header().fields().empty());
  std::shared_lock lock(s->mu);
  EXPECT_TRUE(s->held().profiles.empty());
}

// With a bound that the seeded state fits in but a few kilobytes more do not.
class BoundedStoreTest : public HandlerTest {
 protected:
  // 4096 bytes leave room for seed(), which has to succeed before the refusals can be tried.
  BoundedStoreTest() : HandlerTest(4096) {}
};

TEST_F(BoundedStoreTest, RefusedWith507ChangingNothingAndLeavingTheLockFree) {
  // Twice the bound, so a request carrying it is refused whatever is already stored.
  const std::string pad(8192, 'x');
  const std::string padded = R"("pad":")" + pad + "\"";
  // After the refusals u must still hold abc, and big must not appear even as an empty entry. The
  // dump includes storedBytes, so space counted for a refused request would show as well.
  expectRefusals(handleUpload, {
                                   {"upload to a new name", "POST", kUploads + "big", pad, 507,
                                    "insufficient storage"},
                                   {"upload appended to a stored name", "POST", kUploads + "u", pad,
                                    507, "insufficient storage"},
                               });
  // Without a new state, seed() would run a second time on the old one.
  s = newState(Settings{kToken, "", "", 4096});
  // For the name a the old cert must stay in place, so it must not be given up before the new one
  // is known to fit.
  expectRefusals(handleInstallCert,
                 {
                     {"new cert", "POST", kCert, R"({"name":"big",)" + padded + "}", 507,
                      "insufficient storage"},
                     {"cert replacing a stored one", "POST", kCert,
                      R"({"name":"a",)" + padded + "}", 507, "insufficient storage"},
                 });
  s = newState(Settings{kToken, "", "", 4096});
  expectRefusals(handleInstallKey,
                 {
                     {"new key", "POST", kKey, R"({"name":"big",)" + padded + "}", 507,
                      "insufficient storage"},
                     {"key replacing a stored one", "POST", kKey, R"({"name":"a",)" + padded + "}",
                      507, "insufficient storage"},
                 });
  s = newState(Settings{kToken, "", "", 4096});
  expectRefusals(handleProfile, {
                                    {"new profile", "PUT", kProfiles + "big", "{" + padded + "}",
                                     507, "insufficient storage"},
                                    {"merge into a stored profile", "PATCH", kProfiles + "p",
                                     "{" + padded + "}", 507, "insufficient storage"},
                                });
}

TEST(BoundedStore, TinyBoundStoresNothing) {
  struct Case {
    const char* name;
    HandlerFn handler;
    std::string method, target, body;
  };
  // Each case comes to more than 16 bytes once stored. The empty upload has no content, but its
  // 27-character name alone is over the bound, so names count too.
  const std::vector<Case> cases = {
      {"upload", handleUpload, "POST", kUploads + "a", "0123456789012345678901234567890123"},
      {"empty upload", handleUpload, "POST", kUploads + "a-rather-long-file-name.pem", ""},
      {"cert", handleInstallCert, "POST", kCert, R"({"name":"a"})"},
      {"key", handleInstallKey, "POST", kKey, R"({"name":"a"})"},
      {"profile", handleProfile, "PUT", kProfiles + "p", "{}"},
      {"profile from null", handleProfile, "PATCH", kProfiles + "p", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<state> s = newState(Settings{kToken, "", "", 16});
    http::Reply reply;
    handler_tests::call(c.handler, *s, reply, makeRequest(c.method, c.target, c.body));
    expectErrorReply(reply, 507, "insufficient storage");
    // Fatal, as the collections are to be read under the lock; up to the unlock only EXPECTs
    // follow, so the test cannot return with the mutex locked.
    ASSERT_TRUE(s->mu.try_lock()) << "lock left held after a 507";
    EXPECT_TRUE(s->held().uploads.empty() && s->held().certs.empty() && s->held().keys.empty() &&
                s->held().profiles.empty());
    EXPECT_EQ(s->storedBytes(), 0u);
    s->mu.unlock();
  }
}

TEST_F(BoundedStoreTest, ReplacingOrDeletingGivesItsSpaceBack) {
  // Each object below takes more than a third of the bound, so any leak in the accounting
  // shows within a few rounds.
  const std::string pad(1500, 'x');
  const auto obj = [&pad](const std::string& name) {
    return R"({"name":")" + name + R"(","pad":")" + pad + "\"}";
  };
  // From the second round on, the old object's size must be taken off before the bound is checked:
  // 3000 stored plus 1500 new would be 4500, and the replacement would be refused.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expectOK(handleInstallCert, makeRequest("POST", kCert, obj("a")));
    expectOK(handleProfile, makeRequest("PATCH", kProfiles + "p", R"({"pad":")" + pad + "\"}"));
  }
  expectErrorReply(call(handleInstallKey, makeRequest("POST", kKey, obj("b"))), 507,
                   "insufficient storage");
  expectOK(handleDeleteCert, makeRequest("DELETE", kCert + "/a"));
  // The same request now fits, because the delete gave back the cert's share.
  expectOK(handleInstallKey, makeRequest("POST", kKey, obj("b")));
}

TEST(BoundedStore, NullUpdateOfAStoredProfileIsNotRefusedOnceTransactionsFillTheStore) {
  // Open transactions are never refused, so they can take the store past its bound. An
  // update that changes nothing must still be answered with the stored profile.
  std::unique_ptr<state> s = newState(Settings{kToken, "", "", 1024});
  http::Reply created;
  handler_tests::call(handleProfile, *s, created, makeRequest("PUT", kProfiles + "p", "{}"));
  ASSERT_EQ(created.status(), 200) << created.body();
  // Ends because each open transaction adds to storedBytes. It goes on until the bound is exceeded
  // and not just reached, so a plain comparison of the total with the bound would refuse even an
  // update that adds nothing.
  while (s->storedBytes() <= s->maxStateBytes) {
    http::Reply reply;
    handler_tests::call(handleCreateTxn, *s, reply, makeRequest("POST", kTxn));
    ASSERT_EQ(reply.status(), 200);
  }
  for (const char* method : {"PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    http::Reply reply;
    // A null body carries no members, so the merge leaves the profile at {"name":"p"} and takes no
    // more room.
    handler_tests::call(handleProfile, *s, reply, makeRequest(method, kProfiles + "p", "null"));
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.body(), R"({"name":"p"})"
                            "\n");
  }
}

TEST(BoundedStore, TransactionsAreNeverRefused) {
  // A refused create would leave a gap in the ids, so the bound does not apply to them.
  std::unique_ptr<state> s = newState(Settings{kToken, "", "", 0});
  for (int n = 1; n <= 3; ++n) {
    http::Reply reply;
    handler_tests::call(handleCreateTxn, *s, reply, makeRequest("POST", kTxn));
    EXPECT_EQ(reply.body(), R"({"state":"STARTED","transId":"txn-)" + std::to_string(n) + "\"}\n");
  }
}

}  // namespace
