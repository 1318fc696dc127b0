#include "mock/state.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace tarnwick {

namespace {
// What an open transaction costs the store beyond its id: the map node and the empty list.
constexpr std::size_t kTxnOverhead = 64;
}  // namespace

std::unique_ptr<state> newState(const Settings& settings) {
  return std::make_unique<state>(settings);
}

std::uint64_t nextTxn(state& s) {
  std::uint64_t n = s.txnCounter.load(std::memory_order_relaxed);
  do {
    if (n == ~std::uint64_t{0}) return 0;
  } while (!s.txnCounter.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return n + 1;
}

std::string txnId(std::uint64_t n) { return "txn-" + std::to_string(n); }

bool parseTxnId(std::string_view id, std::uint64_t* n) {
  constexpr std::string_view kPrefix = "txn-";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view digits = id.substr(kPrefix.size());
  // from_chars alone would take "007" and stop before a sign or letter; both are refused here.
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *n = value;
  return true;
}

std::size_t objectEntryBytes(const std::string& name, const json::Object& o) {
  return name.size() + json::approxSize(o);
}

std::size_t uploadEntryBytes(const std::string& name, std::size_t size) {
  return name.size() + size;
}

std::size_t txnEntryBytes(const std::string& id) { return id.size() + kTxnOverhead; }

ByteCounts byteCounts(const state& s) {
  std::shared_lock lock(s.mu);
  std::size_t total = 0;
  const Collections& held = s.held();
  for (const auto& [name, bytes] : held.uploads) total += uploadEntryBytes(name, bytes.size());
  for (const auto* objects : {&held.certs, &held.keys, &held.profiles}) {
    for (const auto& [name, o] : *objects) total += objectEntryBytes(name, o);
  }
  for (const auto& entry : held.transactions) total += txnEntryBytes(entry.first);
  return {s.storedBytes(), total};
}

bool state::fits(std::size_t more, std::size_t less) const {
  // A change that does not grow the store always fits, even when transactions (which the
  // bound never refuses) have already taken the store past it.
  if (more <= less) return true;
  std::size_t growth = more - less;
  // An upload being copied to a larger buffer holds its bytes twice for that moment.
  std::size_t held = storedBytes_ + growthBytes_;
  return held <= maxStateBytes && growth <= maxStateBytes - held;
}

std::size_t state::largestUpload(std::size_t size) const {
  std::size_t held = storedBytes_ + growthBytes_;
  std::size_t others = held > size ? held - size : 0;
  return maxStateBytes > others ? maxStateBytes - others : 0;
}

namespace {

// How often an append retries a copy that another append to the same name overtook before it
// copies under the exclusive lock instead.
constexpr int kCopyTries = 4;
// Below this a file's bytes are copied to a larger buffer under the exclusive lock.
constexpr std::size_t kSmallCopy = std::size_t{1} << 20;

// The room a file's bytes get when `need` does not fit its buffer: twice `need`, so that a
// file sent in many pieces is copied a logarithmic number of times; but never more than
// `most`, the largest the bound lets the file become, and all of `most` at once when a
// further doubling could not be afforded. A buffer's unused room is address space only: the
// pages that no byte was written to are not resident.
std::size_t grownCapacity(std::size_t need, std::size_t most) {
  most = std::max(most, need);
  std::size_t want = need <= most / 2 ? 2 * need : most;
  if (want > most / 2) want = most;
  return std::max(want, need);
}

}  // namespace

// An install that names a file to install from leans on the mock's leniency unless that file
// is exactly the localFilePath an upload reported: kDownloadDir and the name of an upload the
// store holds. An install that names no file (no "from-local-file" member) is not judged.
bool state::fromAbsentUpload(const json::Object& object) const {
  auto it = object.find("from-local-file");
  if (it == object.end()) return false;
  const std::string* path = it->second.asString();
  if (!path || !path->starts_with(kDownloadDir)) return true;
  return held_.uploads.count(path->substr(kDownloadDir.size())) == 0;
}

// True when a profile update's body names, in "cert", "key" or "chain", an object the store
// does not hold: a certificate for "cert" and "chain", a key for "key". Only a non-empty
// string names an object; the empty string (what clears a member), null or any other value
// does not.
bool state::namesAbsentObject(const json::Object& body) const {
  struct Ref {
    const char* member;
    const std::map<std::string, json::Object> Collections::*collection;
  };
  static constexpr Ref kRefs[] = {
      {"cert", &Collections::certs}, {"key", &Collections::keys}, {"chain", &Collections::certs}};
  for (const Ref& r : kRefs) {
    auto it = body.find(r.member);
    if (it == body.end()) continue;
    const std::string* name = it->second.asString();
    if (name && !name->empty() && (held_.*r.collection).count(*name) == 0) return true;
  }
  return false;
}

void state::markProfileChange(const std::string& profile) {
  // A change with no transaction open is what it seems: nothing to hold back.
  if (held_.transactions.empty()) return;
  noteMarks_.heldBack.insert_or_assign(profile, ++noteMarks_.clock);
}

bool state::heldBackProfile(const std::string& profile) const {
  return noteMarks_.heldBack.count(profile) != 0;
}

void state::markTransactionOpened(const std::string& id) {
  noteMarks_.origins.insert_or_assign(id, NoteMarks::Origin{noteMarks_.clock, 0});
}

void state::settleCommittedTransaction(const std::string& id) {
  // A transaction with no origin (one a snapshot loaded) was open since before any mark.
  std::uint64_t openedAt = 0;
  if (auto it = noteMarks_.origins.find(id); it != noteMarks_.origins.end()) {
    openedAt = it->second.openedAt;
    noteMarks_.origins.erase(it);
  }
  // Every mark made after this transaction was created was made while it was open.
  std::erase_if(noteMarks_.heldBack, [openedAt](const auto& m) { return m.second > openedAt; });
}

void state::forgetNoteMarks() {
  // Swapped out, so that the maps give their nodes back.
  NoteMarks().heldBack.swap(noteMarks_.heldBack);
  NoteMarks().origins.swap(noteMarks_.origins);
  noteMarks_.clock = 0;
}

std::vector<OpenTransaction> state::openTransactions() const {
  std::vector<OpenTransaction> out;
  out.reserve(held_.transactions.size());
  for (const auto& entry : held_.transactions) {
    auto it = noteMarks_.origins.find(entry.first);
    out.push_back({entry.first, it == noteMarks_.origins.end() ? 0 : it->second.entry});
  }
  return out;
}

state::Installed state::installObject(ObjectKind kind,
                                      std::map<std::string, json::Object>::node_type& node) {
  const std::size_t size = objectEntryBytes(node.key(), node.mapped());
  Installed done;
  std::unique_lock lock(mu);
  auto& collection = objects(kind);
  auto it = collection.find(node.key());
  std::size_t old = it == collection.end() ? 0 : objectEntryBytes(it->first, it->second);
  if (!fits(size, old)) return done;
  done.absentUpload = notesOn && fromAbsentUpload(node.mapped());
  if (it == collection.end()) {
    collection.insert(std::move(node));
  } else {
    std::swap(it->second, node.mapped());
  }
  storedBytes_ = storedBytes_ - old + size;
  done.stored = true;
  return done;
}

bool state::deleteObject(ObjectKind kind, const std::string& name) {
  std::unique_lock lock(mu);
  auto& collection = objects(kind);
  auto it = collection.find(name);
  if (it == collection.end()) return false;
  storedBytes_ -= std::min(storedBytes_, objectEntryBytes(it->first, it->second));
  collection.erase(it);
  return true;
}

// A std::string grows by copying all it holds into a larger buffer, and for that moment holds
// it twice: an append to a large file may cost the process the file's size again. So the
// bound counts that copy as held (in growthBytes_, from before the copy is made until it is
// swapped in), and the copy is made with the lock shared, so that readers go on meanwhile; it
// is then swapped in under the exclusive lock if no other append to the same file came first,
// else made again. A reset or snapshot load between the sections removed the entry this
// append read (or replaced it with another): the append then stores nothing rather than land
// in the store that took its place, and answers Raced.
state::Outcome state::appendUpload(const std::string& filename, const std::string& body) {
  std::uint64_t seenGeneration = 0;
  for (int attempt = 0;; ++attempt) {
    std::size_t copied = 0, capacity = 0;
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(mu);
      if (attempt == 0) {
        seenGeneration = generation_.load(std::memory_order_relaxed);
      } else if (generation_.load(std::memory_order_relaxed) != seenGeneration) {
        return Outcome::Raced;
      }
      auto it = held_.uploads.find(filename);
      const std::size_t more =
          it == held_.uploads.end() ? uploadEntryBytes(filename, body.size()) : body.size();
      const std::size_t size = it == held_.uploads.end() ? 0 : it->second.size();
      const bool grows = it == held_.uploads.end() || it->second.capacity() - size < body.size();
      // A small file is copied in no time, under the lock, and its second copy is not counted:
      // beside the bound it is noise, and a small bound stays exact. A file that other appends
      // keep overtaking is copied under the lock too.
      const bool bigCopy = grows && size >= kSmallCopy;
      const bool copyHere = !bigCopy || attempt >= kCopyTries;
      if (!fits(more + (bigCopy ? size : 0))) return Outcome::Full;
      if (it == held_.uploads.end()) it = held_.uploads.emplace(filename, std::string()).first;
      std::string& bytes = it->second;
      if (copyHere) {
        if (grows) bytes.reserve(grownCapacity(size + body.size(), largestUpload(size)));
        // One append under the exclusive lock: concurrent uploads to one name each land as
        // one whole block, never interleaved.
        bytes.append(body);
        storedBytes_ += more;
        ++uploadAppends_;
        return Outcome::Stored;
      }
      copied = size;
      capacity = grownCapacity(size + body.size(), largestUpload(size));
      seen = uploadAppends_;
      growthBytes_ += copied;
    }
    std::string fresh;
    bool current = false;
    try {
      fresh.reserve(capacity);
      std::shared_lock lock(mu);
      auto it = held_.uploads.find(filename);
      current = it != held_.uploads.end() && uploadAppends_ == seen;
      if (current) fresh.append(it->second);
    } catch (const std::bad_alloc&) {
      // Out of memory for the copy: the store keeps what it has and this append is refused.
      std::unique_lock lock(mu);
      growthBytes_ -= copied;
      return Outcome::Full;
    }
    std::unique_lock lock(mu);
    growthBytes_ -= copied;
    if (generation_.load(std::memory_order_relaxed) != seenGeneration) return Outcome::Raced;
    auto it = held_.uploads.find(filename);
    if (!current || it == held_.uploads.end() || uploadAppends_ != seen) continue;
    // Other requests may have taken the room meanwhile.
    if (!fits(body.size())) return Outcome::Full;
    // The old buffer goes when `fresh` does, after the lock is released.
    it->second.swap(fresh);
    it->second.append(body);
    storedBytes_ += body.size();
    ++uploadAppends_;
    lock.unlock();
    return Outcome::Stored;
  }
}

// The id comes from the counter, outside the lock; nothing below may fail, so every value the
// counter hands out becomes exactly one transaction and ids have no gaps. That is also why the
// store's bound is not applied here: a transaction is a few dozen bytes, and refusing one
// would leave a gap in the ids.
//
// The one exception is a reset or snapshot load between taking the id and inserting it. The
// generation is read before the id is taken, so that an id taken after the reset or load shows
// a moved generation too, and checked under the lock. When it moved, the id belongs to a
// counter that is gone (a later create may hand it out again) or was taken from the new one by
// a request that began before it; either way this create stores nothing and answers Raced
// with no id, so no client holds an id that is not open or that another create will be given.
// The reset or load came first, as if this create had reached the store a moment too late, and
// the client may simply send it again. An id of the new counter that this took stays unused:
// giving it back could not be told apart from an id of the old one.
state::Outcome state::openTransaction(std::string* id) {
  const std::uint64_t seenGeneration = generation_.load(std::memory_order_acquire);
  const std::uint64_t n = nextTxn(*this);
  // Only a snapshot sets the counter this high; wrapping it would hand out open ids.
  if (n == 0) return Outcome::Full;
  std::string made = txnId(n);
  {
    std::unique_lock lock(mu);
    if (generation_.load(std::memory_order_relaxed) != seenGeneration) return Outcome::Raced;
    held_.transactions.emplace(made, std::vector<json::Object>());
    storedBytes_ += txnEntryBytes(made);
    if (notesOn) markTransactionOpened(made);
  }
  *id = std::move(made);
  return Outcome::Stored;
}

void state::commitTransaction(const std::string& id,
                              const std::function<void(bool committed)>& answer) {
  // Held until the answer has been handed over, on every way out.
  std::unique_lock lock(mu);
  auto it = held_.transactions.find(id);
  if (it == held_.transactions.end()) return answer(false);
  held_.transactions.erase(it);
  storedBytes_ -= std::min(storedBytes_, txnEntryBytes(id));
  if (notesOn) settleCommittedTransaction(id);
  answer(true);
}

state::ProfileRead state::readProfile(const std::string& name) const {
  ProfileRead read;
  std::shared_lock lock(mu);
  auto it = held_.profiles.find(name);
  if (it == held_.profiles.end()) return read;
  read.copy = it->second;
  read.found = true;
  read.heldBack = notesOn && heldBackProfile(name);
  return read;
}

state::ProfileMerged state::mergeProfile(const std::string& name, json::Object body) {
  ProfileMerged merged;
  std::unique_lock lock(mu);
  // Judged before the merge, which moves the body's values into the store.
  if (notesOn) merged.absentObject = namesAbsentObject(body);
  const bool changes = !body.empty();
  auto it = held_.profiles.find(name);
  const bool created = it == held_.profiles.end();
  if (it != held_.profiles.end()) {
    // A merge sets top-level members and never removes one; null is stored as null. The size
    // change is worked out first, so a refused merge changes nothing, and member by member as
    // the whole profile is measured, so that the count stays what a snapshot of the store
    // counts.
    json::Object& profile = it->second;
    std::size_t more = 0, less = 0;
    for (const auto& [member, value] : body) {
      more += json::memberSize(member, value);
      auto old = profile.find(member);
      if (old != profile.end()) less += json::memberSize(member, old->second);
    }
    if (fits(more, less)) {
      for (auto& [member, value] : body) profile.insert_or_assign(member, std::move(value));
      storedBytes_ = storedBytes_ - std::min(less, storedBytes_) + more;
      merged.copy = profile;
      merged.stored = true;
    }
  } else {
    // A new profile is the body with "name" set to the path's name. A body of null (no
    // object) makes a profile of "name" alone, answered like any new profile.
    body.insert_or_assign("name", json::Value(name));
    std::size_t size = objectEntryBytes(name, body);
    if (fits(size)) {
      merged.copy = body;
      held_.profiles.emplace(name, std::move(body));
      storedBytes_ += size;
      merged.stored = true;
    }
  }
  // A body of no members changes a stored profile not at all: nothing to hold back.
  if (merged.stored && notesOn && (changes || created)) markProfileChange(name);
  return merged;
}

std::optional<std::string> state::uploadCopy(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = held_.uploads.find(name);
  if (it == held_.uploads.end()) return std::nullopt;
  return it->second;
}

void state::swapIn(StoreContents& next) {
  std::swap(held_, static_cast<Collections&>(next));
  storedBytes_ = next.storedBytes;
  // An append that copied an upload with the lock shared must see that it is gone.
  ++uploadAppends_;
  // Under the lock, so no reader sees the new collections with the old counter.
  txnCounter.store(next.txnCounter, std::memory_order_relaxed);
  // A request that read the old store and writes in a later section (a create that took its
  // id, an upload that copied an entry) finds this moved and stores nothing: an id of the old
  // counter inserted now would be handed out again by a later create.
  generation_.fetch_add(1, std::memory_order_release);
  // The marks belong to the collections just replaced.
  forgetNoteMarks();
}

void state::reset(std::vector<OpenTransaction>* leftOpen) {
  StoreContents empty;
  {
    std::unique_lock lock(mu);
    if (leftOpen && notesOn) *leftOpen = openTransactions();
    swapIn(empty);
  }
  // `empty` holds the old contents: they are freed here, with the lock released.
}

void state::replaceWith(StoreContents& next) {
  std::unique_lock lock(mu);
  swapIn(next);
}

void state::listOpenTransactions(std::vector<OpenTransaction>* out) const {
  std::shared_lock lock(mu);
  *out = openTransactions();
}

void state::setTransactionEntry(const std::string& id, std::uint64_t entry) {
  std::unique_lock lock(mu);
  auto it = noteMarks_.origins.find(id);
  if (it != noteMarks_.origins.end()) it->second.entry = entry;
}

}  // namespace tarnwick
