// Certificate and key objects: two twin pairs of handlers that differ only in route and
// collection. Objects are stored as decoded and never looked into beyond "name".
#include <map>
#include <utility>

#include "json/value.h"
#include "mock/handlers.h"
#include "mock/leniency.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

using Objects = std::map<std::string, json::Object>;
using Kind = state::ObjectKind;

void install(state& s, Kind kind, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  auto nameIt = body.object.find("name");
  const std::string* name = nameIt == body.object.end() ? nullptr : nameIt->second.asString();
  if (!name || name->empty()) return writeErrorReply(reply, 400, "missing name");

  // The reply echoes the request's own object; built now, since the object moves into the
  // store and may be replaced there by a concurrent install before the reply is written.
  std::string text = jsonReplyText(body.object);
  // The store's node is made here, and whatever the install replaces is freed after the lock
  // is released: installs from many clients wait on one another for the swap alone.
  std::string key = *name;
  Objects staging;
  Objects::node_type node =
      staging.extract(staging.emplace(std::move(key), std::move(body.object)).first);
  const state::Installed done = s.installObject(kind, node);
  if (!done.stored) return writeErrorReply(reply, 507, kInsufficientStorage);
  writeJSONText(reply, std::move(text));
  if (done.absentUpload) addNote(reply, NoteRule::InstallFromAbsentUpload);
}

void remove(const HandlerContext& ctx, Kind kind, http::Reply& reply,
            const http::Request& request) {
  state& s = ctx.store;
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  if (request.method != "DELETE") return writeErrorReply(reply, 405, kMethodNotAllowed);
  std::string_view name = ctx.name(request);
  const bool found = s.deleteObject(kind, std::string(name));
  // Deleting a name that is not stored is no failure: the empty reply either way.
  reply.writeHeader(200);
  if (!found && s.notesOn) addNote(reply, NoteRule::DeleteAbsentObject);
}

}  // namespace

void handleInstallCert(const HandlerContext& ctx, http::Reply& reply,
                       const http::Request& request) {
  install(ctx.store, Kind::Cert, reply, request);
}

void handleDeleteCert(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  remove(ctx, Kind::Cert, reply, request);
}

void handleInstallKey(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  install(ctx.store, Kind::Key, reply, request);
}

void handleDeleteKey(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  remove(ctx, Kind::Key, reply, request);
}

}  // namespace tarnwick
