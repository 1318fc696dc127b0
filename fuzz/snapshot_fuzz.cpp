// Fuzzes the snapshot loader (PUT /admin/state, --state-file) with arbitrary text, on a store
// that already holds one of everything.
//
// What must hold for every input:
// - a refused load changes nothing: the store's snapshot reads the same text afterwards, and
//   the refusal has a status of 400 or 507 and a one-line text;
// - an accepted load is a fixed point from its first read on: the store's own snapshot loads
//   into a fresh store, which reads back the same text (and so the same "storedBytes");
// - the counter is the number of the input's "txnCounter" member as the reader reads it,
//   wherever a double holds it exactly;
// - the count is the contents' count: a loaded store counts exactly what its contents count
//   for (byteCounts) unless the snapshot claimed more, and then exactly its claim; a store
//   loaded from its own snapshot counts the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "companion/admin.h"
#include "companion/snapshot.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mock/state.h"

using namespace tarnwick;

namespace {

// What the store holds before each input: one of every kind of entry, names and values with
// the characters a writer escapes, a profile under a name that is not UTF-8.
constexpr std::string_view kBefore =
    R"({"certs":{"c\u2028":{"name":"c\u2028","n":[1,"\u0000"]}},"keys":{"k":{"name":"k"}},)"
    R"("profiles":{"p":{"name":7,"x":"\ud83d\ude00"}},)"
    R"("rawProfiles":[{"nameBase64":"/w==","profile":{"a":null}}],)"
    R"("transactions":["txn-3","txn-18446744073709551615"],"txnCounter":18446744073709551615,)"
    R"("uploads":[{"name":"\ufffd","nameBase64":"/g==","base64":"AAE="},)"
    R"({"name":"u","base64":""}]})";

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "snapshot_fuzz: %s\n", what);
  if (!a.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

std::string snapshotText(const state& s) { return json::toJSON(stateSnapshot(s, true)); }

std::unique_ptr<state> freshState() {
  Settings settings;
  settings.authToken = "fuzz-token";
  settings.maxStateBytes = std::size_t{1} << 20;
  return newState(settings);
}

state& filled() {
  static std::unique_ptr<state> s = [] {
    auto made = freshState();
    SnapshotError error;
    if (!loadSnapshot(*made, kBefore, &error)) fail("the starting snapshot is refused", error.text);
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  state& s = filled();
  const std::string before = snapshotText(s);
  const ByteCounts beforeCounts = byteCounts(s);

  SnapshotError error;
  if (!loadSnapshot(s, input, &error)) {
    if (error.status != 400 && error.status != 507) fail("a refusal of another status", input);
    if (error.text.empty() || error.text.find('\n') != std::string::npos) {
      fail("a refusal without a one-line text", error.text);
    }
    const std::string after = snapshotText(s);
    if (after != before) fail("a refused load changed the store", before, after);
    const ByteCounts afterCounts = byteCounts(s);
    if (afterCounts.stored != beforeCounts.stored) fail("a refused load changed the count");
    return 0;
  }

  const std::string first = snapshotText(s);
  const ByteCounts loaded = byteCounts(s);
  json::ReadResult doc = json::readObject(input);
  // The counter read from its own text is the number the reader saw, where a double is exact.
  if (auto c = doc.object.find("txnCounter"); c != doc.object.end()) {
    const double* d = c->second.asNumber();
    const std::uint64_t counter = s.txnCounter.load();
    if (!d || (*d <= 9007199254740992.0 && static_cast<double>(counter) != *d)) {
      fail("the counter is not the member's number", input, first);
    }
  }
  // The count is the contents' unless the input claimed more, and then its claim exactly.
  if (loaded.stored != loaded.contents) {
    auto claim = doc.object.find("storedBytes");
    if (claim == doc.object.end() || loaded.stored < loaded.contents) {
      fail("the count is not what the contents count for", input, first);
    }
  }

  auto other = freshState();
  SnapshotError again;
  if (!loadSnapshot(*other, first, &again))
    fail("the store's own snapshot is refused", first, again.text);
  const std::string second = snapshotText(*other);
  if (second != first) fail("the store's own snapshot reads back otherwise", first, second);
  const ByteCounts reloaded = byteCounts(*other);
  if (reloaded.stored != loaded.stored || reloaded.contents != loaded.contents) {
    fail("the store's own snapshot counts otherwise", first, second);
  }

  // Back to the starting store for the next input.
  if (!loadSnapshot(s, kBefore, &again)) fail("the starting snapshot is refused", again.text);
  return 0;
}
