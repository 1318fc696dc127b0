#include "companion/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "companion/notes.h"
#include "companion/pem_summary.h"
#include "http/openssl.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/writer.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A JSON number that is a whole number from 0 to 2^53 (beyond it a double skips integers).
bool countMember(const json::Value& v, std::uint64_t* out) {
  const double* d = v.asNumber();
  if (const std::int64_t* i = v.asInteger()) {
    if (*i < 0) return false;
    *out = static_cast<std::uint64_t>(*i);
    return true;
  }
  if (!d || std::floor(*d) != *d || *d < 0 || *d > 9007199254740992.0) return false;
  *out = static_cast<std::uint64_t>(*d);
  return true;
}

// ---- the text of a top-level member ----
//
// The reader makes every number a double, which above 2^53 is not the number the text says. So
// the counters are read again from their own text: `text` has been read as an object already,
// and this walks its top level only, as the reader does (whitespace, strings with escapes,
// nested values skipped by their brackets), to the text of the last member named `member`
// (the reader's rule: a later member of a name replaces an earlier one).

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  return i;
}

// The index just past the string that starts at text[i] (a quotation mark); npos if it is cut.
std::size_t skipString(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index just past the value that starts at text[i]; npos if it is cut.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
    ++i;
  }
  return i;
}

// The text of the value of the last top-level member `member` of the object in `text`; false
// when there is none or `text` is not shaped as an object (which the reader refused first).
bool memberText(std::string_view text, std::string_view member, std::string_view* out) {
  bool found = false;
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return false;
  while (i < text.size() && text[i] == '"') {
    const std::size_t nameEnd = skipString(text, i);
    if (nameEnd == std::string_view::npos) return false;
    json::Value name;
    std::string ignored;
    if (!json::readValue(text.substr(i, nameEnd - i), &name, &ignored)) return false;
    i = skipSpace(text, nameEnd);
    if (i >= text.size() || text[i] != ':') return false;
    const std::size_t valueStart = skipSpace(text, i + 1);
    const std::size_t valueEnd = skipValue(text, valueStart);
    if (valueEnd == std::string_view::npos) return false;
    if (const std::string* n = name.asString(); n && *n == member) {
      *out = text.substr(valueStart, valueEnd - valueStart);
      found = true;
    }
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  return found;
}

// A counter member: an unsigned 64-bit integer, read exactly from its text, which must be
// plain digits (JSON allows no leading zero): no sign, fraction or exponent, at most 2^64-1.
bool counterMember(std::string_view text, const char* member, std::uint64_t* out,
                   SnapshotError* error);

// ---- what a snapshot becomes ----

// The collections a snapshot becomes, made in full before the store is touched.
struct Loaded : StoreContents {
  std::size_t counted = 0;         // what the contents count for (objectEntryBytes and the rest)
  std::uint64_t claimedBytes = 0;  // "storedBytes" as given; 0 when absent
};

// A name from the snapshot as a refusal shows it: as a JSON string, so that a line feed or a
// byte that is not UTF-8 in it cannot break the one line of the reply.
std::string quoted(const std::string& name) { return json::toJSON(json::Value(name)); }

bool refuse(SnapshotError* error, std::string text, int status = 400) {
  error->status = status;
  error->text = std::move(text);
  return false;
}

bool counterMember(std::string_view text, const char* member, std::uint64_t* out,
                   SnapshotError* error) {
  std::string_view digits;
  const std::string rule = std::string(1, '"').append(member) +
                           "\" must be a whole number from 0 to 18446744073709551615, in digits";
  if (!memberText(text, member, &digits)) return refuse(error, rule);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return refuse(error, rule);
  }
  return true;
}

// "certs", "keys" or "profiles": an object of objects by name. `nameRequired` (certificates
// and keys, whose install takes the name from the object): each must carry its own name as
// "name". A profile is filed under the name it was made with, and a later merge may set its
// "name" to anything, so its "name" is not checked; a missing one is set, as a new profile
// gets it. The objects are moved out of `v`, so that a large snapshot is not held twice.
bool readObjects(json::Value& v, const char* member, bool nameRequired,
                 std::map<std::string, json::Object>* out, std::size_t* counted,
                 SnapshotError* error) {
  json::Object* all = v.asObject();
  if (!all) return refuse(error, std::string("\"") + member + "\" must be an object of objects");
  for (auto& [name, value] : *all) {
    const std::string where = std::string("\"") + member + "\" entry " + quoted(name);
    json::Object* o = value.asObject();
    if (!o) return refuse(error, where + " must be an object");
    json::Object copy = std::move(*o);
    auto it = copy.find("name");
    if (it == copy.end()) {
      if (nameRequired) return refuse(error, where + " has no \"name\"");
      copy.emplace("name", json::Value(name));
    } else if (nameRequired) {
      const std::string* own = it->second.asString();
      if (!own || *own != name) return refuse(error, where + " has another \"name\"");
    }
    if (nameRequired && name.empty()) {
      // Not `"\"" + std::string(member)`: GCC 12 at -O3 takes that copy for an overlap.
      return refuse(error, std::string(1, '"').append(member) + "\" has an empty name");
    }
    *counted += objectEntryBytes(name, copy);
    out->emplace(name, std::move(copy));
  }
  return true;
}

// A name given as "nameBase64": the bytes of a name that is not UTF-8, which no JSON string
// holds as it is. Only such names are given so, so that every name has one form.
bool rawName(const json::Object& o, const std::string& where, std::string* out,
             SnapshotError* error) {
  auto it = o.find("nameBase64");
  const std::string* text = it == o.end() ? nullptr : it->second.asString();
  if (!text || !base64Decode(*text, out)) {
    return refuse(error, where + " needs \"nameBase64\", the base64 of its name");
  }
  if (isUtf8(*out)) {
    return refuse(error, where + ": \"nameBase64\" is of a UTF-8 name, which \"name\" gives");
  }
  return true;
}

// "rawProfiles": [{"nameBase64", "profile"}, ...], the profiles whose names are not UTF-8. A
// "name" member the profile lacks is its name, as the writer leaves it out when it is.
bool readRawProfiles(json::Value& v, Loaded* out, SnapshotError* error) {
  json::Array* all = v.asArray();
  if (!all) return refuse(error, "\"rawProfiles\" must be an array of objects");
  for (std::size_t i = 0; i < all->size(); ++i) {
    const std::string where = "raw profile " + std::to_string(i);
    json::Object* o = (*all)[i].asObject();
    if (!o) return refuse(error, where + " must be an object");
    for (const auto& [member, ignored] : *o) {
      if (member != "nameBase64" && member != "profile") {
        return refuse(error, where + " has an unknown member " + quoted(member));
      }
    }
    std::string name;
    if (!rawName(*o, where, &name, error)) return false;
    auto p = o->find("profile");
    json::Object* profile = p == o->end() ? nullptr : p->second.asObject();
    if (!profile) return refuse(error, where + " needs an object \"profile\"");
    json::Object copy = std::move(*profile);
    if (copy.find("name") == copy.end()) copy.emplace("name", json::Value(name));
    out->counted += objectEntryBytes(name, copy);
    if (!out->profiles.emplace(std::move(name), std::move(copy)).second) {
      return refuse(error, where + " appears twice");
    }
  }
  return true;
}

bool readUploads(const json::Value& v, Loaded* out, SnapshotError* error) {
  const json::Array* all = v.asArray();
  if (!all) return refuse(error, "\"uploads\" must be an array of objects");
  for (std::size_t i = 0; i < all->size(); ++i) {
    const std::string where = "upload " + std::to_string(i);
    const json::Object* o = (*all)[i].asObject();
    if (!o) return refuse(error, where + " must be an object");
    for (const auto& [member, ignored] : *o) {
      // "pem" and "namePath" are what a GET shows beside the bytes: taken and ignored, so
      // that its text loads as it is.
      if (member != "name" && member != "namePath" && member != "size" && member != "sha256" &&
          member != "pem" && member != "base64" && member != "nameBase64") {
        return refuse(error, where + " has an unknown member " + quoted(member));
      }
    }
    auto name = o->find("name");
    const std::string* n = name == o->end() ? nullptr : name->second.asString();
    if (!n) return refuse(error, where + " needs a string \"name\"");
    // A name that is not UTF-8 comes as "nameBase64"; "name" then only shows it.
    std::string raw;
    if (o->find("nameBase64") != o->end() && !rawName(*o, where, &raw, error)) return false;
    const std::string& filename = o->find("nameBase64") != o->end() ? raw : *n;
    const std::string named = "upload " + quoted(*n);
    auto b64 = o->find("base64");
    const std::string* text = b64 == o->end() ? nullptr : b64->second.asString();
    if (!text) {
      return refuse(error, named +
                               " has no \"base64\" bytes (GET /admin/state?uploads=bytes "
                               "includes them)");
    }
    std::string bytes;
    if (!base64Decode(*text, &bytes)) return refuse(error, named + ": \"base64\" is not base64");
    if (auto size = o->find("size"); size != o->end()) {
      std::uint64_t want = 0;
      if (!countMember(size->second, &want) || want != bytes.size()) {
        return refuse(error, named + ": \"size\" is not the size of its bytes (" +
                                 std::to_string(bytes.size()) + ")");
      }
    }
    if (auto sha = o->find("sha256"); sha != o->end()) {
      const std::string* want = sha->second.asString();
      if (!want || *want != http::sha256Hex(bytes)) {
        return refuse(error, named + ": \"sha256\" is not the SHA-256 of its bytes");
      }
    }
    out->counted += uploadEntryBytes(filename, bytes.size());
    if (!out->uploads.emplace(filename, std::move(bytes)).second) {
      return refuse(error, named + " appears twice");
    }
  }
  return true;
}

// ---- the store's shape ----
//
// Every top-level member of the store's JSON form, each with how it is written from the store
// and read back into a Loaded. The writer (GET /admin/state, the library's state() and
// snapshot(), the fuzzers and tests) and the reader (PUT /admin/state, --state-file) both walk
// this one table, so a member is written exactly when it can be read: a stored field added
// here is in both, and one left out of it is in neither, which the round-trip test of a store
// holding one of everything shows.
struct Field {
  const char* name;
  // How the dashboard's page shows the member (storeShape): a section `title` drawn as
  // `shows` ("objects": name -> object; "ids": a list of ids; "files": the uploads), with the
  // member `with` drawn inside it; null for a member shown only inside another's section.
  const char* title;
  const char* shows;
  const char* with;
  // Adds the member to `out`; a member that only a few stores need may add nothing.
  // REQUIRES: s.mu held shared (state::readLocked).
  void (*write)(const state& s, bool uploadBytes, json::Object* out);
  // Reads the member's value `v`; `text` is the whole snapshot, for the counters, which are
  // read from their digits.
  bool (*read)(std::string_view text, json::Value& v, Loaded* out, SnapshotError* error);
};

json::Object objectsByName(const std::map<std::string, json::Object>& objects) {
  json::Object out;
  for (const auto& [name, o] : objects) out.emplace(name, json::Value(o));
  return out;
}

// In the order they are read: the counter before the transactions, which are checked against
// it. The writer's order plays no part (an object's members are written sorted).
const Field kFields[] = {
    {"txnCounter", nullptr, nullptr, nullptr,
     [](const state& s, bool, json::Object* out) {
       // Unsigned 64-bit, written exactly: past 2^53 a double would skip ids.
       out->emplace("txnCounter",
                    json::Value(std::uint64_t{s.txnCounter.load(std::memory_order_relaxed)}));
     },
     [](std::string_view text, json::Value&, Loaded* out, SnapshotError* error) {
       return counterMember(text, "txnCounter", &out->txnCounter, error);
     }},
    {"storedBytes", nullptr, nullptr, nullptr,
     [](const state& s, bool, json::Object* out) {
       out->emplace("storedBytes", json::Value(static_cast<std::uint64_t>(s.storedBytes())));
     },
     [](std::string_view text, json::Value&, Loaded* out, SnapshotError* error) {
       return counterMember(text, "storedBytes", &out->claimedBytes, error);
     }},
    {"certs", "Certificates", "objects", nullptr,
     [](const state& s, bool, json::Object* out) {
       out->emplace("certs", json::Value(objectsByName(s.held().certs)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       return readObjects(v, "certs", true, &out->certs, &out->counted, error);
     }},
    {"keys", "Keys", "objects", nullptr,
     [](const state& s, bool, json::Object* out) {
       out->emplace("keys", json::Value(objectsByName(s.held().keys)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       return readObjects(v, "keys", true, &out->keys, &out->counted, error);
     }},
    {"profiles", "Client-SSL profiles", "objects", "rawProfiles",
     [](const state& s, bool, json::Object* out) {
       // A name from the URL path may be any bytes; the writer would show a byte that is not
       // UTF-8 as U+FFFD, and two such names as one. Those profiles are "rawProfiles".
       json::Object profiles;
       for (const auto& [name, o] : s.held().profiles) {
         if (isUtf8(name)) profiles.emplace(name, json::Value(o));
       }
       out->emplace("profiles", json::Value(std::move(profiles)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       return readObjects(v, "profiles", false, &out->profiles, &out->counted, error);
     }},
    {"rawProfiles", nullptr, nullptr, nullptr,
     [](const state& s, bool, json::Object* out) {
       // The profiles whose names are not UTF-8 go by the base64 of their names, with the
       // "name" member left out while it is that name (the loader sets it back), so that
       // loading this text gives the same store and the same text again.
       json::Array rawProfiles;
       for (const auto& [name, o] : s.held().profiles) {
         if (isUtf8(name)) continue;
         json::Object shown = o;
         if (auto it = shown.find("name"); it != shown.end() && it->second == json::Value(name)) {
           shown.erase(it);
         }
         rawProfiles.emplace_back(json::Object{{"nameBase64", json::Value(base64Encode(name))},
                                               {"profile", json::Value(std::move(shown))}});
       }
       // Only when there are any, so that the usual snapshot keeps its shape.
       if (!rawProfiles.empty()) out->emplace("rawProfiles", json::Value(std::move(rawProfiles)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       return readRawProfiles(v, out, error);
     }},
    {"transactions", "Transactions", "ids", "txnCounter",
     [](const state& s, bool, json::Object* out) {
       json::Array txns;
       for (const auto& entry : s.held().transactions) txns.emplace_back(entry.first);
       out->emplace("transactions", json::Value(std::move(txns)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       const json::Array* ids = v.asArray();
       if (!ids) return refuse(error, "\"transactions\" must be an array of ids");
       for (const json::Value& idValue : *ids) {
         const std::string* id = idValue.asString();
         if (!id) return refuse(error, "\"transactions\" must hold strings");
         std::uint64_t n = 0;
         if (!parseTxnId(*id, &n)) {
           return refuse(error, "transaction " + quoted(*id) +
                                    " is not \"txn-\" and a number from 1 without leading zeros");
         }
         // The counter hands out the next ids; one already open would be handed out twice.
         if (n > out->txnCounter) {
           return refuse(error, "transaction " + quoted(*id) + " is past \"txnCounter\" " +
                                    std::to_string(out->txnCounter));
         }
         if (!out->transactions.emplace(*id, std::vector<json::Object>()).second) {
           return refuse(error, "transaction " + quoted(*id) + " appears twice");
         }
         out->counted += txnEntryBytes(*id);
       }
       return true;
     }},
    {"uploads", "Uploads", "files", nullptr,
     [](const state& s, bool uploadBytes, json::Object* out) {
       json::Array uploads;
       for (const auto& [name, bytes] : s.held().uploads) {
         // "name" is JSON text, where bytes that are not UTF-8 show as U+FFFD; "namePath"
         // keeps every byte, in the form /admin/uploads/NAME takes.
         json::Object u{{"name", json::Value(name)},
                        {"namePath", json::Value(pathName(name))},
                        {"size", json::Value(static_cast<std::int64_t>(bytes.size()))},
                        {"sha256", json::Value(http::sha256Hex(bytes))}};
         if (!isUtf8(name)) u.emplace("nameBase64", json::Value(base64Encode(name)));
         json::Value pem = pemSummary(bytes);
         if (!pem.isNull()) u.emplace("pem", std::move(pem));
         if (uploadBytes) u.emplace("base64", json::Value(base64Encode(bytes)));
         uploads.emplace_back(std::move(u));
       }
       out->emplace("uploads", json::Value(std::move(uploads)));
     },
     [](std::string_view, json::Value& v, Loaded* out, SnapshotError* error) {
       return readUploads(v, out, error);
     }},
};

bool readSnapshot(std::string_view text, Loaded* out, SnapshotError* error) {
  json::ReadResult doc = json::readObject(text);
  if (doc.kind == json::ReadResult::Kind::Failure) return refuse(error, "bad JSON: " + doc.error);
  if (doc.kind == json::ReadResult::Kind::NoObject)
    return refuse(error, "want an object, not null");
  json::Object& o = doc.object;
  for (const auto& [member, ignored] : o) {
    bool ok = false;
    for (const Field& f : kFields) ok = ok || member == f.name;
    if (!ok) return refuse(error, "unknown member " + quoted(member));
  }
  for (const Field& f : kFields) {
    if (auto it = o.find(f.name); it != o.end() && !f.read(text, it->second, out, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = json::detail::utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

json::Object stateSnapshot(const state& s, bool uploadBytes) {
  return s.readLocked([uploadBytes](const state& locked) {
    json::Object out;
    for (const Field& f : kFields) f.write(locked, uploadBytes, &out);
    return out;
  });
}

json::Array storeShape() {
  json::Array out;
  for (const Field& f : kFields) {
    if (!f.title) continue;
    json::Object section{{"member", json::Value(f.name)},
                         {"title", json::Value(f.title)},
                         {"shows", json::Value(f.shows)}};
    if (f.with) section.emplace("with", json::Value(f.with));
    out.emplace_back(std::move(section));
  }
  return out;
}

std::vector<std::string> snapshotMembers() {
  std::vector<std::string> names;
  for (const Field& f : kFields) names.emplace_back(f.name);
  return names;
}

bool loadSnapshot(state& s, std::string_view text, SnapshotError* error) {
  Loaded next;
  if (!readSnapshot(text, &next, error)) return false;
  // What the store counts from now on: never less than what it holds, or later requests
  // would pass the bound with the store past it. A snapshot read from a live store gives
  // what its handlers counted, which is the count of its contents, and shows it again.
  const std::uint64_t held = std::max<std::uint64_t>(next.counted, next.claimedBytes);
  if (held > s.maxStateBytes) {
    return refuse(error,
                  "the snapshot holds " + std::to_string(held) +
                      " bytes, past the state bound of " + std::to_string(s.maxStateBytes),
                  507);
  }
  next.storedBytes = static_cast<std::size_t>(held);
  // The old collections come back in `next` and are freed after the lock is released.
  s.replaceWith(next);
  return true;
}

std::size_t snapshotFileLimit(std::size_t maxStateBytes) {
  // Base64 takes 4 bytes for every 3 of an upload, the bytes that make up most of a full
  // store; the margin is for the JSON around them and the names and digests of the entries.
  constexpr std::size_t kMargin = std::size_t{64} << 10;
  const std::size_t groups = maxStateBytes / 3 + 1;
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  if (groups > (most - kMargin) / 4) return most;
  return groups * 4 + kMargin;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = value(text[i + k]);
      if (d < 0) return false;
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // Canonical only: the bits that padding leaves over must be zero.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return false;
    bytes.push_back(static_cast<char>(v >> 16));
    if (pad < 2) bytes.push_back(static_cast<char>(v >> 8));
    if (pad < 1) bytes.push_back(static_cast<char>(v));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tarnwick
