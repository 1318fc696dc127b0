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

}  // namespace http
