// Content sniffing: the Content-Type of a reply body sent without one. A pure function over
// bytes.
#pragma once

#include <string_view>

namespace tarnwick::http {

// The Content-Type a server gives a reply body sent without one, by content sniffing of up to
// the first 512 bytes, following the WHATWG "MIME Sniffing" rules in the form HTTP server
// libraries commonly implement (signatures tried in a fixed order, the first match wins):
// HTML tags (after leading whitespace, case-insensitive, followed by a space or '>') ->
// "text/html; charset=utf-8"; "<?xml" (after whitespace) -> "text/xml; charset=utf-8";
// "%PDF-", "%!PS-Adobe-"; UTF-16 and UTF-8 byte order marks; image, audio, video, font and
// archive magic numbers; then "application/octet-stream" when any byte is a binary data byte
// (0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F), else "text/plain; charset=utf-8" (also for an
// empty body). The returned view points to static storage.
std::string_view sniffContentType(std::string_view body);

}  // namespace tarnwick::http
