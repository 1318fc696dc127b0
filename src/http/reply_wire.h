// What the HTTP layer adds to a handler's reply before it goes out, the same for HTTP/1.x
// and HTTP/2.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "http/content_sniff.h"
#include "http/message.h"

namespace tarnwick::http {

// The current time as an HTTP date ("Sun, 20 Dec 2026 03:07:07 GMT"), cached per second.
std::string_view httpDate();

// True for statuses that never carry a body.
bool statusHasNoBody(int status);

// Calls `field(name, value)` for each field `reply` goes out with: the handler's own in order
// (but Content-Length), then Date when absent, a sniffed Content-Type when absent and the body
// is not empty (plain text without sniffing when the writer marked it so), and Content-Length
// of the body (none for 1xx, 204 and 304). The reply itself is left as it is, so that nothing
// is copied into it on the way out.
template <class Field>
void forEachReplyField(const Reply& reply, Field&& field) {
  const Headers& h = reply.header();
  bool hasDate = false;
  bool hasType = false;
  for (const auto& [name, value] : h.fields()) {
    if (equalsIgnoreCase(name, "Content-Length")) continue;
    hasDate = hasDate || equalsIgnoreCase(name, "Date");
    hasType = hasType || equalsIgnoreCase(name, "Content-Type");
    field(std::string_view(name), std::string_view(value));
  }
  if (!hasDate) field(std::string_view("Date"), httpDate());
  if (statusHasNoBody(reply.status())) return;
  if (!reply.body().empty() && !hasType) {
    field(std::string_view("Content-Type"), reply.markedPlainText()
                                                ? std::string_view("text/plain; charset=utf-8")
                                                : sniffContentType(reply.body()));
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, reply.body().size());
  field(std::string_view("Content-Length"), std::string_view(digits, end - digits));
}

// "Foo-Bar" for "foo-bar".
std::string canonicalHeaderName(std::string_view name);

// Appends the HTTP/1.x head of `reply` to `out`: the status line for `version` (10 or 11),
// the fields of forEachReplyField in order with canonical names, the Connection field that says
// whether the connection stays open where the version's default does not, and the blank
// line. Byte for byte what Boost.Beast writes for the same message.
void appendHttp1Head(std::string& out, const Reply& reply, int version, bool keepAlive);

}  // namespace tarnwick::http
