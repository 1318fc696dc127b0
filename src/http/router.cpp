#include "http/router.h"

#include <stdexcept>

namespace http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Bytes commonly left unescaped in a path it encodes.
bool pathSafeForEscape(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Bytes kept as they are in a path that is already encoded (RFC 3986 pchar and "/", plus
// "[" and "]" which browsers leave alone); "%" is handled by the caller.
bool pathSafeEncoded(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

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

void notFoundReply(Reply& reply) {
  reply.header().erase("Content-Length");
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.header().set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(404);
  reply.write("404 page not found\n");
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  size_t i = in.find('%');
  if (i == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  out.append(in.substr(0, i));
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= in.size()) return false;  // fewer than two bytes after the '%'
    int hi = hexValue(static_cast<unsigned char>(in[i + 1]));
    int lo = hexValue(static_cast<unsigned char>(in[i + 2]));
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool parseTarget(std::string_view target, Request& req) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) return false;  // control bytes
  }
  if (target == "*") {
    req.path = "*";
    req.decodedPath = "*";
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

std::string escapePath(std::string_view decoded) {
  std::string out;
  out.reserve(decoded.size() + 8);
  for (unsigned char c : decoded) {
    if (pathSafeForEscape(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string safeLocation(std::string_view encodedPath, std::string_view query) {
  // A Location beginning with "//" would name another host; a path never means that.
  while (encodedPath.size() >= 2 && encodedPath[0] == '/' && encodedPath[1] == '/') {
    encodedPath.remove_prefix(1);
  }
  std::string out;
  out.reserve(encodedPath.size() + query.size() + 8);
  for (size_t i = 0; i < encodedPath.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encodedPath[i]);
    if (c == '%') {
      if (i + 2 < encodedPath.size() && hexValue(encodedPath[i + 1]) >= 0 &&
          hexValue(encodedPath[i + 2]) >= 0) {
        out.append(encodedPath.substr(i, 3));
        i += 2;
      } else {
        appendEscaped(out, c);
      }
    } else if (pathSafeEncoded(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    for (unsigned char c : query) {
      if (c <= 0x20 || c >= 0x7F) {
        appendEscaped(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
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
  // Step 1: the asterisk target is never routed.
  if (request.target == "*" || request.path == "*") {
    if (request.method == "OPTIONS") {
      reply.writeHeader(200);
    } else {
      if (request.version >= 11) reply.closeConnection = true;
      reply.writeHeader(400);
    }
    return;
  }

  // Step 2: the clean form of the path as sent; no copy when it is already clean.
  std::string cleanBuf;
  std::string_view clean = request.path;
  if (!isCleanPath(clean)) {
    cleanBuf = cleanPath(clean);
    clean = cleanBuf;
  }

  // Step 3.
  const Match m = match(clean);

  // Step 4: trailing-slash redirect, to the decoded path in clean form plus "/".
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

  // Step 5: clean-path redirect.
  if (clean != request.path) {
    redirectReply(reply, request, safeLocation(clean, request.query));
    return;
  }

  // Steps 6 and 7.
  if (m.handler == nullptr) {
    notFoundReply(reply);
    return;
  }
  (*m.handler)(reply, request);
}

}  // namespace http
