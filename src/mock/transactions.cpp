#include "json/value.h"
#include "mock/handlers.h"
#include "mock/leniency.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {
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

void handleCreateTxn(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  state& s = ctx.store;
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  // The store gives the id; see state::openTransaction for why a create may be refused.
  std::string id;
  if (writeRefusal(reply, s.openTransaction(&id), "the transaction was made")) return;
  if (s.notesOn) addOpenedTransaction(reply, id);
  writeJSONReply(reply, json::Object{{"transId", json::Value(std::move(id))},
                                     {"state", json::Value("STARTED")}});
}

void handleCommitTxn(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  state& s = ctx.store;
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method commits, and the body (often a state change the client sends) plays no part in
  // it; with notes on it is judged for the note alone.
  std::string id(ctx.name(request));
  // Judged before the lock, as every body is read.
  const bool lenient = s.notesOn && !validatingPatch(request);
  // The commit is the one handler whose reply is written while the store's lock is held.
  s.commitTransaction(id, [&](bool committed) {
    if (!committed) return writeErrorReply(reply, 404, "transaction not found");
    if (lenient) addNote(reply, NoteRule::CommitNotValidatingPatch);
    writeJSONReply(reply,
                   json::Object{{"transId", json::Value(id)}, {"state", json::Value("COMPLETED")}});
  });
}

}  // namespace tarnwick
