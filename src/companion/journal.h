// A bounded record of the requests the appliance listeners served, for tests to read back
// what their client sent. Secrets never enter it: the values of token and password headers,
// query values that are a secret, and login bodies are stored as "(redacted)" (redact.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "companion/redact.h"
#include "http/message.h"
#include "http/options.h"
#include "json/value.h"

namespace tarnwick {

class Journal {
 public:
  // The most the entries may cost in all by default. A test's requests cost a few hundred
  // bytes to a few KiB each, so the default 1000 of them fit several times over; a client
  // that sends the largest header sections allowed fills it with about 250 entries of the
  // most an entry may cost. GET /admin/requests holds the journal about four times over while
  // it answers (the entries, their JSON values, the text, the reply on its way out), so this
  // keeps that under 40 MiB.
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{8} << 20;

  // Keeps the last `capacity` requests, and no more than `maxBytes` of them in all (each
  // entry counted as the JSON text it becomes, so that snapshot() answers about as much);
  // either 0 keeps none. What an entry shows of the target, the headers and the body is what
  // redact.h lets through of them: the values of secret headers, query values that are one of
  // `secrets`, and login bodies are "(redacted)"; every other byte is as the client sent it.
  Journal(std::size_t capacity, Secrets secrets, std::size_t maxBytes = kDefaultMaxBytes);

  // Records one finished request, or one the HTTP layer refused (with what was read of it;
  // its method and target "-" when not even those were). Thread-safe; the oldest entries go while
  // the journal is full by count or by bytes. An entry keeps at most kTargetBytes of the target,
  // kHeaderBytes of header fields (fields past it dropped, the one that crosses it shortened) and
  // kBodyPreview bytes of the body, and says which it shortened ("methodTruncated",
  // "targetTruncated", "headersTruncated", "bodyTruncated"). The notes among the annotations
  // its handler left (mock/leniency.h: those with a rule's name, a non-empty first member) are kept
  // as the entry's "notes". Returns the entry's id; 0 when nothing was recorded.
  std::uint64_t record(const http::Request& request, const http::Served& served);

  // Adds a note to the entry of `id`, while it is still kept; false when it is not. The
  // entry's cost grows by what the note costs; no entry is dropped for it.
  bool addNote(std::uint64_t id, std::string_view rule, std::string_view text);

  // The entries with an id above `after`, oldest first, as JSON objects; a request that a
  // fault rule took has "faultRule", the rule's id. Each entry's "id" is given as it is
  // recorded: 1, 2, ... in order, never reused, not even after clear(), so that a reader that
  // asks for what came after the last id it saw gets each new entry once. `*firstKept`, when
  // given, is set under the same lock to the lowest id still kept (the next id when none is):
  // the reader drops what it holds below it, which is what clear() or the bounds removed.
  json::Array snapshot(std::uint64_t after = 0, std::uint64_t* firstKept = nullptr) const;

  // How many requests were recorded since construction (the last id given); clear() leaves it.
  std::uint64_t recorded() const;

  void clear();

  // What the entries held now cost, as counted against the byte bound.
  std::size_t bytes() const;

  // How much of a request body an entry keeps.
  static constexpr std::size_t kBodyPreview = 1024;
  // How much of the target, and of the header fields in all, an entry keeps, counted as
  // their JSON text (a byte that must be escaped counts as its escape), each header field
  // with kFieldCost more for what holding and showing it takes. Far above what a test's
  // client sends; a request past them is hostile or broken, and its first KiBs tell why.
  static constexpr std::size_t kTargetBytes = 8192;
  static constexpr std::size_t kHeaderBytes = 16384;
  static constexpr std::size_t kFieldCost = 128;
  // A method is a short token; a longer one is shortened to this.
  static constexpr std::size_t kMethodBytes = 256;
  // What holding and showing one note costs beyond its text.
  static constexpr std::size_t kNoteCost = 64;

 private:
  struct Entry {
    std::string time;  // UTC, ISO 8601 with milliseconds
    std::string listener;
    std::string protocol;
    std::string method;
    std::string target;
    int status = 0;
    std::size_t requestBytes = 0;
    std::size_t replyBytes = 0;
    long long durationMicros = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool bodyTruncated = false;
    bool methodTruncated = false;
    bool targetTruncated = false;
    bool headersTruncated = false;
    std::uint64_t faultRule = 0;  // the fault rule that took the request; 0: none
    std::vector<std::pair<std::string, std::string>> notes;  // (rule, text); usually none
    std::uint64_t id = 0;                                    // in order of recording, from 1
    std::size_t cost = 0;                                    // counted against maxBytes_
  };

  // Set once, read without the lock.
  const std::size_t capacity_;
  const std::size_t maxBytes_;
  const Secrets secrets_;
  // Guarded by mu_.
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;     // the sum of the entries' costs
  std::uint64_t lastId_ = 0;  // the id of the last entry recorded
};

// How the journal and the access log write a request's time (UTC, ISO 8601 with
// milliseconds: "2026-01-02T03:04:05.678Z") and its protocol (10, 11, 20: "HTTP/1.0", ...).
std::string isoTime(std::chrono::system_clock::time_point t);
const char* protocolName(int version);

}  // namespace tarnwick
