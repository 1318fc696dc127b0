// The request router: path cleaning, segment-wise percent-decoded matching of exact and
// subtree patterns, the trailing-slash and clean-path redirects, the not-found reply and the "*"
// target. Pure and in memory: no sockets. Escaping and decoding live in escape.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace tarnwick::http {

// Fills req.path, req.decodedPath, req.query, req.hasQuery from a request-target.
// Accepts origin-form ("/p?q"), absolute-form ("http://host/p?q", "https://host/p?q", scheme
// without regard to case; path "/" when empty), and "*" (path "*").
// Returns false when the target is unparsable: empty, any other form, an ASCII control byte
// anywhere in it, or an invalid percent-escape in the path ("%zz", a trailing "%"); the layer
// then answers 400. The query is taken raw and not validated.
bool parseTarget(std::string_view target, Request& req);

// The clean form of a path, computed on the path as given (percent escapes are left alone):
// a leading "/" is added if missing; runs of "/" become one; "." segments are dropped; ".."
// removes itself and the segment before it, never above the root; then, if the path as given
// ended in "/" and the result is not "/", a "/" is appended. "" cleans to "/".
std::string cleanPath(std::string_view path);

// True when cleanPath(path) == path; allocates nothing.
bool isCleanPath(std::string_view path);

class Router {
 public:
  // Registers a pattern; one ending in "/" is a subtree pattern, any other an exact pattern.
  // The pattern must begin with "/", be clean (cleanPath(pattern) == pattern) and hold only
  // valid percent-escapes; its segments are compared percent-decoded. Throws
  // std::invalid_argument on a malformed or already registered pattern.
  // Not thread-safe: register everything before serving; serve() is then safe from any
  // number of threads.
  void handle(std::string pattern, Handler handler);

  // Routes one request whose fields parseTarget filled: answers "*", redirects and 404 itself,
  // or calls the matching handler with the request exactly as received.
  void serve(Reply& reply, const Request& request) const;

  // The result of matching a clean, still percent-encoded path against the patterns.
  struct Match {
    const std::string* pattern = nullptr;  // the longest matching pattern, or nullptr
    const Handler* handler = nullptr;
    // The path does not end in "/", is not an exact pattern, and path + "/" is exactly a
    // subtree pattern: serve() answers it with a redirect to the path with its "/".
    bool trailingSlashRedirect = false;
  };
  // Matches `cleanPath` (which must already be clean) without redirect logic.
  Match match(std::string_view cleanPath) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  struct Node {
    std::vector<std::pair<std::string, int>> children;  // decoded segment -> node index
    int exact = -1;    // route index of the exact pattern ending here
    int subtree = -1;  // route index of the subtree pattern ending here (".../")
  };
  std::vector<Route> routes_;
  std::vector<Node> nodes_{Node{}};  // nodes_[0] is the root
};

}  // namespace tarnwick::http
