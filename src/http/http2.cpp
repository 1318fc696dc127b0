/*
 * Wraps a TLS connection in a shared HTTP/2 session and starts it; from then on the session's
 * pending asynchronous handlers keep it alive.
 */
#include "http/http2.h"

#include "http/http2_session.h"

namespace http {

// The HTTPS listener's sessions; compiled once, here.
template class h2_detail::Http2Session<TlsStream>;

void startHttp2(TlsStream stream, const Router& router, const ServerOptions& options,
                std::string remote, ConnectionToken token) {
  auto session = std::make_shared<h2_detail::Http2Session<TlsStream>>(
      std::move(stream), router, options, std::move(remote), std::move(token));
  // No handler holds the session yet, so returning here destroys it along with its stream and
  // token.
  if (!session->init()) return;
  session->start();
}

}  // namespace http
