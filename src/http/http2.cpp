/*
 * Wraps an accepted TLS stream as the transport of an Http2Session.
 */
#include "http/http2.h"

#include "http/http2_session.h"

namespace tarnwick::http {

void startHttp2(TlsServerStream stream, const Router& router, const ServerOptions& options,
                std::string remote, ConnectionToken token) {
  // The result can be ignored: null means already closed, otherwise pending callbacks own the
  // session.
  Http2Session::serve(SessionTransport(std::move(stream)), router, options, std::move(remote),
                      std::move(token));
}

}  // namespace tarnwick::http
