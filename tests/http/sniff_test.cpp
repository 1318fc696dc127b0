// The first-bytes decision on the TLS port, as tables.
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::http {
namespace {

using namespace std::string_literals;

const char* name(FirstBytes f) {
  switch (f) {
    case FirstBytes::NeedMore:
      return "NeedMore";
    case FirstBytes::Tls:
      return "Tls";
    case FirstBytes::PlainHttp:
      return "PlainHttp";
    case FirstBytes::Other:
      return "Other";
  }
  return "?";
}

struct FirstBytesCase {
  std::string bytes;
  FirstBytes want;
};

TEST(ClassifyFirstBytes, Table) {
  const FirstBytesCase cases[] = {
      {"", FirstBytes::NeedMore},
      // A handshake record decides at once, whatever follows.
      {"\x16", FirstBytes::Tls},
      {"\x16\x03\x01\x02\x00", FirstBytes::Tls},
      {"\x16GET /", FirstBytes::Tls},
      // The five plain-HTTP prefixes, exactly, and longer requests starting with them.
      {"GET /", FirstBytes::PlainHttp},
      {"HEAD ", FirstBytes::PlainHttp},
      {"POST ", FirstBytes::PlainHttp},
      {"PUT /", FirstBytes::PlainHttp},
      {"OPTIO", FirstBytes::PlainHttp},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", FirstBytes::PlainHttp},
      {"HEAD /healthz HTTP/1.0\r\n\r\n", FirstBytes::PlainHttp},
      {"POST /mgmt HTTP/1.1\r\n", FirstBytes::PlainHttp},
      {"PUT /x HTTP/1.1\r\n", FirstBytes::PlainHttp},
      {"OPTIONS * HTTP/1.1\r\n", FirstBytes::PlainHttp},
      {"OPTIOXYZ", FirstBytes::PlainHttp},
      // Proper prefixes of one of the five wait for more.
      {"G", FirstBytes::NeedMore},
      {"GE", FirstBytes::NeedMore},
      {"GET", FirstBytes::NeedMore},
      {"GET ", FirstBytes::NeedMore},
      {"H", FirstBytes::NeedMore},
      {"HEAD", FirstBytes::NeedMore},
      {"P", FirstBytes::NeedMore},
      {"PO", FirstBytes::NeedMore},
      {"PU", FirstBytes::NeedMore},
      {"PUT ", FirstBytes::NeedMore},
      {"O", FirstBytes::NeedMore},
      {"OPTI", FirstBytes::NeedMore},
      // Anything that can no longer become one of them is decided as Other at once.
      {"X", FirstBytes::Other},
      {"GX", FirstBytes::Other},
      {"GET x", FirstBytes::Other},
      {"GET\t/", FirstBytes::Other},
      {"get /", FirstBytes::Other},
      {"Get /", FirstBytes::Other},
      {"HEAD/", FirstBytes::Other},
      {"HEADX", FirstBytes::Other},
      {"POST/", FirstBytes::Other},
      {"PUT x", FirstBytes::Other},
      {"PA", FirstBytes::Other},
      {"PATCH / HTTP/1.1\r\n", FirstBytes::Other},
      {"DELETE / HTTP/1.1\r\n", FirstBytes::Other},
      {"CONNECT x:443 HTTP/1.1\r\n", FirstBytes::Other},
      {"options * HTTP/1.1\r\n", FirstBytes::Other},
      {" GET /", FirstBytes::Other},
      {"\r\nGET /", FirstBytes::Other},
      // Other TLS record types and SSLv2 are not a handshake record.
      {"\x15\x03\x03\x00\x02", FirstBytes::Other},
      {"\x17\x03\x03", FirstBytes::Other},
      {"\x80\x2e\x01", FirstBytes::Other},
      {"\x00"s, FirstBytes::Other},
      {"\x00\x16"s, FirstBytes::Other},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(classifyFirstBytes(c.bytes)), name(c.want))
        << "bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(ClassifyFirstBytes, GrowingPlainRequestDecidesAtFiveBytes) {
  const std::string req = "POST /mgmt/shared/authn/login HTTP/1.1\r\n";
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(classifyFirstBytes(std::string_view(req).substr(0, n)), FirstBytes::NeedMore) << n;
  }
  for (std::size_t n = 5; n <= req.size(); ++n) {
    EXPECT_EQ(classifyFirstBytes(std::string_view(req).substr(0, n)), FirstBytes::PlainHttp) << n;
  }
}

}  // namespace
}  // namespace tarnwick::http
