// What a listener is told at start: its name, its limits, and the hooks the test companion
// sets. Plain values, shared by the sessions of both protocols.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tarnwick::http {

// What a hook makes of a request before it is routed.
struct Intercept {
  enum class Kind {
    Pass,   // route as usual
    Reply,  // answer with an error reply of `status` and `text`; the handler never runs
    Delay,  // wait `delay`, then route as usual
    Close,  // close the connection without a reply
    Reset,  // HTTP/2: reset the stream; HTTP/1.x: abort the connection (TCP reset)
  };
  Kind kind = Kind::Pass;
  int status = 0;
  std::string text;
  std::chrono::milliseconds delay{0};
  // Which of the hook's rules decided this, for the report; 0 when none did.
  std::uint64_t rule = 0;
};

// What the layer tells of each request it finished, answered or dropped, including those it
// refused by itself before any hook or handler saw them.
struct Served {
  std::string_view listener;  // ServerOptions::name
  int version = 11;           // 10, 11 or 20
  int status = 0;             // 0 when no reply was sent
  std::size_t requestBodyBytes = 0;
  std::size_t replyBodyBytes = 0;
  // When the request's header had arrived; for a request refused before that, when refused.
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::duration duration{};
  std::uint64_t rule = 0;  // Intercept::rule of the hook's outcome for this request
  // The layer answered or reset the request by itself (a target or message it cannot parse,
  // a header or body past the bound): `intercept` never saw it and no handler ran.
  bool refused = false;
  // What the handler left on the reply (Reply::annotate), untouched; empty for a request no
  // handler answered. Valid only during the onServed call.
  std::span<const Reply::Annotation> annotations;
};

struct ServerOptions {
  // Names this listener to the hooks ("https", "http").
  std::string name;
  // A request body past this is answered 413 without being buffered whole. The owner sets it
  // from its settings; left at 0, every request with a body is refused.
  std::size_t maxBodyBytes = 0;
  // The request line and header block of HTTP/1.x, and the header list of HTTP/2.
  std::size_t maxHeaderBytes = 1u << 20;
  // Called once the listener is bound, with the address it got (useful with port 0).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> onListening;
  // Optional hooks, called on pool threads, any number at once: they must be thread-safe.
  // `intercept` sees each request whose target parsed, before routing; `onServed` sees each
  // finished request with what became of it, once, refusals included (the request then holds
  // what had been read of it: an empty method or target when even that was not). Not told:
  // an HTTP/2 stream the layer reset with REFUSED_STREAM or left unserved above a GOAWAY,
  // which the protocol defines as never processed, and requests the client abandoned.
  std::function<Intercept(const Request&)> intercept;
  std::function<void(const Request&, const Served&)> onServed;
  // TLS listeners only (listenTls): the settings for a handshake on pool thread `thread`. What it
  // returns stays owned by whoever set the function, and must live until the listener's pool
  // has stopped.
  std::function<SSL_CTX*(std::size_t thread)> tlsSettings;
};

}  // namespace tarnwick::http
