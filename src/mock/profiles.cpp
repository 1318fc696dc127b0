/*
 * Serves reads and updates of one named profile, checking the token before the method. The store
 * locks inside each call and hands back a copy, so replies are written with no lock held.
 */
#include "json/value.h"
#include "mock/handlers.h"
#include "mock/leniency.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

void read(state& s, const std::string& name, http::Reply& reply) {
  state::ProfileRead read = s.readProfile(name);
  json::Object copy = std::move(read.copy);
  if (!read.found) {
    // The default profile is shown but never stored.
    copy = json::Object{{"name", json::Value(name)},
                        {"cert", json::Value("")},
                        {"key", json::Value("")},
                        {"chain", json::Value("")}};
  }
  writeJSONReply(reply, copy);
  // heldBack is already false when notes are off or the profile is absent, so notesOn needs no
  // test here.
  if (read.heldBack) addNote(reply, NoteRule::ReadOfUncommittedChange);
}

void update(state& s, const std::string& name, http::Reply& reply, const http::Request& request) {
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  // PUT merges just as PATCH does: a stored cert "a" survives a body of only key "b", and the
  // reply shows both. The body is moved from here on.
  state::ProfileMerged merged = s.mergeProfile(name, std::move(body.object));
  // Returning here also drops absentObject, which may be set on a refused merge.
  if (!merged.stored) return writeErrorReply(reply, 507, kInsufficientStorage);
  writeJSONReply(reply, merged.copy);
  if (merged.absentObject) addNote(reply, NoteRule::ProfileNamesAbsentObject);
}

}  // namespace

void handleProfile(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  state& s = ctx.store;
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  std::string name(ctx.name(request));
  if (request.method == "GET") return read(s, name, reply);
  if (request.method == "PUT" || request.method == "PATCH") {
    return update(s, name, reply, request);
  }
  writeErrorReply(reply, 405, kMethodNotAllowed);
}

}  // namespace tarnwick
