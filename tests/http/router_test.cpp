// The router: cleaning and matching as tables, the exact
// redirect, not-found and "*" replies, and hostile bytes trying to reach the Location header.
#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/escape.h"

namespace tarnwick::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a handler saw of its request, copied by value so a test can compare it with the request
// after serve has returned.
struct Call {
  std::string route;
  std::string method, target, path, decodedPath, query;
  bool hasQuery = false;
};

// The mock's real route table, in its order, with handlers that record their calls.
class RouteTable {
 public:
  // Each handler keeps a pointer to this object and appends to its calls, so a table must stay
  // where it was built: in a copy, the handlers would still record into the first one.
  RouteTable() {
    add("/mgmt/shared/authn/login", "login");
    add("/mgmt/shared/file-transfer/uploads/", "upload");
    add("/mgmt/tm/sys/crypto/cert", "installCert");
    add("/mgmt/tm/sys/crypto/cert/", "deleteCert");
    add("/mgmt/tm/sys/crypto/key", "installKey");
    add("/mgmt/tm/sys/crypto/key/", "deleteKey");
    add("/mgmt/tm/transaction", "createTxn");
    add("/mgmt/tm/transaction/", "commitTxn");
    add("/mgmt/tm/ltm/profile/client-ssl/", "profile");
    add("/healthz", "healthz");
  }
  const Router& router() const { return router_; }
  std::vector<Call> calls;

 private:
  void add(const char* pattern, const char* name) {
    std::string route = name;
    // The name is captured as a string of its own, so the handler does not depend on the argument
    // of add. It sets no header fields and writes its name as the body, which lets a test tell
    // from the reply alone who answered.
    router_.handle(pattern, [this, route](Reply& reply, const Request& r) {
      calls.push_back(Call{route, r.method, r.target, r.path, r.decodedPath, r.query, r.hasQuery});
      reply.writeHeader(200);
      reply.write(route);
    });
  }
  Router router_;
};

// Fills in the path, decoded path and query through parseTarget, as for a received request. A
// target that does not parse fails the test but still returns a request, so the calling test goes
// on.
Request makeRequest(const std::string& method, const std::string& target, int version = 11) {
  Request r;
  r.method = method;
  r.target = target;
  r.version = version;
  r.remoteAddr = "127.0.0.1:5555";
  EXPECT_TRUE(parseTarget(target, r)) << target;
  return r;
}

// Takes a copy, so the caller's order is left alone. Comparing sorted lists ignores the order of
// the fields but still notices a missing, extra or repeated one.
Fields sorted(Fields f) {
  std::sort(f.begin(), f.end());
  return f;
}

// The location must come in already HTML-escaped; nothing is escaped here, so a wrong escape by
// the router shows up as a difference.
std::string redirectBody(const std::string& htmlLocation) {
  return "<a href=\"" + htmlLocation + "\">Moved Permanently</a>.\n\n";
}

const Fields kNotFoundHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"X-Content-Type-Options", "nosniff"}};
const char kNotFoundBody[] = "404 page not found\n";

// ---------------------------------------------------------------------------------------------
// Requests that reach a handler.

struct RoutedCase {
  std::string method;
  std::string target;
  std::string route;        // the handler that must run
  std::string decodedPath;  // what it must see as the decoded path ("" = don't check)
};

// Each request must run exactly one handler, and that handler must see the method, target, paths
// and query just as parsed. Method names play no part in matching: even "BREW" reaches the
// handler.
TEST(RouterTable, RoutesToTheMatchingHandlerWithTheRequestAsReceived) {
  const std::vector<RoutedCase> cases = {
      {"GET", "/healthz", "healthz", "/healthz"},
      {"POST", "/healthz", "healthz", ""},
      {"DELETE", "/healthz", "healthz", ""},
      {"BREW", "/healthz", "healthz", ""},
      {"get", "/healthz", "healthz", ""},
      {"HEAD", "/healthz?x=1&y", "healthz", "/healthz"},
      {"POST", "/mgmt/shared/authn/login", "login", ""},
      {"GET", "/mgmt/shared/authn/login?next=/x", "login", ""},
      {"POST", "/mgmt/shared/file-transfer/uploads/", "upload", ""},
      {"POST", "/mgmt/shared/file-transfer/uploads/file.bin", "upload", ""},
      {"POST", "/mgmt/shared/file-transfer/uploads/a/b/", "upload", ""},
      {"POST", "/mgmt/tm/sys/crypto/cert", "installCert", ""},
      {"DELETE", "/mgmt/tm/sys/crypto/cert/", "deleteCert", "/mgmt/tm/sys/crypto/cert/"},
      {"DELETE", "/mgmt/tm/sys/crypto/cert/my%20cert", "deleteCert",
       "/mgmt/tm/sys/crypto/cert/my cert"},
      // An encoded slash is not a separator: the name is "a/b".
      {"DELETE", "/mgmt/tm/sys/crypto/cert/a%2Fb", "deleteCert", "/mgmt/tm/sys/crypto/cert/a/b"},
      {"DELETE", "/mgmt/tm/sys/crypto/cert/a%2f..%2fb", "deleteCert",
       "/mgmt/tm/sys/crypto/cert/a/../b"},
      // Encoded dots are not dot segments for cleaning.
      {"DELETE", "/mgmt/tm/sys/crypto/cert/%2E%2E", "deleteCert", "/mgmt/tm/sys/crypto/cert/.."},
      {"DELETE", "/mgmt/tm/sys/crypto/cert/a/b", "deleteCert", ""},
      // Segments are compared decoded: an escaped letter still matches the pattern.
      {"POST", "/mgmt/tm/sys/crypto/cer%74", "installCert", "/mgmt/tm/sys/crypto/cert"},
      {"POST", "/mgmt/tm/sys/crypto/key", "installKey", ""},
      {"DELETE", "/mgmt/tm/sys/crypto/key/", "deleteKey", ""},
      {"DELETE", "/mgmt/tm/sys/crypto/key/k1", "deleteKey", ""},
      {"POST", "/mgmt/tm/transaction", "createTxn", ""},
      {"GET", "/mgmt/tm/transaction", "createTxn", ""},
      {"POST", "/mgmt/tm/transaction/", "commitTxn", ""},
      {"PATCH", "/mgmt/tm/transaction/1234", "commitTxn", ""},
      {"GET", "/mgmt/tm/ltm/profile/client-ssl/", "profile", ""},
      {"PUT", "/mgmt/tm/ltm/profile/client-ssl/p1?expandSubcollections=true", "profile", ""},
      // Absolute-form: the host plays no part.
      {"POST", "http://example.com/mgmt/tm/transaction", "createTxn", "/mgmt/tm/transaction"},
      {"GET", "HTTPS://10.0.0.1:443/healthz?a=b", "healthz", "/healthz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A fresh table for each case, so calls holds only what this request caused.
    RouteTable t;
    Request req = makeRequest(c.method, c.target);
    Reply reply;
    t.router().serve(reply, req);
    // Fatal, because the next line reads the first call and there may be none.
    ASSERT_EQ(t.calls.size(), 1u);
    const Call& call = t.calls[0];
    EXPECT_EQ(call.route, c.route);
    EXPECT_EQ(call.method, req.method);
    EXPECT_EQ(call.target, req.target);
    EXPECT_EQ(call.path, req.path);
    EXPECT_EQ(call.decodedPath, req.decodedPath);
    EXPECT_EQ(call.query, req.query);
    EXPECT_EQ(call.hasQuery, req.hasQuery);
    if (!c.decodedPath.empty()) {
      EXPECT_EQ(call.decodedPath, c.decodedPath);
    }
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.body(), c.route);
    // The router adds no fields of its own to a handler's reply; this handler set none, so the
    // list is empty.
    EXPECT_TRUE(reply.header().fields().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Replies of the router itself: redirects, not-found, "*".

struct ReplyCase {
  std::string method;
  std::string target;
  int status;
  Fields headers;
  std::string body;
};

// Expected redirect for one request. GET has a type and a linking body, HEAD has the type but no
// body, and other methods have only the Location. The compare is exact, so "get" counts as another
// method.
ReplyCase redirect(std::string method, std::string target, std::string location,
                   std::string htmlLocation = "") {
  // Only cases whose location holds a character that HTML escapes need to pass the second form,
  // for example "&" in a query, which becomes "&amp;" in the body but not in the header.
  if (htmlLocation.empty()) htmlLocation = location;
  Fields h = {{"Location", location}};
  std::string body;
  if (method == "GET" || method == "HEAD")
    h.push_back({"Content-Type", "text/html; charset=utf-8"});
  if (method == "GET") body = redirectBody(htmlLocation);
  // The method is moved from only here, after the checks above have read it.
  return {std::move(method), std::move(target), 301, std::move(h), std::move(body)};
}

// The body is expected for HEAD as well, since the router writes the same not-found reply whatever
// the method.
ReplyCase notFound(std::string method, std::string target) {
  return {std::move(method), std::move(target), 404, kNotFoundHeaders, kNotFoundBody};
}

// Runs requests that the router must answer by itself: no handler may be called, and status,
// fields and body must match exactly.
void runReplyCases(const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RouteTable t;
    Request req = makeRequest(c.method, c.target);
    Reply reply;
    t.router().serve(reply, req);
    // The message is evaluated only when the check fails, and then there is a first call to read.
    EXPECT_TRUE(t.calls.empty()) << "handler " << t.calls[0].route << " was called";
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(sorted(reply.header().fields()), sorted(c.headers));
    EXPECT_EQ(reply.body(), c.body);
    // A redirect or not-found reply leaves the connection open; closing is expected only for some
    // "*" requests, tested further down.
    EXPECT_FALSE(reply.closeConnection);
  }
}

// Both paths are registered only with a trailing slash, so the bare path has no handler and is
// redirected to the subtree. A path such as "/mgmt/tm/sys/crypto/cert", registered in both forms,
// is served directly instead.
TEST(RouterTable, TrailingSlashRedirects) {
  const std::string up = "/mgmt/shared/file-transfer/uploads";
  const std::string cs = "/mgmt/tm/ltm/profile/client-ssl";
  runReplyCases({
      redirect("GET", up, up + "/"),
      redirect("HEAD", up, up + "/"),
      redirect("POST", up, up + "/"),  // no body, no Content-Type
      redirect("PUT", up, up + "/"),
      redirect("DELETE", up, up + "/"),
      redirect("get", up, up + "/"),  // methods are case-sensitive: not GET
      redirect("POST", up + "?a=1&b=2", up + "/?a=1&b=2"),
      redirect("GET", up + "?a=1&b=2", up + "/?a=1&b=2", up + "/?a=1&amp;b=2"),
      redirect("GET", cs, cs + "/"),
      redirect("PATCH", cs, cs + "/"),
      redirect("GET", cs + "?x", cs + "/?x"),
      // An empty query is not carried.
      redirect("GET", cs + "?", cs + "/"),
      // The trailing-slash redirect wins over the clean-path one and uses the decoded path in
      // clean form.
      redirect("GET", "/mgmt//shared/file-transfer/uploads?q=1", up + "/?q=1"),
      redirect("GET", "/mgmt/tm/ltm/profile/./client-ssl", cs + "/"),
      redirect("GET", "/mgmt/tm/x/../ltm/profile/client-ssl?z=%20", cs + "/?z=%20"),
      redirect("GET", "/mgmt/shared/file-transfer/upload%73", up + "/"),
      redirect("GET", "http://h/mgmt/tm/ltm/profile/client-ssl?k=v", cs + "/?k=v"),
      // The query is copied raw, only HTML-escaped in the body.
      redirect("GET", cs + "?<script>&\"'", cs + "/?<script>&\"'",
               cs + "/?&lt;script&gt;&amp;&#34;&#39;"),
  });
}

// A path that is not clean is redirected before any handler runs, for POST and DELETE too. A
// trailing slash survives cleaning: "/mgmt/tm/transaction/abc/.." gives "/mgmt/tm/transaction",
// while the same path with a "/" after the dots gives "/mgmt/tm/transaction/".
TEST(RouterTable, CleanPathRedirects) {
  const std::string tx = "/mgmt/tm/transaction";
  runReplyCases({
      redirect("GET", "/mgmt//tm/transaction", tx),
      redirect("POST", "/mgmt//tm/transaction", tx),
      redirect("HEAD", "/mgmt//tm/transaction", tx),
      redirect("GET", "//mgmt///tm//transaction", tx),
      redirect("GET", "/mgmt/tm/./transaction", tx),
      redirect("POST", "/mgmt/tm/./transaction", tx),
      redirect("GET", "/mgmt/tm/x/../transaction", tx),
      redirect("GET", "/mgmt/tm/transaction/.", tx),
      redirect("GET", "/mgmt/tm/transaction/./", tx + "/"),
      redirect("GET", "/mgmt/tm/transaction/abc/..", tx),
      redirect("GET", "/mgmt/tm/transaction/abc/../", tx + "/"),
      redirect("GET", "/mgmt/tm/transaction//", tx + "/"),
      redirect("DELETE", "/mgmt/tm/sys/crypto/cert//name", "/mgmt/tm/sys/crypto/cert/name"),
      // Never above the root.
      redirect("GET", "/../../healthz", "/healthz"),
      redirect("GET", "/..", "/"),
      redirect("GET", "/.", "/"),
      redirect("GET", "//", "/"),
      redirect("GET", "/a/b/../../../../healthz", "/healthz"),
      // Redirected whether or not the clean path matches a pattern.
      redirect("GET", "/healthz//", "/healthz/"),
      redirect("GET", "/nothing//here?x=1", "/nothing/here?x=1"),
      // Queries carried verbatim, escapes kept as sent.
      redirect("GET", "/mgmt//tm/transaction?a=1&b=%41", tx + "?a=1&b=%41", tx + "?a=1&amp;b=%41"),
      redirect("GET", "/mgmt//tm/transaction?", tx),
      // The clean path is already encoded: its escapes are not encoded again.
      redirect("GET", "/mgmt//tm/sys/crypto/cert/a%2Fb", "/mgmt/tm/sys/crypto/cert/a%2Fb"),
      redirect("GET", "/x/./my%20cert", "/x/my%20cert"),
      // Bytes that may not stand in a Location come out percent-encoded.
      redirect("GET", "/a//\xC3\xBC", "/a/%C3%BC"),
      redirect("GET", "/mgmt//tm/transaction?x=\xC3\xBC y", tx + "?x=%C3%BC%20y"),
      redirect("GET", "/a//\"<b>", "/a/%22%3Cb%3E"),
      redirect("GET", "/a//b\\c", "/a/b%5Cc"),
      redirect("GET", "/a//b#frag", "/a/b%23frag"),
      // HTML escaping of the link: & < > " ' in path and query.
      redirect("GET", "/a//b'&c?q=\"<x>'&", "/a/b'&c?q=\"<x>'&",
               "/a/b&#39;&amp;c?q=&#34;&lt;x&gt;&#39;&amp;"),
  });
}

TEST(RouterTable, NotFound) {
  runReplyCases({
      notFound("GET", "/"),
      notFound("POST", "/"),
      notFound("HEAD", "/"),  // the layer drops the body of a HEAD reply
      notFound("GET", "/healthz/"),
      notFound("GET", "/healthz/x"),
      notFound("GET", "/HEALTHZ"),
      notFound("GET", "/healthz.json"),
      notFound("POST", "/mgmt/shared/authn/login/"),
      notFound("GET", "/mgmt"),
      notFound("GET", "/mgmt/"),
      notFound("GET", "/mgmt/tm"),
      notFound("GET", "/mgmt/tm/sys/crypto"),
      notFound("GET", "/mgmt/tm/transactions"),
      notFound("GET", "/mgmt/shared/file-transfer"),
      // An encoded slash never acts as a separator.
      notFound("POST", "/mgmt%2Ftm/transaction"),
      notFound("POST", "/mgmt/tm/sys/crypto%2Fcert"),
      notFound("POST", "/mgmt/tm/sys/crypto%2fcert/x"),
      notFound("GET", "/mgmt/shared/file-transfer%2Fuploads"),
      notFound("GET", "http://host"),
      notFound("GET", "http://host?x=1"),
      notFound("DELETE", "/nothing/here?x=1"),
  });
}

// The slash redirect works one way only: it adds a missing slash but does not take one away.
// "/healthz" is an exact pattern, so the path with a slash is a different, unknown one.
TEST(RouterTable, HealthzWithTrailingSlashIsNotFound) {
  RouteTable t;
  Reply reply;
  t.router().serve(reply, makeRequest("GET", "/healthz/"));
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(reply.status(), 404);
  EXPECT_EQ(reply.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body(), "404 page not found\n");
}

// "*" names no path, so no handler may run whatever the method. Versions are written as 10, 11 and
// 20. A refused method gives 400 and asks for the connection to be closed at 11 and 20, but not at
// 10.
TEST(RouterStar, OptionsGets200AndOthers400WithClose) {
  struct StarCase {
    std::string method;
    int version;
    int status;
    bool close;
  };
  const std::vector<StarCase> cases = {
      {"OPTIONS", 11, 200, false}, {"OPTIONS", 10, 200, false}, {"OPTIONS", 20, 200, false},
      {"GET", 11, 400, true},      {"POST", 11, 400, true},     {"options", 11, 400, true},
      {"GET", 20, 400, true},      {"GET", 10, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " * HTTP/" + std::to_string(c.version));
    RouteTable t;
    Reply reply;
    t.router().serve(reply, makeRequest(c.method, "*", c.version));
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_TRUE(reply.header().fields().empty());
    EXPECT_EQ(reply.body(), "");
    EXPECT_EQ(reply.closeConnection, c.close);
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile bytes. parseTarget refuses raw control bytes, but the router must not depend on it:
// a Request built by hand (or an HTTP/2 :path) carrying CR/LF must still give a safe Location.

bool headerSafe(const std::string& v) {
  // Accepts only 0x21 to 0x7E, so a space fails as well as control bytes and DEL.
  return std::all_of(v.begin(), v.end(), [](char ch) {
    // Where char is signed, a byte such as 0xFF would be negative; the cast makes the range check
    // see 255.
    unsigned char c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

// The request is filled in by hand because parseTarget would refuse these bytes. The double slash
// in the path forces a clean-path redirect, which is what puts them into a Location.
TEST(RouterHostile, RawControlBytesInPathAndQueryArePercentEncoded) {
  RouteTable t;
  Request req;
  req.method = "GET";
  req.path = "/a//b\r\nSet-Cookie: x=1";
  // No parser runs here, so the decoded path has to be set too; the path holds no percent escapes,
  // so both are the same.
  req.decodedPath = req.path;
  req.target = req.path + "?q=\r\nX: y";
  // The last three bytes are not in the target, yet the expected Location has "%01%7F%FF": the
  // router must take the query from this field and not from the target.
  req.query = "q=\r\nX: y\x01\x7F\xFF";
  req.hasQuery = true;
  Reply reply;
  t.router().serve(reply, req);
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(reply.status(), 301);
  // The slashes collapse to one, CR, LF and space become "%0D", "%0A" and "%20", and ":" and "="
  // stay as they are.
  const std::string loc = "/a/b%0D%0ASet-Cookie:%20x=1?q=%0D%0AX:%20y%01%7F%FF";
  EXPECT_EQ(reply.header().get("Location"), loc);
  EXPECT_TRUE(headerSafe(std::string(reply.header().get("Location"))));
  // This location holds none of the characters that HTML escapes, so it can stand in the expected
  // body unchanged.
  EXPECT_EQ(reply.body(), redirectBody(loc));
}

TEST(RouterHostile, TrailingSlashRedirectWithHostileQuery) {
  RouteTable t;
  Request req = makeRequest("POST", "/mgmt/shared/file-transfer/uploads");
  // Replaces the query after parsing, since parseTarget would not let CR and LF through.
  req.query = "a\r\nLocation: //evil\t";
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  req.query.append(std::string("\0\xC3\xA9", 3));
  req.hasQuery = true;
  Reply reply;
  t.router().serve(reply, req);
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(reply.status(), 301);
  // "//evil" stays as sent because it is in the query: only slashes in the path are collapsed. The
  // tab, the NUL and the two bytes of the accented letter are percent-encoded.
  EXPECT_EQ(reply.header().get("Location"),
            "/mgmt/shared/file-transfer/uploads/?a%0D%0ALocation:%20//evil%09%00%C3%A9");
  // A field that is not set reads as empty; a POST redirect has neither a type nor a body.
  EXPECT_TRUE(reply.header().get("Content-Type").empty());
  EXPECT_EQ(reply.body(), "");
}

TEST(RouterHostile, EncodedCrLfInDecodedPathIsReEncoded) {
  // The trailing-slash redirect builds the Location from the decoded path; a pattern with an
  // encoded CR LF is the only way to get one there, and it must come out percent-encoded again.
  Router r;
  // Counts runs of the handler: it must stay at 0 through the redirects and reach 1 with the last
  // request.
  int called = 0;
  r.handle("/evil%0D%0ASet-Cookie:%20x/", [&](Reply&, const Request&) { ++called; });
  // Both targets decode to the same path, one with its space escaped and one with it raw, so both
  // must give the same encoded path in the Location.
  for (std::string target : {"/evil%0d%0aSet-Cookie:%20x", "/evil%0D%0ASet-Cookie: x?k=<v>"}) {
    SCOPED_TRACE(target);
    Request req = makeRequest("GET", target);
    Reply reply;
    r.serve(reply, req);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(reply.status(), 301);
    std::string loc(reply.header().get("Location"));
    // Only the start is compared because the second target also carries a query after the slash.
    EXPECT_TRUE(loc.rfind("/evil%0D%0ASet-Cookie:%20x/", 0) == 0) << loc;
    EXPECT_TRUE(headerSafe(loc)) << loc;
    EXPECT_EQ(reply.body(), redirectBody(htmlEscape(loc)));
    // The first "<" after the one that opens the link must be that of the closing tag, so "<v>"
    // from the query did not come out as markup.
    EXPECT_EQ(reply.body().find('<', 1), reply.body().find("</a>"));
  }
  // A name below the subtree does reach the handler, which shows that the pattern with escapes is
  // really registered and that the zero above means something.
  Reply reply;
  r.serve(reply, makeRequest("GET", "/evil%0D%0ASet-Cookie:%20x/name"));
  EXPECT_EQ(called, 1);
}

// The path and query follow different rules. In the path, valid escapes are kept and a stray "%"
// is encoded, so "/a%zz%4" gives "/a%25zz%254"; "?" and "#" are encoded too, since they would end
// the path. In the query both stay. An empty query adds no "?".
TEST(RouterHostile, SafeLocation) {
  EXPECT_EQ(safeLocation("/a/b", ""), "/a/b");
  EXPECT_EQ(safeLocation("/a/b", "x=1"), "/a/b?x=1");
  EXPECT_EQ(safeLocation("/a%2Fb/%41", ""), "/a%2Fb/%41");
  EXPECT_EQ(safeLocation("/100%", ""), "/100%25");
  EXPECT_EQ(safeLocation("/a%zz%4", ""), "/a%25zz%254");
  EXPECT_EQ(safeLocation("/a b\r\n", "c d\r\n"), "/a%20b%0D%0A?c%20d%0D%0A");
  EXPECT_EQ(safeLocation("/x?y#z", "p?q#r"), "/x%3Fy%23z?p?q#r");
  EXPECT_EQ(safeLocation("/!$&'()*+,;=:@[]-._~", ""), "/!$&'()*+,;=:@[]-._~");
  EXPECT_EQ(safeLocation("/\"<>\\^`{|}", ""), "/%22%3C%3E%5C%5E%60%7B%7C%7D");
  // Never a protocol-relative URL.
  EXPECT_EQ(safeLocation("//evil.example/x", ""), "/evil.example/x");
  // Browsers commonly read a backslash as a slash, which would make this start like "//"; encoded,
  // it stays an ordinary path byte.
  EXPECT_EQ(safeLocation("/\\evil.example/x", ""), "/%5Cevil.example/x");
}

// escapePath takes a decoded path, so it encodes each "%", even one that looks like the start of
// an escape. It also encodes "!'()*", which safeLocation leaves alone. htmlEscape writes both
// quotes as numeric entities, matching the bodies expected above.
TEST(RouterHostile, EscapeAndHtmlEscape) {
  EXPECT_EQ(escapePath("/a b/c%d?e#f"), "/a%20b/c%25d%3Fe%23f");
  EXPECT_EQ(escapePath("/a/b\r\n\xFF"), "/a/b%0D%0A%FF");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~aZ9"), "/$&+,:;=@-_.~aZ9");
  EXPECT_EQ(escapePath("/!'()*"), "/%21%27%28%29%2A");
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(htmlEscape("plain/path?x=1"), "plain/path?x=1");
}

// ---------------------------------------------------------------------------------------------
// Cleaning, decoding and target parsing as tables.

TEST(CleanPath, Table) {
  // Dot segments count only when written as plain dots: "%2E%2E" and "..." are ordinary names.
  // ".." at the root has nothing to remove, so "/../../a/../../b" ends as "/b". A missing first
  // slash is added, and a last one is kept, however many were sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"///a///b///", "/a/b/"},
      {"/a//b", "/a/b"},
      {"/./", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../a", "/a"},
      {"/../../a/../../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/../../b", "/b"},
      {"/.../..a/a../.a./", "/.../..a/a../.a./"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/%2E%2E/x", "/%2E%2E/x"},
      {"/a/%2e/b", "/a/%2e/b"},
      {"/mgmt/tm/transaction", "/mgmt/tm/transaction"},
      {"/mgmt//tm/./x/../transaction//", "/mgmt/tm/transaction/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
    // isCleanPath must agree with cleanPath on each input: true exactly when cleaning would change
    // nothing. A path wrongly called clean would miss its redirect.
    EXPECT_EQ(isCleanPath(in), cleanPath(in) == in);
    EXPECT_TRUE(isCleanPath(want));
    EXPECT_EQ(cleanPath(want), want);  // idempotent
  }
}

// One output string is used throughout, so the checks also show that a successful call replaces
// the old content. "+" stays a plus, because this decodes paths and not form data. A "%" must be
// followed by two hex digits; after a refusal the output is not looked at.
TEST(PercentDecode, Table) {
  std::string out;
  EXPECT_TRUE(percentDecode("", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(percentDecode("/a%2Fb%2fc", out));
  EXPECT_EQ(out, "/a/b/c");
  EXPECT_TRUE(percentDecode("a+b%20c", out));
  EXPECT_EQ(out, "a+b c");
  EXPECT_TRUE(percentDecode("%00%ff%C3%A9", out));
  // The result starts with a NUL byte, so the expected string needs its length of 4 spelled out.
  EXPECT_EQ(out, std::string("\0\xFF\xC3\xA9", 4));
  EXPECT_FALSE(percentDecode("%zz", out));
  EXPECT_FALSE(percentDecode("%", out));
  EXPECT_FALSE(percentDecode("abc%4", out));
  EXPECT_FALSE(percentDecode("%g1", out));
  EXPECT_FALSE(percentDecode("%1g", out));
}

// hasQuery tells "/p?" from "/p", which both have an empty query. Only the path's escapes are
// checked: "/%zz" is refused but "/p?%zz" is taken. Raw control bytes are refused in either part.
// An absolute target without a path gets "/", and its scheme may be in any letter case.
TEST(ParseTarget, Table) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, decoded, query;
    bool hasQuery;
  };
  const std::vector<Case> cases = {
      {"/p?q", true, "/p", "/p", "q", true},
      {"/p?", true, "/p", "/p", "", true},
      {"/p", true, "/p", "/p", "", false},
      {"/p?a=1?b=2", true, "/p", "/p", "a=1?b=2", true},
      {"/p?%zz", true, "/p", "/p", "%zz", true},  // the query is not validated
      {"/a%2Fb/my%20c", true, "/a%2Fb/my%20c", "/a/b/my c", "", false},
      {"/a+b", true, "/a+b", "/a+b", "", false},
      {"//x/y", true, "//x/y", "//x/y", "", false},  // origin-form: no authority
      {"/", true, "/", "/", "", false},
      {"*", true, "*", "*", "", false},
      {"http://host/p?q", true, "/p", "/p", "q", true},
      {"http://host", true, "/", "/", "", false},
      {"HTTP://host:8080", true, "/", "/", "", false},
      {"https://h:443?x", true, "/", "/", "x", true},
      {"https://h/a%2Fb", true, "/a%2Fb", "/a/b", "", false},
      {"", false, "", "", "", false},
      {"p", false, "", "", "", false},
      {"**", false, "", "", "", false},
      {"host:443", false, "", "", "", false},
      {"ftp://h/p", false, "", "", "", false},
      {"http:/p", false, "", "", "", false},
      {"/%zz", false, "", "", "", false},
      {"/%", false, "", "", "", false},
      {"/a%4", false, "", "", "", false},
      {"http://h/%zz?x", false, "", "", "", false},
      {"/a\r\nb", false, "", "", "", false},
      {"/a?b\nc", false, "", "", "", false},
      {"/a\x7F", false, "", "", "", false},
      {std::string("/a\0b", 4), false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new request each time, so no path or query from the case before can pass for a result.
    Request r;
    EXPECT_EQ(parseTarget(c.target, r), c.ok);
    // For a refused target the fields are not checked, so nothing here says what they hold.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.decodedPath, c.decoded);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.hasQuery, c.hasQuery);
  }
}

// ---------------------------------------------------------------------------------------------
// Matching rules beyond the real table.

TEST(RouterMatch, LongestPatternWinsWhateverTheRegistrationOrder) {
  // A pattern ending in "/" covers everything below it; one without covers just that path. So
  // "/a/b/c/" goes to "/a/b/" and not to "/a/b/c".
  const std::vector<std::string> patterns = {"/", "/a/", "/a/b/", "/a/b/c", "/x"};
  struct Case {
    std::string target;
    std::string route;     // "" = redirect or 404
    std::string location;  // for 301
  };
  // "/a/b" is redirected to "/a/b/" although the shorter "/a/" would also cover it. "/a%2Fb" is
  // one segment named "a/b", so only "/" fits. "/%61/%62/%63" decodes segment by segment to
  // "/a/b/c".
  const std::vector<Case> cases = {
      {"/", "/", ""},           {"/zzz", "/", ""},
      {"/x", "/x", ""},         {"/x/", "/", ""},
      {"/a", "", "/a/"},        {"/a/", "/a/", ""},
      {"/a/q", "/a/", ""},      {"/a/b", "", "/a/b/"},
      {"/a/b/", "/a/b/", ""},   {"/a/b/c", "/a/b/c", ""},
      {"/a/b/c/", "/a/b/", ""}, {"/a/b/c/d", "/a/b/", ""},
      {"/a/b/cd", "/a/b/", ""}, {"/a%2Fb", "/", ""},
      {"/a/b%2Fc", "/a/", ""},  {"/%61/%62/%63", "/a/b/c", ""},
  };
  // The second round registers the same patterns in reverse, so a router that took the first match
  // would fail in one of the rounds.
  for (int order = 0; order < 2; ++order) {
    Router r;
    std::string ran;
    auto list = patterns;
    if (order == 1) std::reverse(list.begin(), list.end());
    for (const auto& p : list) r.handle(p, [&ran, p](Reply&, const Request&) { ran = p; });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + (order ? " (reversed)" : ""));
      // A redirect runs no handler; without the reset the name from the case before would remain
      // and the empty route would not match.
      ran.clear();
      Reply reply;
      r.serve(reply, makeRequest("PUT", c.target));
      EXPECT_EQ(ran, c.route);
      if (c.route.empty()) {
        EXPECT_EQ(reply.status(), 301);
        EXPECT_EQ(reply.header().get("Location"), c.location);
      } else {
        // The handler sets no status, so this is the one a reply has by default.
        EXPECT_EQ(reply.status(), 200);
      }
      // match is given the clean path with its escapes still in place. Decoded first, "/a%2Fb"
      // would look like "/a/b" and match another pattern.
      const Router::Match m = r.match(cleanPath(makeRequest("GET", c.target).path));
      if (!c.route.empty()) {
        // Fatal, because the next line follows the pointer. Redirect cases are left out, so
        // nothing is said here about what match gives for them.
        ASSERT_NE(m.pattern, nullptr);
        EXPECT_EQ(*m.pattern, c.route);
      }
    }
  }
}

// The clean-path redirect needs no pattern: "/x//y" is sent to "/x/y" even though nothing is
// served there. "/" is clean already and falls through to not found.
TEST(RouterMatch, NoPatternsMeansNotFoundOrRedirect) {
  Router r;
  Reply a;
  r.serve(a, makeRequest("GET", "/"));
  EXPECT_EQ(a.status(), 404);
  Reply b;
  r.serve(b, makeRequest("GET", "/x//y"));
  EXPECT_EQ(b.status(), 301);
  EXPECT_EQ(b.header().get("Location"), "/x/y");
}

// "/%2E" is clean as sent, since an encoded dot is not a dot segment, but it decodes to "/.". The
// Location is built from the decoded path, where the dot segment goes away and leaves "/". Adding
// a slash after that step would give "//", which a browser reads as the start of a host name.
TEST(RouterMatch, TrailingSlashRedirectNeverGivesADoubleSlash) {
  Router r;
  r.handle("/%2E/", [](Reply&, const Request&) {});
  Reply reply;
  r.serve(reply, makeRequest("GET", "/%2E"));
  EXPECT_EQ(reply.status(), 301);
  EXPECT_EQ(reply.header().get("Location"), "/");
}

// Bad patterns throw at registration, before any request is served: empty, without a leading
// slash, not clean, or with a broken escape. Duplicates are found by decoded segments, not by
// spelling.
TEST(RouterRegistration, RejectsMalformedAndDuplicatePatterns) {
  Router r;
  auto noop = [](Reply&, const Request&) {};
  for (const char* bad : {"", "x", "host/x", "/a//b", "/a/./", "/a/../b", "//", "/%zz", "/a%"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(r.handle(bad, noop), std::invalid_argument);
  }
  r.handle("/ab", noop);
  r.handle("/ab/", noop);  // the subtree of the same segments is a different pattern
  EXPECT_THROW(r.handle("/ab", noop), std::invalid_argument);
  // "%62" is "b", so this names the same path as "/ab" above.
  EXPECT_THROW(r.handle("/a%62", noop), std::invalid_argument);  // same decoded segments
  EXPECT_THROW(r.handle("/ab/", noop), std::invalid_argument);
  r.handle("/", noop);
  EXPECT_THROW(r.handle("/", noop), std::invalid_argument);
}

// One router serves eight threads at once. The requests are const and shared, while each round has
// replies of its own, so the router is the main thing under test.
TEST(RouterConcurrency, ServeFromManyThreads) {
  Router r;
  std::atomic<int> hits{0};
  // Registration is finished before the first thread starts; the threads only call serve.
  r.handle("/mgmt/tm/transaction/", [&](Reply& reply, const Request&) {
    // Relaxed order is enough for a plain count: joining the threads makes all their additions
    // visible before it is read.
    hits.fetch_add(1, std::memory_order_relaxed);
    reply.write("x");
  });
  const Request ok = makeRequest("POST", "/mgmt/tm/transaction/42");
  const Request moved = makeRequest("GET", "/mgmt/tm//transaction/42?a=1");
  const Request missing = makeRequest("GET", "/nope");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        Reply a, b, c;
        r.serve(a, ok);
        r.serve(b, moved);
        r.serve(c, missing);
        // Each round covers the three outcomes: a handler's reply, a clean-path redirect with its
        // query, and not found. Failures are counted and checked once after the threads have
        // ended.
        if (a.status() != 200 || b.status() != 301 ||
            b.header().get("Location") != "/mgmt/tm/transaction/42?a=1" || c.status() != 404) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Only the first of the three requests reaches the handler, so 8 threads of 2000 rounds give
  // 16000 hits; a redirect that also ran the handler would raise the count.
  EXPECT_EQ(hits.load(), 8 * 2000);
}

}  // namespace
}  // namespace tarnwick::http
