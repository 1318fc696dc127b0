// The two kinds of listener the mock runs: plain HTTP/1.x, and HTTPS with HTTP/1.1 or HTTP/2
// chosen by ALPN. Every connection runs asynchronously on one fixed pool of threads.
#pragma once

#include <memory>
#include <string>

#include "http/listener.h"
#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"

namespace tarnwick::http {

// Opens a listener on `addr` that serves plain HTTP/1.0 and HTTP/1.1 with `router`, and
// starts accepting; `pool` must be running. Returns nullptr and sets *error when the listener
// cannot open ("listen tcp :8080: bind: address already in use"). `onFailure` is told when
// accepting stops for good later. `router` and `options` must outlive the pool's work: until
// the pool has stopped.
std::unique_ptr<Listener> listenPlain(ThreadPool& pool, const std::string& addr,
                                      const Router& router, const ServerOptions& options,
                                      Listener::OnFailure onFailure, std::string* error);

// As listenPlain, over TLS, except that it does not accept yet: the caller calls start() once
// the TLS settings are ready. Bound early, a port lets a client connect (and send its hello)
// while the certificate is still being made, instead of refusing it. Each handshake on pool
// thread i uses options.tlsSettings(i), which must be set and must return the settings, with
// the certificate and the ALPN choice, from start() on; whoever set it keeps ownership of them.
// HTTP/2 when ALPN picked "h2", HTTP/1.1 otherwise. A connection whose first bytes are plain
// HTTP gets a raw 400 reply. Each failed handshake is logged and ends only that connection.
std::unique_ptr<Listener> listenTls(ThreadPool& pool, const std::string& addr, const Router& router,
                                    const ServerOptions& options, Listener::OnFailure onFailure,
                                    std::string* error);

}  // namespace tarnwick::http
