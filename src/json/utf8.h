// UTF-8 checks shared by the JSON reader and writer (internal to src/json).
#pragma once

#include <cstddef>

namespace tarnwick::json::detail {

// The length (2 to 4) of the well-formed UTF-8 sequence of a non-ASCII character at `p`, or 0
// when the byte at `p` does not begin one: a stray continuation byte, an overlong form, a
// surrogate (U+D800 to U+DFFF), a code point above U+10FFFF, or a sequence cut short by `end`
// or by a byte that cannot continue it. A caller that repairs text replaces just the one byte
// at `p` and looks again at the next, so each bad byte becomes one U+FFFD. Requires p < end and
// *p >= 0x80.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    // Excludes overlong forms (F0) and code points above U+10FFFF (F4).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace tarnwick::json::detail
