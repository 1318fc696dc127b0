/*
 * Converts untrusted bytes in one left-to-right pass each, keeping no state between calls. Both
 * path encoders ask a table of safe bytes and send the rest through one escaping helper; they
 * differ in how they take '%', which is plain data in a decoded path but may start an escape in an
 * encoded one. Decoding and the redirect encoder share the hex digit test, the first failing on a
 * bad escape and the second escaping its '%'.
 */
#include "http/escape.h"

namespace tarnwick::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII only, whatever the locale, so bytes from 0x80 up get escaped.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `c` must be unsigned: a negative value would index outside kHex. 0xE9 gives "%E9".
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
    // '%' ends up here too, so a literal one becomes "%25" and percentDecode restores what
    // escapePath was given.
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

}  // namespace

// `in` must not view `out`, which is cleared before `in` is read.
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
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Output is not decoded again: "%2541" yields "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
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
    // One slash goes per pass: "///a" ends as "/a", while "/a//b" is left alone.
    encodedPath.remove_prefix(1);
  }
  std::string out;
  out.reserve(encodedPath.size() + query.size() + 8);
  for (size_t i = 0; i < encodedPath.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encodedPath[i]);
    if (c == '%') {
      // A truncated "%4" fails the length test and comes out as "%254".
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
      // '%' passes unchecked, so escapes already in the query are not doubled; CR and LF are
      // encoded and cannot end the header line.
      if (c <= 0x20 || c >= 0x7F) {
        appendEscaped(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  return out;
}

// Existing entities are escaped again: "&lt;" becomes "&amp;lt;".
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

}  // namespace tarnwick::http
