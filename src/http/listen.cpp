/*
 * Joins the listening socket to the protocol code: each function wraps its way of serving a
 * connection in a callback, which Listener runs on the pool thread picked for that connection.
 */
#include "http/listen.h"

#include <boost/asio/post.hpp>
#include <memory>

#include "http/address.h"
#include "http/http1.h"
#include "http/tls_detect.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<Listener> listenPlain(ThreadPool& pool, const std::string& addr,
                                      const Router& router, const ServerOptions& options,
                                      Listener::OnFailure onFailure, std::string* error) {
  // Captured by reference: a hand-off queued between threads holds this callback and can still run
  // it after the listener has stopped.
  auto onAccept = [&pool, &router, &options](tcp::socket socket, const tcp::endpoint& peer,
                                             std::size_t thread) {
    auto session = std::make_shared<Http1Session<tcp::socket>>(
        std::move(socket), boost::beast::flat_buffer(), router, options, formatEndpoint(peer),
        pool.countConnection(thread));
    // Start on the connection's own thread: from here on only that thread touches it.
    asio::post(session->executor(), [session] { session->run(); });
  };
  auto listener = Listener::open(pool, addr, std::move(onAccept), std::move(onFailure), error);
  // Only posts the first accept to each pool thread, so connections may be taken before or after
  // this function returns.
  if (listener) listener->start();
  return listener;
}

std::unique_ptr<Listener> listenTls(ThreadPool& pool, const std::string& addr, const Router& router,
                                    const ServerOptions& options, Listener::OnFailure onFailure,
                                    std::string* error) {
  auto onAccept = [&pool, &router, &options](tcp::socket socket, const tcp::endpoint& peer,
                                             std::size_t thread) {
    // The settings are fetched per connection, not at opening, so they may be set after listenTls
    // returns, before start().
    detectTls(std::move(socket), formatEndpoint(peer), pool.countConnection(thread), router,
              options.tlsSettings(thread), options);
  };
  return Listener::open(pool, addr, std::move(onAccept), std::move(onFailure), error);
}

}  // namespace tarnwick::http
