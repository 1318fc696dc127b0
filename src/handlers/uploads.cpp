#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "handlers/handlers.h"
#include "json/value.h"
#include "wire.h"

namespace {
constexpr std::string_view kUploadPrefix = "/mgmt/shared/file-transfer/uploads/";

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

// The largest a file of `size` bytes could become if it took all the room the bound leaves.
// REQUIRES: mu held.
std::size_t largestFile(const state& s, std::size_t size) {
  std::size_t held = s.storedBytes + s.growthBytes;
  std::size_t others = held > size ? held - size : 0;
  return s.maxStateBytes > others ? s.maxStateBytes - others : 0;
}

enum class Appended { Stored, Full, Replaced };

// Appends `body` to the bytes of `filename`, creating the entry, within the store's bound.
//
// A std::string grows by copying all it holds into a larger buffer, and for that moment
// holds it twice: an append to a large file may cost the process the file's size again. So
// the bound counts that copy as held (in growthBytes, from before the copy is made until it
// is swapped in), and the copy is made with the lock shared, so that readers go on
// meanwhile; it is then swapped in under the exclusive lock if no other append to the same
// file came first, else made again. A reset or snapshot load between the sections removed
// the entry this append read (or replaced it with another): the append then stores nothing
// rather than land in the store that took its place, and answers Replaced.
Appended appendUpload(state& s, const std::string& filename, const std::string& body) {
  std::uint64_t generation = 0;
  for (int attempt = 0;; ++attempt) {
    std::size_t copied = 0, capacity = 0;
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(s.mu);
      if (attempt == 0) {
        generation = s.generation.load(std::memory_order_relaxed);
      } else if (s.generation.load(std::memory_order_relaxed) != generation) {
        return Appended::Replaced;
      }
      auto it = s.uploads.find(filename);
      const std::size_t more =
          it == s.uploads.end() ? uploadEntryBytes(filename, body.size()) : body.size();
      const std::size_t size = it == s.uploads.end() ? 0 : it->second.size();
      const bool grows = it == s.uploads.end() || it->second.capacity() - size < body.size();
      // A small file is copied in no time, under the lock, and its second copy is not counted:
      // beside the bound it is noise, and a small bound stays exact. A file that other appends
      // keep overtaking is copied under the lock too.
      const bool bigCopy = grows && size >= kSmallCopy;
      const bool copyHere = !bigCopy || attempt >= kCopyTries;
      if (!fitsState(s, more + (bigCopy ? size : 0))) return Appended::Full;
      if (it == s.uploads.end()) it = s.uploads.emplace(filename, std::string()).first;
      std::string& bytes = it->second;
      if (copyHere) {
        if (grows) bytes.reserve(grownCapacity(size + body.size(), largestFile(s, size)));
        // One append under the exclusive lock: concurrent uploads to one name each land as
        // one whole block, never interleaved.
        bytes.append(body);
        s.storedBytes += more;
        ++s.uploadAppends;
        return Appended::Stored;
      }
      copied = size;
      capacity = grownCapacity(size + body.size(), largestFile(s, size));
      seen = s.uploadAppends;
      s.growthBytes += copied;
    }
    std::string fresh;
    bool current = false;
    try {
      fresh.reserve(capacity);
      std::shared_lock lock(s.mu);
      auto it = s.uploads.find(filename);
      current = it != s.uploads.end() && s.uploadAppends == seen;
      if (current) fresh.append(it->second);
    } catch (const std::bad_alloc&) {
      // Out of memory for the copy: the store keeps what it has and this append is refused.
      std::unique_lock lock(s.mu);
      s.growthBytes -= copied;
      return Appended::Full;
    }
    std::unique_lock lock(s.mu);
    s.growthBytes -= copied;
    if (s.generation.load(std::memory_order_relaxed) != generation) return Appended::Replaced;
    auto it = s.uploads.find(filename);
    if (!current || it == s.uploads.end() || s.uploadAppends != seen) continue;
    // Other requests may have taken the room meanwhile.
    if (!fitsState(s, body.size())) return Appended::Full;
    // The old buffer goes when `fresh` does, after the lock is released.
    it->second.swap(fresh);
    it->second.append(body);
    s.storedBytes += body.size();
    ++s.uploadAppends;
    lock.unlock();
    return Appended::Stored;
  }
}

}  // namespace

void handleUpload(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method appends: clients of the appliance upload with POST, some tools with PUT.
  std::string filename(pathRemainder(request.decodedPath, kUploadPrefix));
  if (!request.bodyError.empty()) {
    return writeErrorReply(reply, 400, "read body: " + request.bodyError);
  }
  switch (appendUpload(s, filename, request.body)) {
    case Appended::Stored:
      break;
    case Appended::Full:
      return writeErrorReply(reply, 507, kInsufficientStorage);
    case Appended::Replaced:
      return writeErrorReply(reply, 409,
                             "the store was reset or replaced while the upload was stored; "
                             "nothing was stored");
  }
  std::string path(kDownloadDir);
  path.append(filename);
  writeJSONReply(reply, json::Object{{"localFilePath", json::Value(std::move(path))}});
}
