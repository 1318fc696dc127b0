#include "handlers/handlers.h"

bool fitsState(const state& s, std::size_t more, std::size_t less) {
  std::size_t after = s.storedBytes - std::min(less, s.storedBytes);
  return more <= s.maxStateBytes && after <= s.maxStateBytes - more;
}
