// Login, the token check, the order of a handler's checks and the body bound, as clients see
// them on both ports, over plain HTTP/1.1, HTTP/1.1 on TLS and HTTP/2.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Drives running servers through HTTP requests and compares status, headers and body with exact
// expected texts. A table of cases usually runs once per entry of this protocol list, with a trace
// naming the entry that failed. Tests on the Login fixture share one server, and those on
// BodyBound share another with a small body limit, so what one test stores is visible to those
// after it. Tests that need untouched state or other settings start a server of their own.
// Requests go out through libcurl, or as raw bytes where the exact wire form matters, and refusals
// pass through one common check.
const Proto kProtos[] = {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls};

// Counts the fields with this name, ignoring case. Response::header gives just the first value, so
// a header sent twice shows up only through this count.
size_t headerCount(const Response& r, const std::string& name) {
  return std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
}

// The form every error reply has, whoever writes it.
void expectErrorReply(const Response& r, long status, const std::string& text) {
  // The checks are EXPECTs, so one failed reply reports every difference at once. A transport
  // failure shows up first, as curl's error text.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, status);
  // Callers pass the text without its line break: "unauthorized" stands for the 13 bytes
  // "unauthorized\n".
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerCount(r, "Content-Type"), 1u);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

const std::string kLoginPath = "/mgmt/shared/authn/login";
// The user name is written out and has to stay equal to kUser. kPassword is pasted in without JSON
// escaping, so a quote or backslash in it would break this literal.
const std::string kGoodLogin =
    std::string(R"({"username":"admin","password":")") + kPassword + "\"}";
// Compared byte for byte, so member order, the absence of blanks and the final line break are all
// part of what the tests pin down.
const std::string kLoginReply =
    std::string(
        R"({"token":{"expirationMicros":9999999999,"name":"admin","timeout":3600,"token":")") +
    kToken + "\"}}\n";
// A management route with no side effect: the default profile of a name nobody stores.
const std::string kProbePath = "/mgmt/tm/ltm/profile/client-ssl/token-probe";
// The line break is a separate ordinary literal because "\n" inside a raw string would be a
// backslash and an n. No test on the shared server may store a profile named token-probe, or this
// reply would change.
const std::string kProbeReply = R"({"cert":"","chain":"","key":"","name":"token-probe"})"
                                "\n";

// Holds one server for the whole suite. A test that writes to it should use names no other test
// reads, as the reader-put and reader-patch profiles do.
class Login : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so the cost of starting a process is
  // paid once and not per test.
  static void SetUpTestSuite() { server_ = new Server(defaultOptions()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Sends one request to the shared server on the port that `proto` speaks to. It adds no token by
  // itself: a caller that needs one passes the header, which lets the token tests control exactly
  // what is sent.
  static Response send(Proto proto, const std::string& method, const std::string& path,
                       const std::string& body, std::vector<std::string> headers = {},
                       bool sendBody = false) {
    Request req;
    req.method = method;
    req.proto = proto;
    req.url = urlFor(*server_, proto, path);
    req.body = body;
    req.sendBody = sendBody;
    req.headers = std::move(headers);
    return perform(req);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static Server* server_;
};
Server* Login::server_ = nullptr;

TEST_F(Login, HandsOutTheTokenWithItsOwnContentType) {
  for (Proto proto : kProtos) {
    SCOPED_TRACE(protoName(proto));
    // The second round shows that logging in again gives the same token and not a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Login has no token check: a wrong token header plays no part.
      Response r = send(proto, "POST", kLoginPath, kGoodLogin,
                        {"X-Tarn-Auth-Token: wrong", "Content-Type: application/json"});
      // An ASSERT, since without a reply the checks below would only add noise; it leaves the
      // whole test.
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kLoginReply);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(headerCount(r, "Content-Type"), 1u);
      EXPECT_FALSE(r.hasHeader("X-Content-Type-Options"));
      // Only a length that is present is checked here, as HTTP/2 may leave it out. The raw test on
      // the plain port is the one that demands it.
      if (r.hasHeader("Content-Length")) {
        EXPECT_EQ(r.header("Content-Length"), std::to_string(kLoginReply.size()));
      }
    }
  }
}

// Reads the reply as raw bytes, so the status line, header spelling and framing are checked
// without libcurl's parsing in between.
TEST_F(Login, ReplyBytesOnThePlainPort) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> mustContain;
    std::vector<std::string> mustLack;
    std::string body;
  };
  // Despite its name it takes any method. "Connection: close" makes the server end the connection
  // after the reply, so rawExchange returns then and not after its time limit.
  auto post = [](const std::string& method, const std::string& body) {
    return method + " " + kLoginPath +
           " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // The fixed lengths count the final line break: "method not allowed" is 18 characters, so 19
  // bytes; "unauthorized" is 12, so 13.
  const Case cases[] = {
      {"success",
       post("POST", kGoodLogin),
       {"HTTP/1.1 200 OK\r\n", "\r\nContent-Type: application/json\r\n",
        "\r\nContent-Length: " + std::to_string(kLoginReply.size()) + "\r\n"},
       {"nosniff", "text/plain"},
       kLoginReply},
      {"wrong method",
       post("GET", ""),
       {"HTTP/1.1 405 Method Not Allowed\r\n", "\r\nContent-Type: text/plain; charset=utf-8\r\n",
        "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nContent-Length: 19\r\n"},
       {"application/json"},
       "method not allowed\n"},
      {"bad credentials",
       post("POST", R"({"username":"admin","password":"nope"})"),
       {"HTTP/1.1 401 Unauthorized\r\n", "\r\nContent-Type: text/plain; charset=utf-8\r\n",
        "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nContent-Length: 13\r\n"},
       {"application/json"},
       "unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = rawExchange(server_->httpPort(), c.request);
    size_t split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    // Keeps the line break that ends the last header line. The patterns start and end with "\r\n"
    // so that they match whole lines, and without these two bytes a match on the last header would
    // fail.
    std::string head = reply.substr(0, split + 2);
    for (const auto& s : c.mustContain) EXPECT_NE(head.find(s), std::string::npos) << head;
    for (const auto& s : c.mustLack) EXPECT_EQ(head.find(s), std::string::npos) << head;
    // Everything after the blank line has to be the body and nothing more, so a chunked reply or
    // stray trailing bytes would fail here.
    EXPECT_EQ(reply.substr(split + 4), c.body);
  }
}

// Walks the login handler's refusals in the order it makes them: method (405), JSON reading (400),
// absent or unusable credentials (401 "missing credentials"), then the comparison (401
// "unauthorized").
TEST_F(Login, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    long status;
    std::string text;                     // the exact text, when `kinds` is empty
    std::vector<std::string> kinds = {};  // a type mismatch: one of these words and "object"
  };
  const std::string cred = kGoodLogin;
  // A GET with a broken body gets 405, so the method is judged first. A member of the wrong type,
  // such as user name 7, counts as missing and is no reading error, while a body that is not an
  // object at all is one, with null as the exception. In the last case the second password "x"
  // replaces the right one, hence "unauthorized".
  const Case cases[] = {
      {"GET without a body", "GET", "", 405, "method not allowed"},
      {"GET with good credentials", "GET", cred, 405, "method not allowed"},
      {"GET with a body that does not parse", "GET", "{\"username\":", 405, "method not allowed"},
      {"lower-case post", "post", cred, 405, "method not allowed"},
      {"PUT", "PUT", cred, 405, "method not allowed"},
      {"empty body", "POST", "", 400, "bad body: EOF"},
      {"only blanks and line breaks", "POST", " \t\r\n \n", 400, "bad body: EOF"},
      {"cut off inside the object", "POST", R"({"username":"admin","pass)", 400,
       "bad body: unexpected EOF"},
      {"cut off after a member", "POST", R"({"username":"admin",)", 400,
       "bad body: unexpected EOF"},
      {"a list", "POST", R"(["admin","s3cret-pass"])", 400, "", {"array", "list"}},
      {"a string", "POST", R"("admin")", 400, "", {"string"}},
      {"a number", "POST", "42", 400, "", {"number"}},
      {"a boolean", "POST", "true", 400, "", {"bool"}},
      {"null", "POST", "null", 401, "missing credentials"},
      {"empty object", "POST", "{}", 401, "missing credentials"},
      {"user name a number", "POST", R"({"username":7,"password":"s3cret-pass"})", 401,
       "missing credentials"},
      {"password empty", "POST", R"({"username":"admin","password":""})", 401,
       "missing credentials"},
      {"password a list", "POST", R"({"username":"admin","password":["s3cret-pass"]})", 401,
       "missing credentials"},
      {"password absent", "POST", R"({"username":"admin"})", 401, "missing credentials"},
      {"password differs in case", "POST", R"({"username":"admin","password":"S3CRET-PASS"})", 401,
       "unauthorized"},
      {"user differs in case", "POST", R"({"username":"Admin","password":"s3cret-pass"})", 401,
       "unauthorized"},
      {"password with a trailing blank", "POST",
       R"({"username":"admin","password":"s3cret-pass "})", 401, "unauthorized"},
      {"later duplicate member wins", "POST",
       R"({"username":"admin","password":"s3cret-pass","password":"x"})", 401, "unauthorized"},
  };
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(protoName(proto) + ": " + c.name);
      // sendBody is set so that the empty cases really send an empty body and the GET cases carry
      // theirs.
      Response r = send(proto, c.method, kLoginPath, c.body, {}, /*sendBody=*/true);
      if (c.kinds.empty()) {
        expectErrorReply(r, c.status, c.text);
        continue;
      }
      EXPECT_EQ(r.status, c.status);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.body.rfind("bad body: ", 0), 0u) << r.body;
      // The wording of a type mismatch is left open: one of the listed words for what was found
      // must appear, together with "object" for what was wanted.
      EXPECT_TRUE(std::any_of(c.kinds.begin(), c.kinds.end(), [&](const std::string& k) {
        return r.body.find(k) != std::string::npos;
      })) << r.body;
      EXPECT_NE(r.body.find("object"), std::string::npos) << r.body;
      // The reply's own text, less its last character, is passed as the expected text. The body
      // comparison then only proves that it ends in a line break, and the other checks cover
      // status and headers. For an empty body the length wraps round, substr yields "", and the
      // comparison fails as it should.
      expectErrorReply(r, c.status, r.body.substr(0, r.body.size() - 1));
    }
    // A refusal leaves no trace: the next good login gets the same token.
    SCOPED_TRACE(protoName(proto));
    EXPECT_EQ(send(proto, "POST", kLoginPath, kGoodLogin).body, kLoginReply);
  }
}

// The reader stops after the first complete JSON value, so trailing words or a second object are
// ignored. Unknown members are skipped as well, and leading whitespace is allowed.
TEST_F(Login, BodiesTheReaderStillAccepts) {
  const std::string cases[] = {
      kGoodLogin + " and then some words",
      kGoodLogin + kGoodLogin,
      R"({"password":"x","password":"s3cret-pass","username":"admin","extra":[1,{"a":null}]})",
      R"(  {"username":"\u0061dmin","password":"s3cret-pass"})",
      "\r\n\t" + kGoodLogin + "\n",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    Response r = send(Proto::Http2Tls, "POST", kLoginPath, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kLoginReply);
  }
}

// After the member name a colon is due, so the x is the first character that cannot stand there,
// and the message has to quote it.
TEST_F(Login, SyntaxFailuresNameTheOffendingCharacter) {
  Response r = send(Proto::Http11, "POST", kLoginPath, "{\"username\" x}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("bad body: ", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("'x'"), std::string::npos) << r.body;
  expectErrorReply(r, 400, r.body.substr(0, r.body.size() - 1));
}

// Pins down which headers carry the token and which one decides. A non-empty X-Tarn-Auth-Token
// settles the matter alone, right or wrong; Authorization is looked at only when it is absent or
// empty.
TEST_F(Login, TokenForms) {
  const std::string tok = kToken;
  std::string upper = tok;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool passes;
  };
  // libcurl sends a name ending in a semicolon as a header with an empty value, whereas a name
  // with a bare colon would be left out altogether. Header names ignore case, but the prefix
  // "Bearer " must match exactly and is removed once. With two blanks the value left is " " plus
  // the token, and "bearer " stays part of the value, so both fail.
  const Case cases[] = {
      {"X-Tarn-Auth-Token", {"X-Tarn-Auth-Token: " + tok}, true},
      {"header name in small letters", {"x-tarn-auth-token: " + tok}, true},
      {"Authorization with Bearer", {"Authorization: Bearer " + tok}, true},
      {"Authorization alone", {"Authorization: " + tok}, true},
      {"AUTHORIZATION in capitals", {"AUTHORIZATION: Bearer " + tok}, true},
      {"bearer in small letters", {"Authorization: bearer " + tok}, false},
      {"BEARER in capitals", {"Authorization: BEARER " + tok}, false},
      {"Bearer and two blanks", {"Authorization: Bearer  " + tok}, false},
      {"Bearer with no blank", {"Authorization: Bearer" + tok}, false},
      {"Bearer prefix in X-Tarn-Auth-Token", {"X-Tarn-Auth-Token: Bearer " + tok}, false},
      {"wrong X-Tarn-Auth-Token beats a right Authorization",
       {"X-Tarn-Auth-Token: wrong", "Authorization: Bearer " + tok},
       false},
      {"right X-Tarn-Auth-Token with a wrong Authorization",
       {"X-Tarn-Auth-Token: " + tok, "Authorization: Bearer wrong"},
       true},
      {"empty X-Tarn-Auth-Token falls back to Authorization",
       {"X-Tarn-Auth-Token;", "Authorization: Bearer " + tok},
       true},
      {"empty X-Tarn-Auth-Token and no Authorization", {"X-Tarn-Auth-Token;"}, false},
      {"empty Authorization", {"Authorization;"}, false},
      // Over HTTP/2 a value ending in a blank is malformed; the layer trims it as HTTP/1.x
      // does, so this is a 401 there too rather than a reset stream.
      {"Bearer and nothing after it", {"Authorization: Bearer "}, false},
      {"no token headers", {}, false},
      {"token in capitals", {"X-Tarn-Auth-Token: " + upper}, false},
      {"token one character longer", {"X-Tarn-Auth-Token: " + tok + "x"}, false},
      {"token one character shorter",
       {"X-Tarn-Auth-Token: " + tok.substr(0, tok.size() - 1)},
       false},
      {"token with one character changed",
       {"X-Tarn-Auth-Token: " + tok.substr(0, tok.size() - 1) + "y"},
       false},
      {"first of two X-Tarn-Auth-Token counts (right, wrong)",
       {"X-Tarn-Auth-Token: " + tok, "X-Tarn-Auth-Token: wrong"},
       true},
      {"first of two X-Tarn-Auth-Token counts (wrong, right)",
       {"X-Tarn-Auth-Token: wrong", "X-Tarn-Auth-Token: " + tok},
       false},
      {"first of two Authorization counts (right, wrong)",
       {"Authorization: Bearer " + tok, "Authorization: Bearer wrong"},
       true},
      {"first of two Authorization counts (wrong, right)",
       {"Authorization: Bearer wrong", "Authorization: Bearer " + tok},
       false},
  };
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(protoName(proto) + ": " + c.name);
      Response r = send(proto, "GET", kProbePath, "", c.headers);
      if (c.passes) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kProbeReply);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // The good reply shares its Content-Type with the error replies, so the missing nosniff
        // header is what tells the two forms apart.
        EXPECT_FALSE(r.hasHeader("X-Content-Type-Options"));
      } else {
        expectErrorReply(r, 401, "unauthorized");
      }
    }
  }
}

// What only raw bytes can say: blanks around a value, and an empty first value of a repeated
// header, which counts as absent even when a second value is right.
TEST_F(Login, TokenHeadersAsSentOnTheWire) {
  const std::string tok = kToken;
  // `headers` holds complete header lines, each with its own "\r\n", because it is pasted straight
  // into the request.
  struct Case {
    const char* name;
    std::string headers;
    bool passes;
  };
  // The last two cases differ in what follows the empty first value: a right second
  // X-Tarn-Auth-Token is not looked at, but a right Authorization is, since the header as a whole
  // counts as absent.
  const Case cases[] = {
      {"blanks and tabs around the value", "X-Tarn-Auth-Token: \t " + tok + " \t\r\n", true},
      {"no blank after the colon", "X-Tarn-Auth-Token:" + tok + "\r\n", true},
      {"blanks around Bearer's value", "Authorization:   Bearer " + tok + "  \r\n", true},
      {"empty first value, right second value",
       "X-Tarn-Auth-Token:\r\nX-Tarn-Auth-Token: " + tok + "\r\n", false},
      {"empty first value, right Authorization",
       "X-Tarn-Auth-Token:\r\nX-Tarn-Auth-Token: wrong\r\nAuthorization: " + tok + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply =
        rawExchange(server_->httpPort(), "GET " + kProbePath + " HTTP/1.1\r\nHost: a\r\n" +
                                             c.headers + "Connection: close\r\n\r\n");
    if (c.passes) {
      // The test is on the start of the reply, so the complete status line has to match, including
      // the reason phrase.
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), kProbeReply);
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "unauthorized\n");
    }
  }
}

// Every management route, every method, a body that does not parse: without the token the
// answer is 401 before anything else is looked at, and nothing changes.
TEST(LoginFresh, EveryManagementRouteChecksTheTokenFirst) {
  // A server of its own, because the check at the end expects the first transaction id, which
  // holds only if nothing else has opened a transaction on it.
  Server server(defaultOptions());
  struct Case {
    const char* method;
    const char* path;
  };
  // Some pairs use a method the route does not support, such as GET on the cert collection or
  // DELETE on a profile. With a token those give 405, so a 401 here proves that the token is
  // checked before the method.
  const Case routes[] = {
      {"POST", "/mgmt/shared/file-transfer/uploads/a.pem"},
      {"GET", "/mgmt/shared/file-transfer/uploads/"},
      {"POST", "/mgmt/tm/sys/crypto/cert"},
      {"GET", "/mgmt/tm/sys/crypto/cert"},
      {"DELETE", "/mgmt/tm/sys/crypto/cert/a"},
      {"POST", "/mgmt/tm/sys/crypto/cert/a"},
      {"POST", "/mgmt/tm/sys/crypto/key"},
      {"PATCH", "/mgmt/tm/sys/crypto/key"},
      {"DELETE", "/mgmt/tm/sys/crypto/key/a"},
      {"POST", "/mgmt/tm/transaction"},
      {"GET", "/mgmt/tm/transaction"},
      {"PATCH", "/mgmt/tm/transaction/txn-1"},
      {"GET", "/mgmt/tm/ltm/profile/client-ssl/p"},
      {"PUT", "/mgmt/tm/ltm/profile/client-ssl/p"},
      {"PATCH", "/mgmt/tm/ltm/profile/client-ssl/p"},
      {"DELETE", "/mgmt/tm/ltm/profile/client-ssl/p"},
  };
  // No token, a wrong one, and the right one behind a lower-case "bearer", which is not accepted
  // as a prefix.
  const std::vector<std::vector<std::string>> badTokens = {
      {}, {"X-Tarn-Auth-Token: wrong"}, {std::string("Authorization: bearer ") + kToken}};
  for (Proto proto : kProtos) {
    for (const auto& route : routes) {
      for (const auto& headers : badTokens) {
        SCOPED_TRACE(protoName(proto) + " " + route.method + " " + route.path +
                     (headers.empty() ? " no token" : " " + headers[0]));
        Request req;
        req.method = route.method;
        req.proto = proto;
        req.url = urlFor(server, proto, route.path);
        // Cut off in the middle of the object. A route that read the body before checking the
        // token would answer 400 and not 401.
        req.body = R"({"name":)";
        req.headers = headers;
        expectErrorReply(perform(req), 401, "unauthorized");
      }
    }
  }
  // The refused creates used no id, and the refused updates stored nothing.
  EXPECT_EQ(call(server, Proto::Http11, "POST", "/mgmt/tm/transaction").body,
            "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");
  // An unstored name reads as a profile with empty members, so this reply shows that neither the
  // refused PUT nor the refused PATCH created p.
  EXPECT_EQ(call(server, Proto::Http2Tls, "GET", "/mgmt/tm/ltm/profile/client-ssl/p").body,
            "{\"cert\":\"\",\"chain\":\"\",\"key\":\"\",\"name\":\"p\"}\n");
}

// With the token, the method is checked before the body is read; the body only after.
TEST_F(Login, MethodIsCheckedBeforeTheBody) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* text;
  };
  // All cases send the same cut-off body, so the status alone tells how far the handler got: 405
  // means it stopped at the method, 400 that it went on to read. Methods are compared with case,
  // so "post" and "patch" are refused.
  const Case cases[] = {
      {"GET", "/mgmt/shared/authn/login", 405, "method not allowed"},
      {"GET", "/mgmt/tm/sys/crypto/cert", 405, "method not allowed"},
      {"post", "/mgmt/tm/sys/crypto/cert", 405, "method not allowed"},
      {"PUT", "/mgmt/tm/sys/crypto/key", 405, "method not allowed"},
      {"DELETE", "/mgmt/tm/sys/crypto/key", 405, "method not allowed"},
      {"POST", "/mgmt/tm/sys/crypto/cert/a", 405, "method not allowed"},
      {"PATCH", "/mgmt/tm/sys/crypto/key/a", 405, "method not allowed"},
      {"GET", "/mgmt/tm/transaction", 405, "method not allowed"},
      {"DELETE", "/mgmt/tm/ltm/profile/client-ssl/p", 405, "method not allowed"},
      {"POST", "/mgmt/tm/ltm/profile/client-ssl/p", 405, "method not allowed"},
      {"patch", "/mgmt/tm/ltm/profile/client-ssl/p", 405, "method not allowed"},
      // The right method reaches the reader.
      {"POST", "/mgmt/shared/authn/login", 400, "bad body: unexpected EOF"},
      {"POST", "/mgmt/tm/sys/crypto/cert", 400, "bad body: unexpected EOF"},
      {"POST", "/mgmt/tm/sys/crypto/key", 400, "bad body: unexpected EOF"},
      {"PUT", "/mgmt/tm/ltm/profile/client-ssl/p", 400, "bad body: unexpected EOF"},
      {"PATCH", "/mgmt/tm/ltm/profile/client-ssl/p", 400, "bad body: unexpected EOF"},
  };
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(protoName(proto) + " " + c.method + " " + c.path);
      Response r = send(proto, c.method, c.path, R"({"name":)",
                        {"X-Tarn-Auth-Token: " + std::string(kToken)});
      expectErrorReply(r, c.status, c.text);
    }
  }
}

// The reader's outcomes are the same through every route that reads a JSON body; only the
// literal null differs, each route treating it as an object without members.
TEST_F(Login, TheReaderThroughEveryJsonRoute) {
  struct Route {
    const char* method;
    const char* path;
    long nullStatus;
    const char* nullText;  // an error text, or the JSON reply
  };
  // Login finds no credentials in null, the create routes find no name, and the profile routes
  // take the name from the path and so succeed. Those two replies list only the name, and the
  // profile names are kept apart from those other tests read.
  const Route routes[] = {
      {"POST", "/mgmt/shared/authn/login", 401, "missing credentials"},
      {"POST", "/mgmt/tm/sys/crypto/cert", 400, "missing name"},
      {"POST", "/mgmt/tm/sys/crypto/key", 400, "missing name"},
      {"PUT", "/mgmt/tm/ltm/profile/client-ssl/reader-put", 200, "{\"name\":\"reader-put\"}"},
      {"PATCH", "/mgmt/tm/ltm/profile/client-ssl/reader-patch", 200, "{\"name\":\"reader-patch\"}"},
  };
  struct Body {
    const char* name;
    std::string body;
    std::string text;
  };
  // Plain "EOF" means no value had begun, so whitespace alone counts as empty. "unexpected EOF"
  // means the input ended inside a value, at whatever depth.
  const Body bodies[] = {
      {"empty", "", "bad body: EOF"},
      {"all whitespace", "  \n\t\r\n  ", "bad body: EOF"},
      {"cut-off object", "{\"name\":\"a\"", "bad body: unexpected EOF"},
      {"cut-off string", "{\"name\":\"a", "bad body: unexpected EOF"},
      {"cut-off nested list", "{\"name\":[1,2", "bad body: unexpected EOF"},
      {"just a brace", "{", "bad body: unexpected EOF"},
  };
  const std::string token = std::string("X-Tarn-Auth-Token: ") + kToken;
  for (const auto& route : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + ": " + b.name);
      expectErrorReply(send(Proto::Http2Tls, route.method, route.path, b.body, {token}, true), 400,
                       b.text);
    }
    SCOPED_TRACE(std::string(route.method) + " " + route.path + ": null");
    Response r = send(Proto::Http11, route.method, route.path, "null", {token});
    // A status of 200 marks nullText as the JSON reply; with another status it is an error text.
    // Both are stored without the final line break.
    if (route.nullStatus == 200) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, std::string(route.nullText) + "\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      expectErrorReply(r, route.nullStatus, route.nullText);
    }
  }
}

TEST(LoginSettings, UserNameIsEscapedLikeAnyString) {
  Server::Options o = defaultOptions();
  // Replaces the default environment as a whole, so the token and password have to be given again
  // beside the changed user name.
  o.env = {{"TARNWICK_TOKEN", kToken},
           {"TARNWICK_USER", "ops<&>\"team\""},
           {"TARNWICK_PASSWORD", kPassword}};
  Server server(o);
  Request req;
  req.method = "POST";
  req.url = server.httpURL(kLoginPath);
  req.body = std::string(R"({"username":"ops\u003c&>\"team\"","password":")") + kPassword + "\"}";
  Response r = perform(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"token":{"expirationMicros":9999999999,)"
                                R"("name":"ops\u003c\u0026\u003e\"team\"","timeout":3600,)"
                                R"("token":")") +
                        kToken + "\"}}\n");
}

// Starts from empty Options and not from defaultOptions, so only the token is configured. Both
// attempts carry two non-empty strings and therefore get "unauthorized", not "missing
// credentials"; the first shows that the usual test credentials are not built into the server.
TEST(LoginSettings, NoLoginSucceedsWithoutConfiguredCredentials) {
  Server::Options o;
  o.env = {{"TARNWICK_TOKEN", kToken}};
  Server server(o);
  for (const char* body :
       {R"({"username":"admin","password":"s3cret-pass"})", R"({"username":"x","password":"y"})"}) {
    SCOPED_TRACE(body);
    Request req;
    req.method = "POST";
    req.url = server.httpURL(kLoginPath);
    req.body = body;
    expectErrorReply(perform(req), 401, "unauthorized");
  }
}

// The bound on request bodies: one byte past it is refused by the HTTP layer before any
// handler runs, however the body is framed, and the server goes on serving.
class BodyBound : public ::testing::Test {
 protected:
  // Has to stay larger than kGoodLogin, because the padding in the first test subtracts that
  // length from it in unsigned arithmetic.
  static constexpr size_t kBound = 4096;
  static void SetUpTestSuite() {
    Server::Options o = defaultOptions();
    o.args = {"--max-body-bytes", std::to_string(kBound)};
    server_ = new Server(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* BodyBound::server_ = nullptr;

// Tries each framing at 4096 bytes, which must pass, and at 4097, which must not, so an off-by-one
// in either direction fails.
TEST_F(BodyBound, OneBytePastTheBoundIs413) {
  struct Case {
    const char* name;
    Proto proto;
    bool unsized;  // chunked on HTTP/1.1, no content-length on HTTP/2
  };
  const Case cases[] = {
      {"HTTP/1.1 plain, Content-Length", Proto::Http11, false},
      {"HTTP/1.1 plain, chunked", Proto::Http11, true},
      {"HTTP/1.1 TLS, Content-Length", Proto::Http11Tls, false},
      {"HTTP/1.1 TLS, chunked", Proto::Http11Tls, true},
      {"HTTP/2, content-length", Proto::Http2Tls, false},
      {"HTTP/2, no content-length", Proto::Http2Tls, true},
  };
  for (const auto& c : cases) {
    for (size_t size : {kBound, kBound + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      Request req;
      req.method = "POST";
      req.proto = c.proto;
      req.url = urlFor(*server_, c.proto, "/mgmt/shared/file-transfer/uploads/bound.pem");
      req.withToken = true;
      req.body = std::string(size, 'b');
      // Pieces of at most 1000 bytes: 4097 bytes go out as four full pieces and one of 97. No
      // single piece is over the bound, so the server has to add them up to notice.
      Response r = c.unsized ? performUnsized(req, 1000) : perform(req);
      if (size <= kBound) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"localFilePath\":\"/var/config/rest/downloads/bound.pem\"}\n");
      } else {
        expectErrorReply(r, 413, "request body too large");
      }
      // A login past the bound is refused the same way, not read as a bad body.
      req.url = urlFor(*server_, c.proto, kLoginPath);
      // Blanks after the object are harmless to the JSON reader, so only the size matters. The
      // login is 45 bytes, padded with 4051 blanks to reach 4096 and with 4052 to pass it.
      req.body = kGoodLogin + std::string(size - kGoodLogin.size(), ' ');
      r = c.unsized ? performUnsized(req, 1000) : perform(req);
      if (size <= kBound) {
        EXPECT_EQ(r.body, kLoginReply);
      } else {
        expectErrorReply(r, 413, "request body too large");
      }
      // Asked after each size, so a server that stopped serving after a refusal is caught at the
      // case that caused it.
      EXPECT_EQ(call(*server_, c.proto, "GET", "/healthz").body, "ok");
    }
  }
}

// Sends an upload of 32768 bytes, eight times the bound, alongside a login and a profile read. The
// refusal has to end its own stream only, leaving the other two to finish normally.
TEST_F(BodyBound, AnHttp2ConnectionOutlivesItsRefusedStream) {
  std::vector<Request> reqs(3);
  for (auto& r : reqs) {
    r.method = "POST";
    r.proto = Proto::Http2Tls;
    r.withToken = true;
  }
  reqs[0].url = server_->httpsURL("/mgmt/shared/file-transfer/uploads/too-big.pem");
  reqs[0].body = std::string(kBound * 8, 'x');
  reqs[1].url = server_->httpsURL(kLoginPath);
  reqs[1].body = kGoodLogin;
  reqs[2].url = server_->httpsURL(kProbePath);
  // Overrides the POST set for all three in the loop above.
  reqs[2].method = "GET";
  long connections = 0;
  std::vector<Response> out = performConcurrently(reqs, &connections);
  expectErrorReply(out[0], 413, "request body too large");
  EXPECT_EQ(out[1].body, kLoginReply);
  EXPECT_EQ(out[2].body, kProbeReply);
  // Without this check the test could pass for the wrong reason: if the refusal closed the
  // connection, the other requests might have succeeded over a new one.
  EXPECT_EQ(connections, 1);
}

// A client that sends a large body without waiting for an interim reply is still writing when
// the refusal comes; it must still be able to read the 413 rather than lose it to a reset.
// Each framing is tried several times, since a lost reply depends on timing.
TEST_F(BodyBound, LargeBodyRefusalIsNotLostToAReset) {
  struct Case {
    const char* name;
    Proto proto;
    bool unsized;
  };
  const Case cases[] = {
      {"HTTP/1.1 plain, Content-Length", Proto::Http11, false},
      {"HTTP/1.1 plain, chunked", Proto::Http11, true},
      {"HTTP/1.1 TLS, Content-Length", Proto::Http11Tls, false},
      {"HTTP/1.1 TLS, chunked", Proto::Http11Tls, true},
      {"HTTP/2, content-length", Proto::Http2Tls, false},
      {"HTTP/2, no content-length", Proto::Http2Tls, true},
  };
  // 4 MiB, 1024 times the bound, so the body is far from sent when the server has seen enough to
  // refuse it.
  const std::string body(4 << 20, 'z');
  for (const auto& c : cases) {
    // Six framings with 16 attempts each make 96 refusals, all of which have to arrive complete.
    for (int attempt = 0; attempt < 16; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
      Request req;
      req.method = "POST";
      req.proto = c.proto;
      req.url = urlFor(*server_, c.proto, "/mgmt/shared/file-transfer/uploads/large.pem");
      req.withToken = true;
      // A header name with nothing after the colon tells libcurl to leave that header out.
      // Otherwise it may announce a large HTTP/1.1 body with "Expect: 100-continue" and hold it
      // back, and the refusal would not meet a client that is still writing.
      req.headers = {"Expect:"};  // send at once, as many clients do
      req.body = body;
      Response r = c.unsized ? performUnsized(req) : perform(req);
      expectErrorReply(r, 413, "request body too large");
    }
  }
  // After all the interrupted uploads the server still has to answer an ordinary request.
  EXPECT_EQ(call(*server_, Proto::Http11Tls, "GET", "/healthz").body, "ok");
}

}  // namespace
}  // namespace e2e
