// Percent-encoding and -decoding of URL paths and HTML escaping, for the router's matching and
// its redirects. Pure functions over bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// Percent-decodes ("+" stays "+"); false on an invalid escape, `out` then unspecified.
bool percentDecode(std::string_view in, std::string& out);

// Percent-encodes every byte outside the URL path safe set (letters, digits, "-._~",
// "$&+,/:;=@"), as URL libraries commonly do for a decoded path. Upper-case hex.
std::string escapePath(std::string_view decoded);

// The "Location" value of a redirect, made safe for a header: `encodedPath` is a path that is
// already percent-encoded; valid "%XX" escapes and URL path characters are kept, every other
// byte (controls, space, non-ASCII, '"', '<', '>', '\\', '#', '?', a stray '%', ...) is
// percent-encoded. When `query` is non-empty, "?" and the query follow, with control bytes,
// space, DEL and non-ASCII bytes percent-encoded. The result never holds a byte below 0x21
// or above 0x7E.
std::string safeLocation(std::string_view encodedPath, std::string_view query);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

}  // namespace tarnwick::http
