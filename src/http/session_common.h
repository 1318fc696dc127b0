// Pieces shared by the HTTP/1.x and HTTP/2 connections. Internal to the HTTP layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>

#include "http/log.h"
#include "http/message.h"
#include "http/router.h"

namespace http {

// "ip:port", with brackets around an IPv6 address, for logs.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Runs the router on one parsed request. A target that cannot be parsed gets 400 from the
// layer itself. A handler that throws never takes the process down: the failure is logged,
// and false tells the caller to drop the connection (HTTP/1) or the stream (HTTP/2), since
// nothing trustworthy can be sent.
bool serveRequest(const Router& router, Request& request, Reply& reply);

}  // namespace http
