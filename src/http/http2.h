// One HTTP/2 connection over TLS, driven by nghttp2. Internal to the HTTP layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "http/router.h"
#include "http/server.h"

namespace http {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Starts serving HTTP/2 on a connection whose TLS handshake chose "h2". The session keeps
// itself alive until the connection ends. Each request runs on a task of its own on `ioc`'s
// pool, so a slow request never blocks the connection's other streams.
void startHttp2(TlsStream stream, boost::asio::io_context& ioc, const Router& router,
                const ServerOptions& options, std::string remote);

}  // namespace http
