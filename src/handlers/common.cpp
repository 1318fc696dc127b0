#include "handlers/handlers.h"

bool fitsState(const state& s, std::size_t more, std::size_t less) {
  // A change that does not grow the store always fits, even when transactions (which the
  // bound never refuses) have already taken the store past it.
  if (more <= less) return true;
  std::size_t growth = more - less;
  // An upload being copied to a larger buffer holds its bytes twice for that moment.
  std::size_t held = s.storedBytes + s.growthBytes;
  return held <= s.maxStateBytes && growth <= s.maxStateBytes - held;
}
