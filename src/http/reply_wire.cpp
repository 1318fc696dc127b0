#include "http/reply_wire.h"

#include <ctime>

#include "http/sniff.h"

namespace http {

std::string_view httpDate() {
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

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void completeReplyHeaders(Reply& reply) {
  Headers& h = reply.header();
  if (!h.has("Date")) h.set("Date", httpDate());
  int status = reply.status();
  if (statusHasNoBody(status)) {
    h.erase("Content-Length");
    return;
  }
  if (!reply.body().empty() && !h.has("Content-Type")) {
    h.set("Content-Type", sniffContentType(reply.body()));
  }
  h.set("Content-Length", std::to_string(reply.body().size()));
}

}  // namespace http
