#include "http/reply_wire.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <ostream>  // Beast's string_view needs it declared

namespace tarnwick::http {

std::string_view httpDate() {
  // A cache per thread of the clock's text for the current second: the same for every server
  // in the process, so nothing here belongs to one of them.
  thread_local std::time_t cachedAt = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedAt = now;
  }
  return std::string_view(text, len);
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

namespace {

void appendCanonical(std::string& out, std::string_view name) {
  const std::size_t from = out.size();
  out.append(name);
  bool upper = true;
  for (std::size_t i = from; i < out.size(); ++i) {
    char& c = out[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  appendCanonical(out, name);
  return out;
}

void appendHttp1Head(std::string& out, const Reply& reply, int version, bool keepAlive) {
  const int status = reply.status();
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out.push_back(' ');
  // The reason phrases (and the placeholder for codes without one) that Beast writes.
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  forEachReplyField(reply, [&out](std::string_view name, std::string_view value) {
    // The connection's own state decides this field, below.
    if (equalsIgnoreCase(name, "Connection")) return;
    appendCanonical(out, name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  });
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

}  // namespace tarnwick::http
