// The one record of the mock: everything clients have sent, and the settings that login and
// the token check compare against. Memory only; a restart begins empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "mock/leniency.h"
#include "tarnwick/defaults.h"

namespace tarnwick {

struct Settings {
  std::string authToken;     // never empty
  std::string authUser;      // empty: no login succeeds
  std::string authPassword;  // empty: no login succeeds
  // Bound on what the collections may hold in all; a request that would pass it is refused.
  std::size_t maxStateBytes = tarnwick::defaults::kMaxStateBytes;
  // Handlers note the requests that only a lenient mock accepts (leniency.h). Off, they decide
  // nothing and keep no marks: a run that nobody asks about pays nothing for them.
  bool notes = false;
};

// The store's reader-writer lock. Every section under it is a few lookups long, so a thread
// that finds it taken retries for a moment before it sleeps: under many parallel installs,
// sleeping in the kernel and being woken (a system call each way and a context switch) costs
// far more than the wait itself.
class StoreMutex {
 public:
  void lock() {
    if (!spinFor([this] { return m_.try_lock(); })) m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  void lock_shared() {
    if (!spinFor([this] { return m_.try_lock_shared(); })) m_.lock_shared();
  }
  bool try_lock_shared() { return m_.try_lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }

 private:
  template <class TryLock>
  static bool spinFor(TryLock tryLock) {
    // A few microseconds at most: long enough for a holder on another core to finish.
    constexpr int kTries = 200;
    for (int i = 0; i < kTries; ++i) {
      if (tryLock()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    return false;
  }

  std::shared_mutex m_;
};

// The collections of the store. Keys are exact byte strings; uploads and profiles may have the
// empty key.
struct Collections {
  std::map<std::string, std::string> uploads;    // file name -> bytes, appended in order
  std::map<std::string, json::Object> certs;     // never changed once stored
  std::map<std::string, json::Object> keys;      // never changed once stored
  std::map<std::string, json::Object> profiles;  // changed only by a top-level merge
  std::map<std::string, std::vector<json::Object>> transactions;  // every list is empty

  // Member by member, so that a collection added here is compared too (the snapshot's round
  // trip over one of everything holds a loaded store equal to the one it was written from).
  bool operator==(const Collections&) const = default;
};

// Everything the store holds, as one value: what a snapshot loads into it whole.
struct StoreContents : Collections {
  std::uint64_t txnCounter = 0;
  // What the store counts from now on (never less than what the contents count for).
  std::size_t storedBytes = 0;
};

// The store owns its rules: every change a request makes is one of its operations below,
// which takes mu itself, keeps the byte count (the measures at the end of this file) and the
// note marks, and says what the reply needs; handlers parse, check, call one operation and
// reply, and never take mu. The snapshot's writer and reader (companion/snapshot.h) read it
// through readLocked and held() and replace it whole through replaceWith.
class state {
 public:
  // Guards every collection and every object stored in them, the byte count and the note
  // marks. Rules: nothing it guards is read without it (shared or exclusive) nor changed
  // without it exclusive; request bodies are read and decoded before it is taken; an
  // operation takes it at most once, through a scope-bound guard, so every way out releases
  // it. The one exception is an upload append that must move a large file to a larger buffer:
  // it takes the lock exclusive to check the bound, shared to copy, and exclusive again to swap
  // the copy in, each through a guard.
  mutable StoreMutex mu;

  // Advanced atomically, without mu: how many transactions were ever created since start or
  // the last reset or snapshot load. Set (to 0, or a snapshot's value) only with mu exclusive.
  std::atomic<std::uint64_t> txnCounter{0};

  // Set once by newState and read without the lock ever after.
  const std::string authToken;
  const std::string authUser;
  const std::string authPassword;
  const std::size_t maxStateBytes;
  const bool notesOn;

  explicit state(const Settings& s)
      : authToken(s.authToken),
        authUser(s.authUser),
        authPassword(s.authPassword),
        maxStateBytes(s.maxStateBytes),
        notesOn(s.notes) {}

  // The changes a client request makes, each one operation that takes mu itself (so no
  // handler takes it), keeps storedBytes and the note marks, and says what the reply needs.
  // None throws but for want of memory; each leaves the store as it was when it refuses.

  // How a change that may be refused ended: stored, refused by the bound (or, for a
  // transaction, a counter at its end), or overtaken by a reset or snapshot load that removed
  // the store it read (the change stored nothing).
  enum class Outcome { Stored, Full, Raced };

  // Which collection of objects an install or delete is about.
  enum class ObjectKind { Cert, Key };

  struct Installed {
    bool stored = false;        // false: the bound refused it
    bool absentUpload = false;  // notes only: it names a file no upload reported
  };
  // Stores `node` (its key the object's name, its value the object) in the collection of
  // `kind`, replacing what that name held. What it replaced is freed with `node`, after mu is
  // released: the caller makes the node outside the lock, so installs wait on one another for
  // the swap alone.
  Installed installObject(ObjectKind kind, std::map<std::string, json::Object>::node_type& node);
  // Removes `name` from the collection of `kind`; true when it was there.
  bool deleteObject(ObjectKind kind, const std::string& name);

  // Appends `body` to the upload `name`, creating it, within the bound.
  Outcome appendUpload(const std::string& name, const std::string& body);

  // Opens a transaction and gives its id in *id. Full: the counter is at its end.
  Outcome openTransaction(std::string* id);
  // Commits (removes) the open transaction `id` and calls `answer` with whether it was open,
  // still holding the lock: the commit's reply is handed over before any other request sees
  // the store again, so that of two commits of one id exactly one sees it open, and whatever
  // comes after the reply sees the transaction gone. `answer` must not call into the store.
  void commitTransaction(const std::string& id, const std::function<void(bool committed)>& answer);

  struct ProfileRead {
    bool found = false;     // false: `copy` is empty; the caller shows the default
    bool heldBack = false;  // notes only: a change to it waits on an open transaction
    json::Object copy;
  };
  ProfileRead readProfile(const std::string& name) const;
  struct ProfileMerged {
    bool stored = false;        // false: the bound refused it
    bool absentObject = false;  // notes only: the body names an object the store lacks
    json::Object copy;          // the profile as stored
  };
  // Merges `body`'s top-level members into the profile `name`, creating it.
  ProfileMerged mergeProfile(const std::string& name, json::Object body);

  // A copy of the bytes of upload `name`; nullopt when there is none.
  std::optional<std::string> uploadCopy(const std::string& name) const;

  // Calls `reader(*this)` with mu held shared, so that it sees one state of the store (what a
  // snapshot is written from), and returns what it returns. `reader` must not take mu.
  template <class Reader>
  auto readLocked(Reader&& reader) const {
    std::shared_lock lock(mu);
    return reader(*this);
  }

  // Empties every collection and sets the counter back to 0, as after a restart. With
  // `leftOpen` and notes on, the transactions still open are put there first, in the same
  // exclusive section, so that no transaction escapes both.
  void reset(std::vector<OpenTransaction>* leftOpen = nullptr);
  // Replaces everything the store holds with `next`, in one exclusive section, so a reader
  // sees the old store or the new one, never a mix; `next` is left holding the old contents,
  // to be freed by the caller after the lock is released.
  void replaceWith(StoreContents& next);

  // For the notes (companion/notes.h), which keep no lock of their own on the store: puts
  // the open transactions, with the journal entries that made them, in *out.
  void listOpenTransactions(std::vector<OpenTransaction>* out) const;
  // Records `entry` as the journal entry that created transaction `id`, when it is still open.
  void setTransactionEntry(const std::string& id, std::uint64_t entry);

  // What the store holds, for a reader that holds mu (readLocked's reader), or for a test
  // whose other threads have all joined. REQUIRES: mu held (shared is enough).
  const Collections& held() const { return held_; }
  // The bytes the collections count for against maxStateBytes. REQUIRES: mu held.
  std::size_t storedBytes() const { return storedBytes_; }

 private:
  // What the notes need to remember beyond the collections. Kept only while notes are on; it
  // never changes what a client is answered.
  struct NoteMarks {
    // Advanced by every profile change made while a transaction is open.
    std::uint64_t clock = 0;
    // Profile name -> `clock` of its latest change made while a transaction was open, until a
    // transaction that was open at that change is committed.
    std::map<std::string, std::uint64_t> heldBack;
    // Open transaction id -> what it needs to be traced: `clock` when it was created, and the
    // journal entry of the request that created it (0 until known, or with no journal).
    struct Origin {
      std::uint64_t openedAt = 0;
      std::uint64_t entry = 0;
    };
    std::map<std::string, Origin> origins;
  };

  // Guarded by mu.
  Collections held_;
  // Guarded by mu: the approximate bytes the collections hold, against maxStateBytes.
  std::size_t storedBytes_ = 0;
  // Guarded by mu; empty unless notesOn.
  NoteMarks noteMarks_;
  // Guarded by mu: bytes of uploads being copied into larger buffers, held twice until each
  // copy is swapped in; counted against maxStateBytes with storedBytes. Not changed by a
  // reset: each copy gives its share back when it ends.
  std::size_t growthBytes_ = 0;
  // Guarded by mu: advanced by every append to uploads, so that an append that copied an
  // entry with mu shared can tell that nothing was appended to it meanwhile.
  std::uint64_t uploadAppends_ = 0;
  // Advanced with mu exclusive by every reset and snapshot load, and read without it. A request
  // that reads the store or the counter in one step and writes in a later one (a transaction
  // create takes its id before the lock, a large upload copies between two exclusive sections)
  // reads it first and checks it again under the exclusive lock: when it moved, the store it
  // read is gone and the request stores nothing.
  std::atomic<std::uint64_t> generation_{0};

  // Swaps `next` in, sets the counter and advances the generation. REQUIRES: mu held
  // exclusive.
  void swapIn(StoreContents& next);
  // The bound: true when adding `more` bytes (after giving back `less`) keeps the collections
  // within maxStateBytes. REQUIRES: mu held exclusive.
  bool fits(std::size_t more, std::size_t less = 0) const;
  // The largest an upload of `size` bytes could become if it took all the room the bound
  // leaves. REQUIRES: mu held.
  std::size_t largestUpload(std::size_t size) const;
  std::map<std::string, json::Object>& objects(ObjectKind kind) {
    return kind == ObjectKind::Cert ? held_.certs : held_.keys;
  }

  // The note marks. A profile changed while any transaction is open is marked: an appliance
  // would hold such a change back until the transaction that carries it is committed. The
  // mock does not know which transaction carries a change, so a commit of any transaction that
  // was open at the profile's latest such change clears its mark. REQUIRES: mu held
  // exclusive, notesOn; heldBackProfile and openTransactions only shared.
  void markProfileChange(const std::string& profile);
  bool heldBackProfile(const std::string& profile) const;
  void markTransactionOpened(const std::string& id);
  void settleCommittedTransaction(const std::string& id);
  // Forgets every mark, as the collections are replaced (reset, snapshot load).
  void forgetNoteMarks();
  // The open transactions, in id order, with the journal entries that made them.
  std::vector<OpenTransaction> openTransactions() const;
  // Whether an install names a file no upload reported, or a profile update an object the
  // store lacks (the notes' rules, in leniency.h). REQUIRES: mu held.
  bool fromAbsentUpload(const json::Object& object) const;
  bool namesAbsentObject(const json::Object& body) const;
};

// Where an upload's reply says its file lies: this folder, then the upload's name.
inline constexpr std::string_view kDownloadDir = "/var/config/rest/downloads/";

// Builds the one state: every collection present and empty, txnCounter 0, the settings set.
std::unique_ptr<state> newState(const Settings& settings);

// Adds 1 to txnCounter and returns the new value; the first call returns 1. Lock-free. Returns
// 0 and leaves the counter as it is when it is at 2^64-1 (only a snapshot can set it that high):
// a counter that wrapped would hand out ids that are open.
std::uint64_t nextTxn(state& s);

// The transaction id of counter value `n`: "txn-" and `n` in decimal.
std::string txnId(std::uint64_t n);
// The inverse: true and *n for an id exactly "txn-" and a decimal from 1 to 2^64-1 without
// leading zeros; false for every other string.
bool parseTxnId(std::string_view id, std::uint64_t* n);

// What an entry counts for against maxStateBytes. The one measure of every path that stores,
// replaces or removes an entry (the handlers, the snapshot loader), so that the count of a
// store is a function of what it holds: a snapshot of it, loaded back, counts the same.
// A certificate, key or profile object under `name`:
std::size_t objectEntryBytes(const std::string& name, const json::Object& o);
// An upload of `size` bytes under `name` (an append adds only the bytes):
std::size_t uploadEntryBytes(const std::string& name, std::size_t size);
// An open transaction: its id, the map node and the empty list:
std::size_t txnEntryBytes(const std::string& id);
// The byte count of `s` and what every entry it holds counts for so measured, read together
// under mu. For tests and the fuzzer, which check that they are equal whenever the store was
// built by its own paths.
struct ByteCounts {
  std::size_t stored = 0;
  std::size_t contents = 0;
  bool operator==(const ByteCounts&) const = default;
};
ByteCounts byteCounts(const state& s);

}  // namespace tarnwick
