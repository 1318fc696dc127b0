#include <mutex>

#include "handlers/handlers.h"
#include "json/value.h"
#include "notes.h"
#include "wire.h"

namespace {
constexpr std::string_view kTxnPrefix = "/mgmt/tm/transaction/";
// The commit a client of the appliance sends: PATCH with a JSON object whose "state" is
// "VALIDATING". Other members are not judged. Anything else commits here too (see
// handleCommitTxn), and earns a note.
bool validatingPatch(const http::Request& request) {
  if (request.method != "PATCH") return false;
  json::ReadResult body = readJSONBody(request);
  if (body.kind != json::ReadResult::Kind::Object) return false;
  auto it = body.object.find("state");
  if (it == body.object.end()) return false;
  const std::string* state = it->second.asString();
  return state && *state == "VALIDATING";
}
}  // namespace

void handleCreateTxn(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  // The id comes from the counter, outside the lock; nothing below may fail, so every value
  // the counter hands out becomes exactly one transaction and ids have no gaps. That is also
  // why the store's bound is not applied here: a transaction is a few dozen bytes, and
  // refusing one would leave a gap in the ids.
  //
  // The one exception is a reset or snapshot load between taking the id and inserting it. The
  // generation is read before the id is taken, so that an id taken after the reset or load
  // shows a moved generation too, and checked under the lock. When it moved, the id belongs to
  // a counter that is gone (a later create may hand it out again) or was taken from the new
  // one by a request that began before it; either way this create stores nothing and answers
  // 409 with no id, so no client holds an id that is not open or that another create will be
  // given. The reset or load came first, as if this create had reached the store a moment
  // too late, and the client may simply send it again. An id of the new counter that this
  // took stays unused: giving it back could not be told apart from an id of the old one.
  const std::uint64_t generation = s.generation.load(std::memory_order_acquire);
  const std::uint64_t n = nextTxn(s);
  // Only a snapshot sets the counter this high; wrapping it would hand out open ids.
  if (n == 0) return writeErrorReply(reply, 507, kInsufficientStorage);
  std::string id = txnId(n);
  bool stored = false;
  {
    std::unique_lock lock(s.mu);
    if (s.generation.load(std::memory_order_relaxed) == generation) {
      s.transactions.emplace(id, std::vector<json::Object>());
      s.storedBytes += txnEntryBytes(id);
      if (s.notesOn) markTransactionOpened(s, id);
      stored = true;
    }
  }
  if (!stored) {
    return writeErrorReply(reply, 409,
                           "the store was reset or replaced while the transaction was made; "
                           "nothing was stored");
  }
  if (s.notesOn) addOpenedTransaction(reply, id);
  writeJSONReply(reply, json::Object{{"transId", json::Value(std::move(id))},
                                     {"state", json::Value("STARTED")}});
}

void handleCommitTxn(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method commits, and the body (often a state change the client sends) plays no part in
  // it; with notes on it is judged for the note alone.
  std::string id(pathRemainder(request.decodedPath, kTxnPrefix));
  // Judged before the lock, as every body is read.
  const bool lenient = s.notesOn && !validatingPatch(request);
  // Held until the reply has been handed over, so that of two commits of one id exactly one
  // sees it open.
  std::unique_lock lock(s.mu);
  auto it = s.transactions.find(id);
  if (it == s.transactions.end()) return writeErrorReply(reply, 404, "transaction not found");
  s.transactions.erase(it);
  s.storedBytes -= std::min(s.storedBytes, txnEntryBytes(id));
  if (s.notesOn) settleCommittedTransaction(s, id);
  if (lenient) addNote(reply, NoteRule::CommitNotValidatingPatch);
  writeJSONReply(reply,
                 json::Object{{"transId", json::Value(id)}, {"state", json::Value("COMPLETED")}});
}
