// One HTTP/2 connection over TLS, driven by nghttp2. Internal to the HTTP layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"
#include "http/tls_stream.h"

namespace tarnwick::http {

// Starts serving HTTP/2 on a connection whose TLS handshake chose "h2". The session keeps
// itself alive until the connection ends and runs wholly on the thread of the stream's
// executor: reads, nghttp2, the handlers and writes. `router` and `options` must outlive it.
// When nghttp2 cannot make a session, the connection is closed at once.
// `token` counts the connection in its pool (a default one counts nothing).
void startHttp2(TlsServerStream stream, const Router& router, const ServerOptions& options,
                std::string remote, ConnectionToken token = {});

}  // namespace tarnwick::http
