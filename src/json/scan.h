// A fast skip over the bytes of a string that the JSON reader and writer copy as they are
// (internal to src/json).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tarnwick::json::detail {

// From `p`, skips bytes that are printable ASCII (0x20 to 0x7F) and none of `Stops`, eight at
// a time. Returns the first other byte, or the point where fewer than 8 bytes are left before
// `end`: the caller looks at the bytes from there one at a time.
template <unsigned char... Stops>
inline const unsigned char* skipPlainWords(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x80 * kOnes;
    // The high bit of a byte is set where the byte is zero, and maybe in bytes above a true
    // zero byte (a borrow): the lowest bit set always marks a true one.
    auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Bytes from 0x80 up, and bytes below 0x20 (the same borrow rule).
      std::uint64_t hit = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh);
      ((hit |= zeroBytes(w ^ (Stops * kOnes))), ...);
      if (hit != 0) return p + (std::countr_zero(hit) >> 3);
      p += 8;
    }
  }
  return p;
}

}  // namespace tarnwick::json::detail
