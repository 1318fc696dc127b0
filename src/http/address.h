// Addresses as people write and read them: "host:port", ":port", "[v6]:port".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Parses a listen address: "host:port", ":port" (all interfaces, IPv6 and IPv4), "[v6]:port".
// Host names are resolved, blocking. Returns false and sets *error on a malformed address or
// an unknown host.
bool parseListenAddress(std::string_view addr, boost::asio::ip::tcp::endpoint* out,
                        std::string* error);

// The inverse, as logs, the ready file and the dashboard show an address: "ip:port", with
// brackets around an IPv6 address and IPv4-mapped addresses shown as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarnwick::http
