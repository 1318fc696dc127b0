// Certificate and key objects: two twin pairs of handlers that differ only in route and
// collection. Objects are stored as decoded and never looked into beyond "name".
#include <map>
#include <mutex>
#include <utility>

#include "handlers/handlers.h"
#include "json/value.h"
#include "notes.h"
#include "wire.h"

namespace {

using Objects = std::map<std::string, json::Object>;
using Collection = Objects state::*;

// An install that names a file to install from leans on the mock's leniency unless that file
// is exactly the localFilePath an upload reported: kDownloadDir and the name of an upload the
// store holds. An install that names no file (no "from-local-file" member) is not judged.
// REQUIRES: mu held.
bool fromAbsentUpload(const state& s, const json::Object& object) {
  auto it = object.find("from-local-file");
  if (it == object.end()) return false;
  const std::string* path = it->second.asString();
  if (!path || !path->starts_with(kDownloadDir)) return true;
  return s.uploads.count(path->substr(kDownloadDir.size())) == 0;
}

void install(state& s, Collection collection, http::Reply& reply, const http::Request& request) {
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
  const std::size_t size = objectEntryBytes(*name, body.object);
  // The store's node is made here, and whatever the install replaces is freed after the lock
  // is released: installs from many clients wait on one another for the swap alone.
  std::string key = *name;
  Objects staging;
  Objects::node_type node =
      staging.extract(staging.emplace(std::move(key), std::move(body.object)).first);
  bool stored = false;
  bool absentUpload = false;
  {
    std::unique_lock lock(s.mu);
    auto& objects = s.*collection;
    auto it = objects.find(node.key());
    std::size_t old = it == objects.end() ? 0 : objectEntryBytes(it->first, it->second);
    if (fitsState(s, size, old)) {
      absentUpload = s.notesOn && fromAbsentUpload(s, node.mapped());
      if (it == objects.end()) {
        objects.insert(std::move(node));
      } else {
        std::swap(it->second, node.mapped());
      }
      s.storedBytes = s.storedBytes - old + size;
      stored = true;
    }
  }
  if (!stored) return writeErrorReply(reply, 507, kInsufficientStorage);
  writeJSONText(reply, std::move(text));
  if (absentUpload) addNote(reply, NoteRule::InstallFromAbsentUpload);
}

void remove(state& s, Collection collection, std::string_view prefix, http::Reply& reply,
            const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  if (request.method != "DELETE") return writeErrorReply(reply, 405, kMethodNotAllowed);
  std::string_view name = pathRemainder(request.decodedPath, prefix);
  bool found = false;
  {
    std::unique_lock lock(s.mu);
    auto& objects = s.*collection;
    auto it = objects.find(std::string(name));
    if (it != objects.end()) {
      s.storedBytes -= std::min(s.storedBytes, objectEntryBytes(it->first, it->second));
      objects.erase(it);
      found = true;
    }
  }
  // Deleting a name that is not stored is no failure: the empty reply either way.
  reply.writeHeader(200);
  if (!found && s.notesOn) addNote(reply, NoteRule::DeleteAbsentObject);
}

}  // namespace

void handleInstallCert(state& s, http::Reply& reply, const http::Request& request) {
  install(s, &state::certs, reply, request);
}

void handleDeleteCert(state& s, http::Reply& reply, const http::Request& request) {
  remove(s, &state::certs, "/mgmt/tm/sys/crypto/cert/", reply, request);
}

void handleInstallKey(state& s, http::Reply& reply, const http::Request& request) {
  install(s, &state::keys, reply, request);
}

void handleDeleteKey(state& s, http::Reply& reply, const http::Request& request) {
  remove(s, &state::keys, "/mgmt/tm/sys/crypto/key/", reply, request);
}
