// ALPN choice from hostile client lists. The handshake itself, with enableAlpn on a server
// context, is tested in tests/tls_test.cpp, where a certificate is at hand.
#include "http/alpn.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

using namespace std::string_literals;

// Gives each choice a text form, so a failed string comparison prints the choice by name.
const char* name(AlpnChoice c) {
  switch (c) {
    case AlpnChoice::H2:
      return "H2";
    case AlpnChoice::Http11:
      return "Http11";
    case AlpnChoice::NoOverlap:
      return "NoOverlap";
    case AlpnChoice::Malformed:
      return "Malformed";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// The length comes from size(), not from a search for a terminator, so zero bytes inside a list
// reach selectAlpn.
AlpnChoice select(const std::string& wire) {
  return selectAlpn(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
}

struct Case {
  const char* desc;
  // Each name follows one length byte. Rows containing \x00 need the s suffix, because a plain
  // literal would end at the first zero. A literal is split where the name starts with a hex
  // digit: "\x03abc" would be read as one long escape.
  std::string wire;
  AlpnChoice want;
};

TEST(SelectAlpn, Table) {
  // 255 is the largest length one byte can state.
  const std::string name255(255, 'x');
  // A bad entry anywhere spoils the list, even after a match: in \x02h2\x05abc the last entry
  // claims 5 bytes and has 3, so the result is Malformed, not H2.
  const Case cases[] = {
      {"h2", "\x02h2", AlpnChoice::H2},
      {"http/1.1", "\x08http/1.1", AlpnChoice::Http11},
      {"h2 then http/1.1", "\x02h2\x08http/1.1", AlpnChoice::H2},
      {"http/1.1 then h2: server order wins", "\x08http/1.1\x02h2", AlpnChoice::H2},
      {"h2 among others",
       "\x06spdy/3\x02h2\x03"
       "abc",
       AlpnChoice::H2},
      {"http/1.1 among others", "\x06spdy/3\x08http/1.1\x08http/1.0", AlpnChoice::Http11},
      {"duplicates", "\x08http/1.1\x08http/1.1", AlpnChoice::Http11},
      {"after a 255-byte name", "\xff"s + name255 + "\x02h2", AlpnChoice::H2},

      {"nothing supported", "\x06spdy/3", AlpnChoice::NoOverlap},
      {"http/1.0", "\x08http/1.0", AlpnChoice::NoOverlap},
      {"h2c is not h2", "\x03h2c", AlpnChoice::NoOverlap},
      {"h2 prefix only", "\x01h", AlpnChoice::NoOverlap},
      {"http/1.10 is not http/1.1", "\x09http/1.10", AlpnChoice::NoOverlap},
      {"http/1. is not http/1.1", "\x07http/1.", AlpnChoice::NoOverlap},
      {"case matters", "\x02H2\x08HTTP/1.1", AlpnChoice::NoOverlap},
      {"h2 split across two names",
       "\x01h\x01"
       "2",
       AlpnChoice::NoOverlap},
      {"h2h2 in one name", "\x04h2h2", AlpnChoice::NoOverlap},
      {"h2 with a NUL", "\x03h2\x00"s, AlpnChoice::NoOverlap},
      {"255-byte name only", "\xff"s + name255, AlpnChoice::NoOverlap},

      {"empty list", "", AlpnChoice::Malformed},
      {"zero-length name alone", "\x00"s, AlpnChoice::Malformed},
      {"zero-length name first", "\x00\x02h2"s, AlpnChoice::Malformed},
      {"zero-length name last", "\x02h2\x00"s, AlpnChoice::Malformed},
      {"length past the end", "\x03h2", AlpnChoice::Malformed},
      {"length byte only", "\x02", AlpnChoice::Malformed},
      {"trailing garbage after h2",
       "\x02h2\x05"
       "abc",
       AlpnChoice::Malformed},
      {"trailing length byte", "\x02h2\x08http/1.1\x01", AlpnChoice::Malformed},
      {"http/1.1 then bad length", "\x08http/1.1\x09http/1.1", AlpnChoice::Malformed},
      {"255 claimed, 254 given", "\xff"s + std::string(254, 'x'), AlpnChoice::Malformed},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and desc tells which row failed.
    EXPECT_STREQ(name(select(c.wire)), name(c.want)) << c.desc;
  }
}

TEST(SelectAlpn, NullListIsMalformed) { EXPECT_EQ(selectAlpn(nullptr, 0), AlpnChoice::Malformed); }

TEST(SelectAlpn, ReadsNoByteBeyondTheLength) {
  // A valid "h2" entry lies just past the given length; it must not be seen.
  const std::string wire = "\x06spdy/3\x02h2";
  // Seven bytes are the length byte plus the six of spdy/3, so the list ends cleanly before h2.
  EXPECT_EQ(selectAlpn(reinterpret_cast<const unsigned char*>(wire.data()), 7),
            AlpnChoice::NoOverlap);
  // Nine bytes add \x02 and the h: the entry claims two bytes but only one is in range.
  EXPECT_EQ(selectAlpn(reinterpret_cast<const unsigned char*>(wire.data()), 9),
            AlpnChoice::Malformed);
}

}  // namespace
}  // namespace tarnwick::http
