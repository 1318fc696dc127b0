/*
 * Creates the store, issues and parses transaction ids, and works out what the store's contents
 * cost in bytes. The per-entry size functions are the single measure that contentBytes sums over
 * uploads, objects and open transactions. It takes no lock itself.
 */
#include "state.h"

#include <charconv>

namespace {
// What an open transaction costs the store beyond its id: the map node and the empty list.
constexpr std::size_t kTxnOverhead = 64;
}  // namespace

std::unique_ptr<state> newState(const Settings& settings) {
  return std::make_unique<state>(settings);
}

// Returns the new number, or 0 once the counter is at its maximum, so it never wraps round to
// reuse ids. A failed exchange reloads n, and the limit is then tested again. From 4, the counter
// becomes 5 and 5 is returned.
std::uint64_t nextTxn(state& s) {
  std::uint64_t n = s.txnCounter.load(std::memory_order_relaxed);
  do {
    if (n == ~std::uint64_t{0}) return 0;
  } while (!s.txnCounter.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return n + 1;
}

std::string txnId(std::uint64_t n) { return "txn-" + std::to_string(n); }

bool parseTxnId(std::string_view id, std::uint64_t* n) {
  constexpr std::string_view kPrefix = "txn-";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view digits = id.substr(kPrefix.size());
  // from_chars alone would take "007" and stop before a sign or letter; both are refused here.
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too large for 64 bits also fail here, and *n is left untouched.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *n = value;
  return true;
}

std::size_t objectEntryBytes(const std::string& name, const json::Object& o) {
  return name.size() + json::approxSize(o);
}

std::size_t uploadEntryBytes(const std::string& name, std::size_t size) {
  return name.size() + size;
}

// For example, "txn-1" costs 5 + 64 = 69 bytes.
std::size_t txnEntryBytes(const std::string& id) { return id.size() + kTxnOverhead; }

std::size_t contentBytes(const state& s) {
  std::size_t total = 0;
  for (const auto& [name, bytes] : s.uploads) total += uploadEntryBytes(name, bytes.size());
  for (const auto* objects : {&s.certs, &s.keys, &s.profiles}) {
    for (const auto& [name, o] : *objects) total += objectEntryBytes(name, o);
  }
  for (const auto& entry : s.transactions) total += txnEntryBytes(entry.first);
  return total;
}
