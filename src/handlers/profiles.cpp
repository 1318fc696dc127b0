#include <mutex>
#include <shared_mutex>

#include "handlers/handlers.h"
#include "json/value.h"
#include "notes.h"
#include "wire.h"

namespace {

constexpr std::string_view kProfilePrefix = "/mgmt/tm/ltm/profile/client-ssl/";

// True when the update's body names, in "cert", "key" or "chain", an object the store does
// not hold: a certificate for "cert" and "chain", a key for "key". Only a non-empty string
// names an object; the empty string (what clears a member), null or any other value does not.
// REQUIRES: mu held.
bool namesAbsentObject(const state& s, const json::Object& body) {
  struct Ref {
    const char* member;
    const std::map<std::string, json::Object> state::*collection;
  };
  static constexpr Ref kRefs[] = {
      {"cert", &state::certs}, {"key", &state::keys}, {"chain", &state::certs}};
  for (const Ref& r : kRefs) {
    auto it = body.find(r.member);
    if (it == body.end()) continue;
    const std::string* name = it->second.asString();
    if (name && !name->empty() && (s.*r.collection).count(*name) == 0) return true;
  }
  return false;
}

void read(state& s, const std::string& name, http::Reply& reply) {
  json::Object copy;
  bool found = false;
  bool heldBack = false;
  {
    std::shared_lock lock(s.mu);
    auto it = s.profiles.find(name);
    if (it != s.profiles.end()) {
      copy = it->second;
      found = true;
      heldBack = s.notesOn && heldBackProfile(s, name);
    }
  }
  if (!found) {
    // The default profile is shown but never stored.
    copy = json::Object{{"name", json::Value(name)},
                        {"cert", json::Value("")},
                        {"key", json::Value("")},
                        {"chain", json::Value("")}};
  }
  writeJSONReply(reply, copy);
  if (heldBack) addNote(reply, NoteRule::ReadOfUncommittedChange);
}

void update(state& s, const std::string& name, http::Reply& reply, const http::Request& request) {
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  json::Object copy;
  bool stored = false;
  // Judged before the merge, which moves the body's values into the store.
  bool absentObject = false;
  {
    std::unique_lock lock(s.mu);
    if (s.notesOn) absentObject = namesAbsentObject(s, body.object);
    const bool changes = !body.object.empty();
    auto it = s.profiles.find(name);
    const bool created = it == s.profiles.end();
    if (it != s.profiles.end()) {
      // A merge sets top-level members and never removes one; null is stored as null. The
      // size change is worked out first, so a refused merge changes nothing, and member by
      // member as the whole profile is measured, so that the count stays what a snapshot of
      // the store counts.
      json::Object& profile = it->second;
      std::size_t more = 0, less = 0;
      for (const auto& [member, value] : body.object) {
        more += json::memberSize(member, value);
        auto old = profile.find(member);
        if (old != profile.end()) less += json::memberSize(member, old->second);
      }
      if (fitsState(s, more, less)) {
        for (auto& [member, value] : body.object) {
          profile.insert_or_assign(member, std::move(value));
        }
        s.storedBytes = s.storedBytes - std::min(less, s.storedBytes) + more;
        copy = profile;
        stored = true;
      }
    } else {
      // A new profile is the body with "name" set to the path's name. A body of null (no
      // object) makes a profile of "name" alone, answered like any new profile.
      body.object.insert_or_assign("name", json::Value(name));
      std::size_t size = objectEntryBytes(name, body.object);
      if (fitsState(s, size)) {
        copy = body.object;
        s.profiles.emplace(name, std::move(body.object));
        s.storedBytes += size;
        stored = true;
      }
    }
    // A body of no members changes a stored profile not at all: nothing to hold back.
    if (stored && s.notesOn && (changes || created)) markProfileChange(s, name);
  }
  if (!stored) return writeErrorReply(reply, 507, kInsufficientStorage);
  writeJSONReply(reply, copy);
  if (absentObject) addNote(reply, NoteRule::ProfileNamesAbsentObject);
}

}  // namespace

void handleProfile(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  std::string name(pathRemainder(request.decodedPath, kProfilePrefix));
  if (request.method == "GET") return read(s, name, reply);
  if (request.method == "PUT" || request.method == "PATCH") {
    return update(s, name, reply, request);
  }
  writeErrorReply(reply, 405, kMethodNotAllowed);
}
