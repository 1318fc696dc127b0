// What a connection on the TLS port gets, decided by its first bytes.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"

namespace tarnwick::http {

// Reads the first bytes of `socket` and, on its own thread from then on: starts the TLS
// handshake with `tls` (then HTTP/2 when ALPN picked "h2", HTTP/1.1 otherwise); answers a
// plain HTTP request with a raw 400; logs and closes anything else. `router` and `options`
// must outlive the connection; `tls` is referenced by the handshake's SSL object itself.
void detectTls(boost::asio::ip::tcp::socket socket, std::string remote, ConnectionToken token,
               const Router& router, SSL_CTX* tls, const ServerOptions& options);

}  // namespace tarnwick::http
