#include "snapshot.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "notes.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What the handlers count for an entry, so that a loaded store is bounded as a built one is.
// An open transaction also costs its map node and empty list.
constexpr std::size_t kTxnOverhead = 64;

std::size_t objectEntrySize(const std::string& name, const json::Object& o) {
  return name.size() + json::approxSize(o);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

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

// The number N of an id "txn-N" as the store makes them; 0 for any other id.
std::uint64_t txnNumber(const std::string& id) {
  if (id.size() <= 4 || id.compare(0, 4, "txn-") != 0 || id[4] == '0' || id.size() > 4 + 19) {
    return 0;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 4; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(id[i] - '0');
  }
  return n;
}

// The collections a snapshot becomes, made in full before the store is touched.
struct Loaded {
  std::map<std::string, std::string> uploads;
  std::map<std::string, json::Object> certs, keys, profiles;
  std::map<std::string, std::vector<json::Object>> transactions;
  std::uint64_t txnCounter = 0;
  std::size_t counted = 0;        // what the contents cost, as the handlers count it
  std::uint64_t storedBytes = 0;  // as given; 0 when absent
};

bool refuse(SnapshotError* error, std::string text, int status = 400) {
  error->status = status;
  error->text = std::move(text);
  return false;
}

// "certs", "keys" or "profiles": an object of objects by name. `nameRequired`: each must
// carry its own name as "name" (an installed certificate or key always does); otherwise a
// missing "name" is set, as a new profile gets it. The objects are moved out of `v`, so that a
// large snapshot is not held twice.
bool readObjects(json::Value& v, const char* member, bool nameRequired,
                 std::map<std::string, json::Object>* out, std::size_t* counted,
                 SnapshotError* error) {
  json::Object* all = v.asObject();
  if (!all) return refuse(error, std::string("\"") + member + "\" must be an object of objects");
  for (auto& [name, value] : *all) {
    const std::string where = std::string("\"") + member + "\" entry \"" + name + "\"";
    json::Object* o = value.asObject();
    if (!o) return refuse(error, where + " must be an object");
    json::Object copy = std::move(*o);
    auto it = copy.find("name");
    if (it == copy.end()) {
      if (nameRequired) return refuse(error, where + " has no \"name\"");
      copy.emplace("name", json::Value(name));
    } else {
      const std::string* own = it->second.asString();
      if (!own || *own != name) return refuse(error, where + " has another \"name\"");
    }
    if (nameRequired && name.empty()) {
      // Not `"\"" + std::string(member)`: GCC 12 at -O3 takes that copy for an overlap.
      return refuse(error, std::string(1, '"').append(member) + "\" has an empty name");
    }
    *counted += objectEntrySize(name, copy);
    out->emplace(name, std::move(copy));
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
      if (member != "name" && member != "size" && member != "sha256" && member != "pem" &&
          member != "base64") {
        return refuse(error, where + " has an unknown member \"" + member + "\"");
      }
    }
    auto name = o->find("name");
    const std::string* n = name == o->end() ? nullptr : name->second.asString();
    if (!n) return refuse(error, where + " needs a string \"name\"");
    const std::string named = "upload \"" + *n + "\"";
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
      if (!want || *want != sha256Hex(bytes)) {
        return refuse(error, named + ": \"sha256\" is not the SHA-256 of its bytes");
      }
    }
    out->counted += n->size() + bytes.size();
    if (!out->uploads.emplace(*n, std::move(bytes)).second) {
      return refuse(error, named + " appears twice");
    }
  }
  return true;
}

bool readSnapshot(std::string_view text, Loaded* out, SnapshotError* error) {
  json::ReadResult doc = json::readObject(text);
  if (doc.kind == json::ReadResult::Kind::Failure) return refuse(error, "bad JSON: " + doc.error);
  if (doc.kind == json::ReadResult::Kind::NoObject)
    return refuse(error, "want an object, not null");
  json::Object& o = doc.object;
  for (const auto& [member, ignored] : o) {
    static const char* const known[] = {"certs",   "keys",       "profiles",   "transactions",
                                        "uploads", "txnCounter", "storedBytes"};
    bool ok = false;
    for (const char* k : known) ok = ok || member == k;
    if (!ok) return refuse(error, "unknown member \"" + member + "\"");
  }
  if (auto it = o.find("txnCounter"); it != o.end() && !countMember(it->second, &out->txnCounter)) {
    return refuse(error, "\"txnCounter\" must be a whole number from 0");
  }
  if (auto it = o.find("storedBytes"); it != o.end()) {
    if (!countMember(it->second, &out->storedBytes)) {
      return refuse(error, "\"storedBytes\" must be a whole number from 0");
    }
  }
  if (auto it = o.find("certs");
      it != o.end() && !readObjects(it->second, "certs", true, &out->certs, &out->counted, error)) {
    return false;
  }
  if (auto it = o.find("keys");
      it != o.end() && !readObjects(it->second, "keys", true, &out->keys, &out->counted, error)) {
    return false;
  }
  if (auto it = o.find("profiles");
      it != o.end() &&
      !readObjects(it->second, "profiles", false, &out->profiles, &out->counted, error)) {
    return false;
  }
  if (auto it = o.find("transactions"); it != o.end()) {
    const json::Array* ids = it->second.asArray();
    if (!ids) return refuse(error, "\"transactions\" must be an array of ids");
    for (const json::Value& v : *ids) {
      const std::string* id = v.asString();
      if (!id || id->empty()) return refuse(error, "\"transactions\" must hold non-empty strings");
      // The counter hands out the next ids; one already open would be handed out twice.
      if (txnNumber(*id) > out->txnCounter) {
        return refuse(error, "transaction \"" + *id + "\" is past \"txnCounter\" " +
                                 std::to_string(out->txnCounter));
      }
      if (!out->transactions.emplace(*id, std::vector<json::Object>()).second) {
        return refuse(error, "transaction \"" + *id + "\" appears twice");
      }
      out->counted += id->size() + kTxnOverhead;
    }
  }
  if (auto it = o.find("uploads"); it != o.end() && !readUploads(it->second, out, error)) {
    return false;
  }
  return true;
}

}  // namespace

bool loadSnapshot(state& s, std::string_view text, SnapshotError* error) {
  Loaded next;
  if (!readSnapshot(text, &next, error)) return false;
  // What the store counts from now on: never less than what it holds, or later requests
  // would pass the bound with the store past it. A snapshot read from a live store gives
  // what its handlers counted, which is the count of its contents, and shows it again.
  const std::uint64_t held = std::max<std::uint64_t>(next.counted, next.storedBytes);
  if (held > s.maxStateBytes) {
    return refuse(error,
                  "the snapshot holds " + std::to_string(held) +
                      " bytes, past the state bound of " + std::to_string(s.maxStateBytes),
                  507);
  }
  {
    std::unique_lock lock(s.mu);
    // Swapped, so that the old collections are freed after the lock is released.
    s.uploads.swap(next.uploads);
    s.certs.swap(next.certs);
    s.keys.swap(next.keys);
    s.profiles.swap(next.profiles);
    s.transactions.swap(next.transactions);
    s.storedBytes = static_cast<std::size_t>(held);
    // An append that copied an upload with the lock shared must see that it is gone.
    ++s.uploadAppends;
    s.txnCounter.store(next.txnCounter, std::memory_order_relaxed);
    // The marks belong to the collections just replaced.
    forgetNoteMarks(s);
  }
  return true;
}

bool loadSnapshotFile(state& s, const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read";
    return false;
  }
  SnapshotError refused;
  if (!loadSnapshot(s, text, &refused)) {
    *error = refused.text;
    return false;
  }
  return true;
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
