// The two kinds of listener the mock runs: plain HTTP/1.x, and HTTPS with HTTP/1.1 or HTTP/2
// chosen by ALPN. Every connection runs asynchronously on one fixed pool of threads.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "http/listener.h"
#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"

namespace http {

// Opens a listener on `addr` that serves plain HTTP/1.0 and HTTP/1.1 with `router`, and
// starts accepting; `pool` must be running. Returns nullptr and sets *error when the listener
// cannot open ("listen tcp :8080: bind: address already in use"). `onFailure` is told when
// accepting stops for good later. `router` and `options` must outlive the pool's work: until
// the pool has stopped.
std::unique_ptr<Listener> listenPlain(ThreadPool& pool, const std::string& addr,
                                      const Router& router, const ServerOptions& options,
                                      Listener::OnFailure onFailure, std::string* error);

// As listenPlain, over TLS: each handshake uses options.tlsSettings(thread), or `tls` when that
// is unset; `tls` must already hold the certificate and the ALPN choice, and the caller keeps
// ownership of it (each connection holds a reference of its own once its handshake starts).
// HTTP/2 when ALPN picked "h2", HTTP/1.1 otherwise. A connection whose first bytes are plain
// HTTP gets a raw 400 reply. Each failed handshake is logged and ends only that connection.
std::unique_ptr<Listener> listenTLS(ThreadPool& pool, const std::string& addr, const Router& router,
                                    SSL_CTX* tls, const ServerOptions& options,
                                    Listener::OnFailure onFailure, std::string* error);

}  // namespace http
