// What becomes of the notes on requests that only a lenient mock accepts (mock/leniency.h):
// a note says, beside the journal entry of a request, that the client leaned on one of the
// leniencies the README lists, so that a green run also tells what it does not prove. The
// handlers leave each note on their reply; the journal keeps it in the request's entry, and a
// NoteBook counts it per rule. Nothing here changes a reply, the store or the access log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/redact.h"
#include "http/message.h"
#include "json/value.h"
#include "mock/leniency.h"
#include "mock/state.h"

namespace tarnwick {

class Journal;

// The count of notes per rule: one summary that a reset clears (GET /admin/notes), and one
// for the whole run that nothing clears (what --fail-on-notes reports at stop). Fixed size:
// a count, the first and last journal id and one sample request per rule. Thread-safe.
class NoteBook {
 public:
  // `s` and `journal` (null when the journal is off) must outlive it. Sample targets are kept
  // as the journal shows a target: secrets replaced by "(redacted)".
  NoteBook(state& s, Journal* journal, Secrets secrets);

  // Counts the notes a finished request earned and learns which transaction it created, from
  // the annotations its handler left; `entry` is its journal id (0 when not recorded).
  void heard(const http::Request& request, std::span<const http::Reply::Annotation> annotations,
             std::uint64_t entry);

  // Notes every transaction still open: on the journal entry that created it (while kept)
  // and in both summaries. For the moment the server stops.
  void noteOpenTransactions();

  // For a reset: the transactions open at it (taken under the same lock that empties the
  // store) are counted for the whole run; then the summary that GET /admin/notes shows is
  // emptied. Their entries are not noted, since the reset empties the journal too.
  void resetWith(const std::vector<OpenTransaction>& leftOpen);

  // GET /admin/notes: {"notes":[{rule,text,count,firstId,lastId,sampleMethod,sampleTarget}]}
  // for each rule with a count, in rule order; "made" is the sum of the counts.
  json::Object summary() const;

  // How many notes the run made, resets notwithstanding.
  std::uint64_t madeInRun() const;

  // The whole run's summary for a person reading a CI log: one line per rule.
  std::string runReport() const;

 private:
  struct Tally {
    std::uint64_t count = 0;
    std::uint64_t firstId = 0;  // journal ids; 0 when the journal kept none
    std::uint64_t lastId = 0;
    std::string sampleMethod;  // the first request that earned it
    std::string sampleTarget;
  };
  using Tallies = std::array<Tally, kNoteRules>;

  // REQUIRES: mu_ held.
  void count(NoteRule rule, std::uint64_t entry, std::string_view method, std::string_view target);
  static void add(Tally& t, std::uint64_t entry, std::string_view method, std::string_view target);

  // Set once, read without the lock.
  state& store_;
  Journal* const journal_;
  const Secrets secrets_;
  // Guarded by mu_.
  mutable std::mutex mu_;
  Tallies current_{};
  Tallies run_{};
};

}  // namespace tarnwick
