/*
 * Makes the store and hands out transaction numbers.
 */
#include "state.h"

std::unique_ptr<state> newState(const Settings& settings) {
  return std::make_unique<state>(settings);
}

// fetch_add returns the old value, hence the + 1: 0 gives 1.
std::uint64_t nextTxn(state& s) { return s.txnCounter.fetch_add(1, std::memory_order_relaxed) + 1; }
