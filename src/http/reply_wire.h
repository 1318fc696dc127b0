// What the HTTP layer adds to a handler's reply before it goes out, the same for HTTP/1.x
// and HTTP/2.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// The current time as an HTTP date ("Sun, 20 Dec 2026 03:07:07 GMT"), cached per second.
std::string_view httpDate();

// Completes `reply`'s headers: Date when absent; a sniffed Content-Type when absent and the
// body is not empty; Content-Length of the body (none for 1xx, 204 and 304). Header names
// are given their canonical capitalisation.
void completeReplyHeaders(Reply& reply);

// True for statuses that never carry a body.
bool statusHasNoBody(int status);

// "Foo-Bar" for "foo-bar".
std::string canonicalHeaderName(std::string_view name);

// Appends the HTTP/1.x head of a completed `reply` to `out`: the status line for `version`
// (10 or 11), the fields in order with canonical names, the Connection field that says
// whether the connection stays open where the version's default does not, and the blank
// line. Byte for byte what Boost.Beast writes for the same message.
void appendHttp1Head(std::string& out, const Reply& reply, int version, bool keepAlive);

}  // namespace http
