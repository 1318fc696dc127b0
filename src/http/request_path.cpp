/*
 * Fills the reply or the report for one request and signals failure by a bool, leaving every send,
 * drop or close to the calling session.
 */
#include "http/request_path.h"

#include <exception>
#include <string>

#include "http/log.h"

namespace tarnwick::http {

bool prepareRequest(Request& request, Reply& reply) {
  if (parseTarget(request.target, request)) return true;
  // Also sets closeConnection; serve() then sends this reply without consulting the intercept
  // hook.
  writeBadRequest(reply);
  return false;
}

bool callRouter(const Router& router, const Request& request, Reply& reply) {
  try {
    router.serve(reply, request);
    return true;
  } catch (const std::exception& e) {
    logLine("http: panic serving " + request.remoteAddr + ": " + e.what());
  } catch (...) {
    logLine("http: panic serving " + request.remoteAddr + ": unknown exception");
  }
  // The handler may have filled part of the reply before throwing, so route() reports status 0 and
  // drops the request.
  return false;
}

Served servedNow(const ServerOptions& options, const Request& request, int status,
                 std::size_t replyBodyBytes, std::chrono::steady_clock::time_point began,
                 std::chrono::system_clock::time_point beganWall) {
  Served s;
  s.listener = options.name;
  s.version = request.version;
  s.status = status;
  s.requestBodyBytes = request.body.size();
  s.replyBodyBytes = replyBodyBytes;
  s.start = beganWall;
  // Steady clock, so adjusting the wall clock cannot skew it; began is set only when onServed is.
  s.duration = std::chrono::steady_clock::now() - began;
  return s;
}

// Unlike the two below, does not set closeConnection itself.
void writeBodyTooLarge(Reply& reply) { writePlainError(reply, 413, "request body too large"); }

void writeHeaderTooLarge(Reply& reply) {
  writePlainError(reply, 431, "431 Request Header Fields Too Large", ErrorForm::Bare);
  reply.closeConnection = true;
}

void writeBadRequest(Reply& reply) {
  writePlainError(reply, 400, "400 Bad Request", ErrorForm::Bare);
  reply.closeConnection = true;
}

}  // namespace tarnwick::http
