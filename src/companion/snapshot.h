// The store as a snapshot a test can start from: the JSON that GET /admin/state?uploads=bytes
// answers, loaded whole by --state-file at start or by PUT /admin/state at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mock/state.h"

namespace tarnwick {

// Why a snapshot was refused: the HTTP status that says so (400 for a snapshot that is not
// one, 507 for one past the state bound) and one line of text naming what is wrong.
struct SnapshotError {
  int status = 400;
  std::string text;
};

// The store as GET /admin/state shows it: certs, keys and profiles by name, the transaction
// ids, the counter, each upload's name, size, SHA-256 and PEM summary, and the bytes held.
// With `uploadBytes`, each upload also carries its bytes as "base64": the snapshot form that
// loadSnapshot takes. Takes the store's lock shared for the copy; safe from any thread.
json::Object stateSnapshot(const state& s, bool uploadBytes = false);

// The top-level members of the store's JSON form: what stateSnapshot may write and all that
// loadSnapshot accepts, from the one table both of them walk.
std::vector<std::string> snapshotMembers();

// How the dashboard's page draws the store, from the same table: one section per member shown,
// in the order the page draws them, each {"member", "title", "shows"} and, for a member drawn
// inside it, "with". "shows" is "objects" (name -> object, "with" the list of those whose names
// are not UTF-8), "ids" (a list of ids, "with" their counter) or "files" (the uploads).
json::Array storeShape();

// Replaces everything `s` holds with the snapshot in `text`, a JSON object of these members,
// each optional (absent: empty, or 0):
//   "certs", "keys":  name -> the object as installed; its "name" must be that name
//   "profiles":       name -> the profile; a missing "name" is set to that name (a merge may
//                     have set it to anything, so it is not checked)
//   "rawProfiles":    [{"nameBase64", "profile"}, ...]: the profiles whose names are not UTF-8
//                     (no JSON string holds such a name as it is), by the base64 of the name
//   "transactions":   the open ids, distinct, each "txn-N": N in decimal without leading
//                     zeros, from 1 to txnCounter, compared as integers
//   "txnCounter":     how many transactions were ever made; the next one is txnCounter + 1.
//                     An unsigned 64-bit integer read exactly from its digits: no sign,
//                     fraction or exponent, at most 18446744073709551615
//   "uploads":        [{"name", "base64"}, ...] with distinct names; "size" and "sha256",
//                     when present, must be those of the decoded bytes; "pem" is ignored; a
//                     name that is not UTF-8 is given by "nameBase64", and "name" only shows it
//   "storedBytes":    the store's own count of what it holds, as "txnCounter" is read
// Any other member is refused. The contents are counted as the handlers count them (the
// measures in state.h); the store then counts the larger of that count and "storedBytes"
// (absent: the count), which must be within the state bound. A snapshot read from a live store
// gives the count itself, so a GET after the PUT shows the same "storedBytes", and the text of
// the GET is the text that was PUT.
//
// Decoding and every check happen before the store's lock is taken; the swap itself is one
// exclusive section, so a reader sees the old store or the new one, never a mix, and it
// advances the store's generation as a reset does. On refusal returns false, fills *error and
// leaves `s` as it was. Thread-safe.
bool loadSnapshot(state& s, std::string_view text, SnapshotError* error);

// The most a snapshot file may hold under a state bound of `maxStateBytes`: room for a store
// filled to the bound with uploads, whose bytes a snapshot holds in base64, and for the JSON
// around them.
std::size_t snapshotFileLimit(std::size_t maxStateBytes);

// True when `bytes` is well-formed UTF-8 (what a JSON string can hold as it is).
bool isUtf8(std::string_view bytes);

// Base64 of the standard alphabet (A-Z, a-z, 0-9, "+", "/"), padded with "=".
std::string base64Encode(std::string_view bytes);
// The inverse; false for anything but canonical padded base64 (whitespace included).
bool base64Decode(std::string_view text, std::string* out);

}  // namespace tarnwick
