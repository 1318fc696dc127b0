// The requests that only a lenient mock accepts. tarnwick answers every request as it must; a
// handler that sees a client lean on one of the leniencies the README lists (an appliance may
// refuse or treat the request differently) says so with an annotation on its reply
// (http::Reply::annotate: the HTTP layer carries it to onServed and never sends it). What
// hears of them, counts and shows them is the companion's (companion/notes.h). Nothing here
// changes a reply, the store or the access log.
//
// Each rule is decided by the handler or the store operation that knows the fact exactly,
// under the store's lock, and only while notes are on (state::notesOn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tarnwick {

enum class NoteRule : std::size_t {
  InstallFromAbsentUpload,
  DeleteAbsentObject,
  ProfileNamesAbsentObject,
  CommitNotValidatingPatch,
  ReadOfUncommittedChange,
  TransactionLeftOpen,
};
inline constexpr std::size_t kNoteRules = 6;

// The rule's stable name ("delete-absent-object") and its one line on what an appliance might
// do instead.
std::string_view noteRuleName(NoteRule rule);
std::string_view noteRuleText(NoteRule rule);

// Leaves the note of `rule` on `reply`. Call only when notes are on.
void addNote(http::Reply& reply, NoteRule rule);

// Leaves on `reply` the id of the transaction the request created, for whoever counts the
// notes to learn which journal entry created it. Not a note: its first member is empty, which
// no rule's name is. Call only when notes are on.
void addOpenedTransaction(http::Reply& reply, const std::string& id);

// A transaction still open, and the journal entry that created it (0: unknown).
struct OpenTransaction {
  std::string id;
  std::uint64_t entry = 0;
};

}  // namespace tarnwick
