/*
 * Turns a socket endpoint into log text, unwrapping IPv4-mapped IPv6 addresses first so that such
 * peers appear without brackets.
 */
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

}  // namespace http
