// Decisions made from the first bytes of something: a connection on the TLS port, or a reply
// body sent without a Content-Type.
#pragma once

#include <string>
#include <string_view>

namespace http {

enum class FirstBytes { NeedMore, Tls, PlainHttp, Other };

// Decides from the first bytes of a connection on the TLS port. Tls when byte 0 is 0x16 (a
// handshake record). PlainHttp when the first five bytes are "GET /", "HEAD ", "POST ",
// "PUT /" or "OPTIO" (exactly, case included). Other otherwise. NeedMore while fewer than 5
// bytes are known and no decision is possible yet, that is while they are empty or a proper
// prefix of one of the five; a first byte of 0x16 decides at once, and so does a prefix that
// can no longer become one of the five.
FirstBytes classifyFirstBytes(std::string_view bytes);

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

}  // namespace http
