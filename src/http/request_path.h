// The path every request takes once it has been read, the same for HTTP/1.x and HTTP/2:
// prepare (parse the target), the intercept hook, route, report (onServed), reply; and the
// report of a request the session refused by itself before that path. Internal to the HTTP
// layer.
//
// A session derives from RequestPath<Session> and implements only what its protocol does:
//
//   void sendReply(Ex& ex);        send ex.reply for ex.request (HEAD: the head alone)
//   void closeConnection();        end the connection without a reply
//   void resetRequest(Ex& ex);     the hook's Reset: HTTP/2 resets the stream (CANCEL),
//                                  HTTP/1.x aborts the connection with a TCP reset
//   void dropRequest(Ex& ex);      the handler failed and nothing trustworthy can be sent:
//                                  HTTP/2 resets the stream, HTTP/1.x closes the connection
//   void waitThenRoute(Ex& ex, std::chrono::milliseconds delay);
//                                  the hook's Delay: call route(ex) once `delay` is over,
//                                  unless the request is gone by then
//
// `Ex` is the session's own record of one request: an Exchange, or a type derived from one.
// Everything runs on the connection's thread; nothing here locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"
#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"

namespace tarnwick::http {

// One request and the reply made for it, with the times its report needs. Owned by the
// session that read it, from the moment its header arrives until its reply is sent.
struct Exchange {
  Request request;
  Reply reply;
  std::chrono::steady_clock::time_point began;
  std::chrono::system_clock::time_point beganWall;
  // Held from the header's arrival until the reply is sent or the request dropped: a stopping
  // server waits for these.
  ConnectionToken::Request inFlight;
  std::uint64_t rule = 0;     // Intercept::rule of the hook's outcome, for the report
  bool clockStarted = false;  // startClock ran for this request
  bool reported = false;      // onServed has heard of this request
};

// Fills the request's path fields from its target. A target that cannot be parsed is
// answered 400 by the layer itself: `reply` is then filled and false returned.
bool prepareRequest(Request& request, Reply& reply);

// Runs the router on one prepared request. A handler that throws never takes the process down:
// the failure is logged, and false tells the caller that nothing trustworthy can be sent.
bool callRouter(const Router& router, const Request& request, Reply& reply);

// Fills `served` for a request that ends now.
Served servedNow(const ServerOptions& options, const Request& request, int status,
                 std::size_t replyBodyBytes, std::chrono::steady_clock::time_point began,
                 std::chrono::system_clock::time_point beganWall);

// The one rule for request bodies on both protocols: true when a body of `bytes` (declared,
// or received so far) is past the listener's bound. Such a request is answered with
// writeBodyTooLarge by the layer and its handler never runs.
inline bool bodyTooLarge(const ServerOptions& options, std::uint64_t bytes) {
  return bytes > options.maxBodyBytes;
}

// The layer's reply to a request whose body is past the bound: 413 in the error form.
void writeBodyTooLarge(Reply& reply);

// The layer's reply to a request whose header section (HTTP/1.x) or header list (HTTP/2) is
// past the bound: 431 in the bare form.
void writeHeaderTooLarge(Reply& reply);

// The layer's reply to bytes that do not make a request: 400 in the bare form.
void writeBadRequest(Reply& reply);

template <class Session>
class RequestPath {
 public:
  // Both are owned by the listener and outlive every session it starts.
  RequestPath(const Router& router, const ServerOptions& options, ConnectionToken token)
      : router_(router), options_(options), token_(std::move(token)) {}

 protected:
  // Starts the clock of a request whose header has just arrived; free when nobody listens.
  void startClock(Exchange& ex) const {
    ex.inFlight = token_.beginRequest();
    ex.clockStarted = true;
    if (!options_.onServed) return;
    ex.began = std::chrono::steady_clock::now();
    ex.beganWall = std::chrono::system_clock::now();
  }

  // Serves a request that has been read whole (ex.request.bodyError says when its body was
  // cut short). Ends in exactly one of the session's acts, now or, for a delay, later.
  template <class Ex>
  void serve(Ex& ex) {
    ex.rule = 0;  // an HTTP/1.x connection serves each of its requests from one Exchange
    if (!prepareRequest(ex.request, ex.reply)) return finish(ex, /*refused=*/true);
    Intercept hook = options_.intercept ? options_.intercept(ex.request) : Intercept{};
    ex.rule = hook.rule;
    switch (hook.kind) {
      case Intercept::Kind::Pass:
        return route(ex);
      case Intercept::Kind::Reply:
        writePlainError(ex.reply, hook.status, hook.text);
        return finish(ex);
      case Intercept::Kind::Delay:
        return session().waitThenRoute(ex, hook.delay);
      case Intercept::Kind::Close:
        report(ex, 0, 0);
        return session().closeConnection();
      case Intercept::Kind::Reset:
        report(ex, 0, 0);
        return session().resetRequest(ex);
    }
  }

  // Routes a prepared request and sends what the handler made of it.
  template <class Ex>
  void route(Ex& ex) {
    if (!callRouter(router_, ex.request, ex.reply)) {
      report(ex, 0, 0);
      return session().dropRequest(ex);
    }
    finish(ex);
  }

  // Tells the hook of a request the session answered by itself (ex.reply holds the 400, 413
  // or 431) or reset (`replied` false) without routing it: the intercept hook never sees it,
  // so no fault rule takes it, and no handler runs. The clock starts now when the request
  // never got as far as a complete header. Once per request: a later call does nothing.
  void reportRefused(Exchange& ex, bool replied = true) {
    if (ex.reported) return;
    if (!ex.clockStarted) startClock(ex);
    report(ex, replied ? ex.reply.status() : 0, replied ? ex.reply.body().size() : 0,
           /*refused=*/true);
  }

  // True once the pool is stopping: the connection closes after the request at hand.
  bool stopping() const { return token_.stopping(); }

  const Router& router_;
  const ServerOptions& options_;
  ConnectionToken token_;

 private:
  Session& session() { return static_cast<Session&>(*this); }

  // The reply is complete: tell the hook, then send it.
  template <class Ex>
  void finish(Ex& ex, bool refused = false) {
    report(ex, ex.reply.status(), ex.reply.body().size(), refused);
    session().sendReply(ex);
  }

  void report(Exchange& ex, int status, std::size_t replyBytes, bool refused = false) const {
    ex.reported = true;
    if (!options_.onServed) return;
    Served served = servedNow(options_, ex.request, status, replyBytes, ex.began, ex.beganWall);
    served.rule = ex.rule;
    served.refused = refused;
    served.annotations = ex.reply.annotations();
    options_.onServed(ex.request, served);
  }
};

}  // namespace tarnwick::http
