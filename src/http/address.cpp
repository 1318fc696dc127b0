/*
 * Turns listen address text into a TCP endpoint and an endpoint back into text. Parsing splits
 * host from port, checks the port, then takes the host as empty, as a literal IP or, failing both,
 * as a name to look up.
 */
#include "http/address.h"

#include <charconv>

namespace tarnwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool parsePort(std::string_view text, unsigned short* port) {
  unsigned value = 0;
  // Parsing stops at the first character that is no digit, so the end check refuses "80x"; a sign
  // or leading space fails too. Port 0 passes.
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || value > 65535) {
    return false;
  }
  *port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

bool parseListenAddress(std::string_view addr, tcp::endpoint* out, std::string* error) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in address";
      return false;
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty() || rest[0] != ':') {
      *error = "missing port in address";
      return false;
    }
    port = rest.substr(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      *error = "missing port in address";
      return false;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // The split is at the last colon, so a bare "::1" gives host ":" and port "1"; the colon left
    // in the host shows that the brackets are missing.
    if (host.find(':') != std::string_view::npos) {
      *error = "too many colons in address";
      return false;
    }
  }
  unsigned short portNumber = 0;
  if (!parsePort(port, &portNumber)) {
    *error = "invalid port \"" + std::string(port) + "\"";
    return false;
  }
  // Both ":443" and "[]:443" get here.
  if (host.empty()) {
    *out = tcp::endpoint(tcp::v6(), portNumber);
    return true;
  }
  boost::system::error_code ec;
  // Literals are tried first, so a numeric address never waits on a lookup.
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    *out = tcp::endpoint(a, portNumber);
    return true;
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  // Of several addresses for a name, only the first is used.
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    *error = "lookup " + std::string(host) + ": " + (ec ? ec.message() : "no such host");
    return false;
  }
  *out = results.begin()->endpoint();
  return true;
}

std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace tarnwick::http
