// One HTTP/2 connection over TLS, driven by nghttp2. Internal to the HTTP layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "http/router.h"
#include "http/options.h"
#include "http/tls_socket.h"

namespace http {

// The TLS stream of every HTTPS connection: an SSL object straight over the socket, which
// holds no buffers while the connection is idle.
using TlsStream = TlsSocket;

// Starts serving HTTP/2 on a connection whose TLS handshake chose "h2". The session keeps
// itself alive until the connection ends, on the thread that runs the stream's executor. Each
// request runs on a task of its own there.
void startHttp2(TlsStream stream, const Router& router, const ServerOptions& options,
                std::string remote);

}  // namespace http
