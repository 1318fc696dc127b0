/*
 * Sorts a connection's opening bytes by comparing them with a TLS record type and five plain HTTP
 * prefixes.
 */
#include "http/sniff.h"

namespace tarnwick::http {

FirstBytes classifyFirstBytes(std::string_view bytes) {
  if (bytes.empty()) return FirstBytes::NeedMore;
  if (static_cast<unsigned char>(bytes[0]) == 0x16) return FirstBytes::Tls;
  static constexpr std::string_view kPlain[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  std::string_view head = bytes.substr(0, 5);
  for (std::string_view p : kPlain) {
    // "GE" matches "GET /" cut to two characters, then gives NeedMore.
    if (p.substr(0, head.size()) != head) continue;
    return head.size() == p.size() ? FirstBytes::PlainHttp : FirstBytes::NeedMore;
  }
  return FirstBytes::Other;
}

}  // namespace tarnwick::http
