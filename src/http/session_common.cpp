#include "http/session_common.h"

namespace http {

std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool prepareRequest(Request& request, Reply& reply) {
  if (parseTarget(request.target, request)) return true;
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(400);
  reply.write("400 Bad Request");
  reply.closeConnection = true;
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
  s.duration = std::chrono::steady_clock::now() - began;
  return s;
}

bool serveRequest(const Router& router, const Request& request, Reply& reply) {
  try {
    router.serve(reply, request);
    return true;
  } catch (const std::exception& e) {
    logLine("http: panic serving " + request.remoteAddr + ": " + e.what());
  } catch (...) {
    logLine("http: panic serving " + request.remoteAddr + ": unknown exception");
  }
  return false;
}

}  // namespace http
