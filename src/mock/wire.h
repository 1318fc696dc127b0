// How every route handler reads its request and writes its reply. The byte-level form of
// the replies is what clients of the appliance see, so it is fixed here once.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"
#include "json/reader.h"
#include "json/value.h"

namespace tarnwick {

// Reads the request body as one JSON object: an object, "no object" for the literal null, or
// a failure carrying the reader's error text. Looks only at the first value of the body.
json::ReadResult readJSONBody(const http::Request& request);

// Status 200, then the compact JSON text of `value` and a line feed, in one write. Sets no
// Content-Type field: the reply goes out as "text/plain; charset=utf-8", what sniffing gives
// such a text (marked so on the reply, which spares the layer the sniffing).
void writeJSONReply(http::Reply& reply, const json::Object& value);

// The text writeJSONReply sends for `value`: compact JSON and a line feed. For handlers that
// must build it before they hand the object to the store.
std::string jsonReplyText(const json::Object& value);

// Status 200, then `text` (from jsonReplyText) in one write, taking the string over.
void writeJSONText(http::Reply& reply, std::string text);

// A plain-text error: Content-Length dropped, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, then `text` and a line feed in one write.
// Nothing may be written after it.
void writeErrorReply(http::Reply& reply, int status, std::string_view text);

// The name after a route prefix in the percent-decoded URL path; the path unchanged when it
// does not begin with the prefix. May be empty and may contain '/'.
std::string_view pathRemainder(std::string_view decodedPath, std::string_view prefix);

// The inverse of pathRemainder for any name: `name` with every byte outside letters, digits
// and "-._~" written as "%XX" (upper-case hex), so that a prefix and this, sent as a URL path,
// is routed and decoded back to exactly `name`'s bytes. A '/' becomes "%2F" and the names "."
// and ".." are "%2E" and "%2E%2E", so the path is always clean and never redirected.
std::string pathName(std::string_view name);

}  // namespace tarnwick
