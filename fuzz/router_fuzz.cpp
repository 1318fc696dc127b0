// Fuzzes request-target parsing, path cleaning and routing on the mock's own route table.
//
// Input: the method, a line feed, then the request-target (an input without a line feed is a
// GET of the whole input). The handlers only record that they ran, so every reply that is not
// theirs comes from the router itself.
//
// What must hold for every input:
// - cleanPath is idempotent, its result starts with "/" and holds no "//", "/./" or "/../"
//   (nor ends in "/." or "/.."), and isCleanPath agrees with it;
// - parseTarget refuses control bytes, and what it accepts has a path of "*" or one that
//   starts with "/", with decodedPath its percent-decoding;
// - the reply is 200 from a handler (or for "OPTIONS *"), 301, 404, or 400;
// - a handler runs only for a path that is already clean, and only the longest match's;
// - a redirect carries a Location of printable ASCII without spaces, never "//..." (which
//   would name another host), and following it ends on a reply that is not a redirect.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/escape.h"
#include "http/message.h"
#include "http/router.h"

using namespace tarnwick;

namespace {

// The patterns of the mock's route table, in its order.
constexpr const char* kPatterns[] = {
    "/mgmt/shared/authn/login",
    "/mgmt/shared/file-transfer/uploads/",
    "/mgmt/tm/sys/crypto/cert",
    "/mgmt/tm/sys/crypto/cert/",
    "/mgmt/tm/sys/crypto/key",
    "/mgmt/tm/sys/crypto/key/",
    "/mgmt/tm/transaction",
    "/mgmt/tm/transaction/",
    "/mgmt/tm/ltm/profile/client-ssl/",
    "/healthz",
};

// Set by the recording handlers; the fuzzer runs one input at a time.
const char* calledPattern = nullptr;
std::string calledPath;

[[noreturn]] void fail(std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "router_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

const http::Router& router() {
  static const http::Router* r = [] {
    auto* r = new http::Router;
    for (const char* p : kPatterns) {
      r->handle(p, [p](http::Reply& reply, const http::Request& request) {
        calledPattern = p;
        calledPath = request.path;
        reply.writeHeader(200);
        reply.write(p);
      });
    }
    return r;
  }();
  return *r;
}

void checkCleanPath(std::string_view p) {
  const std::string c = http::cleanPath(p);
  if (c.empty() || c[0] != '/') fail("cleanPath does not start with /", p, c);
  if (c.find("//") != std::string::npos) fail("cleanPath leaves //", p, c);
  if (c.find("/./") != std::string::npos || c.find("/../") != std::string::npos) {
    fail("cleanPath leaves a dot segment", p, c);
  }
  if (c.ends_with("/.") || c.ends_with("/..")) fail("cleanPath leaves a final dot segment", p, c);
  if (http::cleanPath(c) != c) fail("cleanPath is not idempotent", p, c);
  if (http::isCleanPath(p) != (c == p)) fail("isCleanPath disagrees with cleanPath", p, c);
  if (!http::isCleanPath(c)) fail("isCleanPath refuses cleanPath's result", p, c);
}

enum class Outcome { Unparsable, Final, Redirect };

// Serves one request as the HTTP layer would and checks the reply; *location is a redirect's
// Location.
Outcome serveAndCheck(std::string_view method, std::string_view target, std::string* location) {
  http::Request req;
  req.method.assign(method);
  req.target.assign(target);
  if (!http::parseTarget(target, req)) return Outcome::Unparsable;  // the layer answers 400
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) fail("parseTarget accepts a control byte", target);
  }
  if (req.path != "*" && (req.path.empty() || req.path[0] != '/')) {
    fail("parseTarget gives a path without a leading /", target, req.path);
  }
  std::string decoded;
  if (!http::percentDecode(req.path, decoded) || decoded != req.decodedPath) {
    fail("decodedPath is not the path decoded", req.path, req.decodedPath);
  }
  checkCleanPath(req.path);
  checkCleanPath(req.decodedPath);

  calledPattern = nullptr;
  calledPath.clear();
  http::Reply reply;
  router().serve(reply, req);
  const int status = reply.status();

  if (calledPattern != nullptr) {
    if (status != 200) fail("handler reply changed", req.path);
    if (calledPath != req.path) fail("handler saw another path", req.path, calledPath);
    if (!http::isCleanPath(req.path) || http::cleanPath(req.path) != req.path) {
      fail("handler called for a path that is not clean", req.path);
    }
    const http::Router::Match m = router().match(req.path);
    if (m.pattern == nullptr || *m.pattern != calledPattern) {
      fail("handler is not the longest match", req.path, calledPattern);
    }
    return Outcome::Final;
  }

  location->clear();
  switch (status) {
    case 200:
      if (!(req.path == "*" && req.method == "OPTIONS")) fail("200 without a handler", target);
      return Outcome::Final;
    case 400:
      if (req.path != "*") fail("400 from the router for a routable path", target);
      return Outcome::Final;
    case 404:
      if (reply.body() != "404 page not found\n") fail("404 body", reply.body());
      return Outcome::Final;
    case 301: {
      const std::string* loc = reply.header().find("Location");
      if (loc == nullptr || loc->empty()) fail("301 without a Location", target);
      for (unsigned char c : *loc) {
        if (c < 0x21 || c > 0x7E) fail("Location holds an unsafe byte", target, *loc);
      }
      if (loc->size() >= 2 && (*loc)[0] == '/' && (*loc)[1] == '/') {
        fail("Location names another host", target, *loc);
      }
      if ((*loc)[0] != '/') fail("Location is not a path", target, *loc);
      *location = *loc;
      return Outcome::Redirect;
    }
    default:
      fail("unexpected status " + std::to_string(status), target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view method = "GET", target = in;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    method = in.substr(0, nl);
    target = in.substr(nl + 1);
  }
  // cleanPath takes any bytes, not only what parseTarget lets through.
  checkCleanPath(target);

  std::string location;
  if (serveAndCheck(method, target, &location) != Outcome::Redirect) return 0;
  // A client that follows redirects must arrive: the first redirect goes to the clean path
  // (or its subtree), which at most takes one more for the trailing slash.
  for (int hop = 0; hop < 2; ++hop) {
    std::string next;
    switch (serveAndCheck(method, location, &next)) {
      case Outcome::Unparsable:
        fail("redirect to a target the layer refuses", target, location);
      case Outcome::Final:
        return 0;
      case Outcome::Redirect:
        location = std::move(next);
        break;
    }
  }
  fail("redirect loop", target, location);
}
