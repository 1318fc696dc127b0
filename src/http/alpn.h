// ALPN (RFC 7301) on the server side: "h2" preferred, then "http/1.1".
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace tarnwick::http {

enum class AlpnChoice { H2, Http11, NoOverlap, Malformed };

// Picks from the client's ALPN wire list (a sequence of names, each preceded by a one-byte
// length), in the server's preference "h2" then "http/1.1", whatever the client's order.
// Names are compared whole and byte for byte ("h2c", "H2" and "http/1.10" match nothing).
// Malformed: empty list, zero-length name, a length running past the end; the whole list is
// checked before any choice is made.
AlpnChoice selectAlpn(const unsigned char* list, std::size_t len);

// Installs the ALPN callback on ctx: H2 -> "h2", Http11 -> "http/1.1"; NoOverlap -> refuse
// the handshake with the no_application_protocol alert; Malformed -> decode_error alert.
// A client that offers no ALPN gets none, and the handshake goes on.
//
// OpenSSL itself parses the ALPN extension before it calls the callback and refuses a malformed
// list with decode_error, so the Malformed branch of the callback is a safety net only (there
// it can only refuse the handshake, with no_application_protocol).
void enableAlpn(SSL_CTX* ctx);

}  // namespace tarnwick::http
