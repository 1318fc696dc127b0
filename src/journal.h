// A bounded record of the requests the appliance listeners served, for tests to read back
// what their client sent. Secrets never enter it: token and password headers and login
// bodies are stored as "(redacted)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/options.h"
#include "json/value.h"

class Journal {
 public:
  // Keeps the last `capacity` requests; 0 keeps none. `secrets` (the token, user name and
  // password) never appear in an entry: a body that holds one is shown as "(redacted)", and
  // in the target and header values each is replaced by "(redacted)".
  Journal(std::size_t capacity, std::vector<std::string> secrets);

  // Records one finished request. Thread-safe; the oldest entry goes when full.
  void record(const http::Request& request, const http::Served& served);

  // The entries, oldest first, as JSON objects; a request that a fault rule took has
  // "faultRule", the rule's id.
  json::Array snapshot() const;

  void clear();

  // How much of a request body an entry keeps.
  static constexpr std::size_t kBodyPreview = 1024;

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
    std::uint64_t faultRule = 0;  // the fault rule that took the request; 0: none
  };

  const std::size_t capacity_;
  std::vector<std::string> secrets_;  // set once, read without the lock
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_
};

// True for header names whose values are secrets: the token headers, and anything named
// like a password, cookie, secret or token.
bool isSecretHeader(std::string_view name);
