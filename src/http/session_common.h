// What every connection of the HTTP layer carries, whichever protocol it speaks: its place in
// the pool's connection counts (ConnectionToken, http/pool.h), and its peer's address as logs
// write it. Internal to the HTTP layer.
// The request path the sessions share is in request_path.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "http/pool.h"

namespace http {

// "ip:port", with brackets around an IPv6 address, for logs.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http
