#include "http/router.h"

#include <stdexcept>

#include "http/escape.h"

namespace tarnwick::http {

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

void redirectReply(Reply& reply, const Request& request, const std::string& location) {
  reply.header().set("Location", location);
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    reply.header().set("Content-Type", "text/html; charset=utf-8");
  }
  reply.writeHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    body += htmlEscape(location);
    body += "\">Moved Permanently</a>.\n\n";
    reply.write(body);
  }
}

void notFoundReply(Reply& reply) { writePlainError(reply, 404, "404 page not found"); }

}  // namespace

bool parseTarget(std::string_view target, Request& req) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) return false;  // control bytes
  }
  if (target == "*") {
    // Not `= "*"`: GCC 12 at -O3 inlines that into a copy it then warns about (-Wrestrict).
    req.path.assign(1, '*');
    req.decodedPath.assign(1, '*');
    req.query.clear();
    req.hasQuery = false;
    return true;
  }
  std::string_view rest;
  if (target[0] == '/') {
    rest = target;  // origin-form; "//x" is a path here, not an authority
  } else {
    size_t schemeLen;
    if (startsWithIgnoreCase(target, "http://")) {
      schemeLen = 7;
    } else if (startsWithIgnoreCase(target, "https://")) {
      schemeLen = 8;
    } else {
      return false;
    }
    size_t end = target.find_first_of("/?", schemeLen);
    rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
  }
  std::string_view path = rest, query;
  bool hasQuery = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
    hasQuery = true;
  }
  if (path.empty()) path = "/";
  if (!percentDecode(path, req.decodedPath)) {
    req.decodedPath.clear();
    return false;
  }
  req.path.assign(path);
  req.query.assign(query);
  req.hasQuery = hasQuery;
  return true;
}

std::string cleanPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view seg = p.substr(i, j - i);
    if (seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = j;
  }
  if (!p.empty() && p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, (j == std::string_view::npos ? p.size() : j) - i);
    if (seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;  // last segment; empty means trailing "/"
    if (seg.empty()) return false;                 // a run of slashes
    i = j + 1;
  }
}

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/' || !isCleanPath(pattern)) {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  const bool subtree = pattern.back() == '/';
  // The segments to walk: all of them, without the empty one after a trailing "/".
  std::string_view segs(pattern);
  segs.remove_prefix(1);
  if (subtree && !segs.empty()) segs.remove_suffix(1);

  // Validate every segment before changing anything.
  std::vector<std::string> decodedSegs;
  if (!segs.empty()) {
    size_t i = 0;
    for (;;) {
      size_t j = segs.find('/', i);
      std::string_view raw = segs.substr(i, (j == std::string_view::npos ? segs.size() : j) - i);
      std::string dec;
      if (!percentDecode(raw, dec)) {
        throw std::invalid_argument("http: invalid escape in pattern \"" + pattern + "\"");
      }
      decodedSegs.push_back(std::move(dec));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }

  int node = 0;
  for (const std::string& seg : decodedSegs) {
    int next = -1;
    for (const auto& [s, idx] : nodes_[node].children) {
      if (s == seg) {
        next = idx;
        break;
      }
    }
    if (next < 0) {
      next = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
      nodes_[node].children.emplace_back(seg, next);
    }
    node = next;
  }
  int& slot = subtree ? nodes_[node].subtree : nodes_[node].exact;
  if (slot >= 0) {
    throw std::invalid_argument("http: pattern \"" + pattern + "\" conflicts with \"" +
                                routes_[slot].pattern + "\"");
  }
  slot = static_cast<int>(routes_.size());
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

Router::Match Router::match(std::string_view p) const {
  Match m;
  if (p.empty() || p[0] != '/') return m;
  int best = -1;
  int node = 0;
  size_t pos = 1;  // start of the next segment, just after a '/'
  std::string buf;
  for (;;) {
    const Node& nd = nodes_[node];
    // A '/' precedes `pos`, so this node's subtree pattern matches (remainder p[pos:]).
    if (nd.subtree >= 0) best = nd.subtree;
    if (pos >= p.size()) break;  // the path ends in "/"
    size_t j = p.find('/', pos);
    std::string_view seg = p.substr(pos, (j == std::string_view::npos ? p.size() : j) - pos);
    if (seg.find('%') != std::string_view::npos) {
      if (percentDecode(seg, buf)) seg = buf;  // undecodable: compared as it is
    }
    int child = -1;
    for (const auto& [s, idx] : nd.children) {
      if (s == seg) {
        child = idx;
        break;
      }
    }
    if (child < 0) break;
    if (j == std::string_view::npos) {  // last segment, no trailing slash
      const Node& c = nodes_[child];
      if (c.exact >= 0) {
        best = c.exact;
      } else if (c.subtree >= 0) {
        m.trailingSlashRedirect = true;
      }
      break;
    }
    node = child;
    pos = j + 1;
  }
  if (best >= 0) {
    m.pattern = &routes_[best].pattern;
    m.handler = &routes_[best].handler;
  }
  return m;
}

void Router::serve(Reply& reply, const Request& request) const {
  // The asterisk target names the server, not a resource: never routed. OPTIONS gets a bare
  // 200; any other method a 400 that ends an HTTP/1.1 connection.
  if (request.target == "*" || request.path == "*") {
    if (request.method == "OPTIONS") {
      reply.writeHeader(200);
    } else {
      if (request.version >= 11) reply.closeConnection = true;
      reply.writeHeader(400);
    }
    return;
  }

  // The clean form of the path as sent; no copy when it is already clean.
  std::string cleanBuf;
  std::string_view clean = request.path;
  if (!isCleanPath(clean)) {
    cleanBuf = cleanPath(clean);
    clean = cleanBuf;
  }

  // Matched on the clean path, so that the redirects below know where the request belongs.
  const Match m = match(clean);

  // A subtree asked for without its "/": redirect to the decoded path in clean form plus "/",
  // re-encoded. This wins over the clean-path redirect below, so a path both unclean and
  // missing its "/" takes one redirect, not two.
  if (m.trailingSlashRedirect) {
    std::string decodedBuf;
    std::string_view decoded = request.decodedPath;
    if (decoded.empty() && !request.path.empty()) {
      if (!percentDecode(request.path, decodedBuf)) decodedBuf = request.path;
      decoded = decodedBuf;
    }
    std::string to = cleanPath(decoded);
    if (to != "/") to.push_back('/');
    redirectReply(reply, request, safeLocation(escapePath(to), request.query));
    return;
  }

  // An unclean path ("//", ".", "..") that matched nothing better: redirect to its clean form,
  // kept percent-encoded as sent.
  if (clean != request.path) {
    redirectReply(reply, request, safeLocation(clean, request.query));
    return;
  }

  // The clean path as sent: its handler, or 404 when no pattern matches.
  if (m.handler == nullptr) {
    notFoundReply(reply);
    return;
  }
  (*m.handler)(reply, request);
}

}  // namespace tarnwick::http
