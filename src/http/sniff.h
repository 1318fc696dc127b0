// The TLS-or-plain decision made from the first bytes of a connection on the TLS port. A pure
// function over bytes. (Content sniffing of reply bodies is in content_sniff.h.)
#pragma once

#include <string_view>

namespace tarnwick::http {

enum class FirstBytes { NeedMore, Tls, PlainHttp, Other };

// Decides from the first bytes of a connection on the TLS port. Tls when byte 0 is 0x16 (a
// handshake record). PlainHttp when the first five bytes are "GET /", "HEAD ", "POST ",
// "PUT /" or "OPTIO" (exactly, case included). Other otherwise. NeedMore while fewer than 5
// bytes are known and no decision is possible yet, that is while they are empty or a proper
// prefix of one of the five; a first byte of 0x16 decides at once, and so does a prefix that
// can no longer become one of the five.
FirstBytes classifyFirstBytes(std::string_view bytes);

}  // namespace tarnwick::http
