// Faults a test asks for through the admin listener: which appliance requests, what happens to
// them (an error reply, a delay, a dropped connection, a reset stream), and how often.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/options.h"
#include "json/value.h"

namespace tarnwick {

class FaultTable {
 public:
  // Adds a rule from its JSON form:
  //   {"method": "POST", "path": "/mgmt/tm/sys/crypto/cert", "action": "reply",
  //    "status": 503, "text": "busy", "delayMs": 250, "times": 2}
  // "method" (exact; absent: any) and "path" (a prefix of the decoded path; absent: any)
  // choose the requests; "action" is "reply" (with "status" 100-599 and optional "text"),
  // "delay" (with "delayMs" up to 600000), "close" or "reset"; "times" (absent: until removed)
  // is how many matching requests the rule takes. Returns false and sets *error when the rule
  // is malformed; otherwise *shown is the rule as stored, with its "id". Ids start at 1 and
  // are never reused, not even after clear().
  bool add(const json::Object& rule, json::Object* shown, std::string* error);

  // The rules in order of addition, each with its id, how many requests it has taken
  // ("hits") and, for a rule with "times", how many it may still take ("times"). A rule whose
  // times are used up stays listed with "times" 0 and "spent": true, and takes no more
  // requests, so that a test can check that it fired as often as it expected.
  json::Array list() const;

  // Removes every rule, spent or not; returns how many there were.
  std::size_t clear();

  // What becomes of `request`: the first rule that matches and is not spent takes it, and
  // the outcome's `rule` is its id (0 when none took it). With no rule that can take a
  // request this is one relaxed atomic load. Thread-safe.
  http::Intercept check(const http::Request& request);

 private:
  struct Rule {
    std::uint64_t id = 0;
    std::string method;
    std::string path;
    std::string action;
    http::Intercept effect;
    bool limited = false;         // has "times"
    std::uint64_t remaining = 0;  // of a limited rule; 0: spent
    std::uint64_t hits = 0;
  };
  static json::Object show(const Rule& r);

  std::atomic<std::size_t> live_{0};  // rules not spent, readable without mu_
  mutable std::mutex mu_;
  std::vector<Rule> rules_;   // guarded by mu_
  std::uint64_t nextId_ = 1;  // guarded by mu_
};

}  // namespace tarnwick
