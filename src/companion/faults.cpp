/*
 * Keeps the rules that decide which requests get a fault. add turns a JSON object into a Rule and
 * finishes its checks before it takes the lock, so a malformed one never touches the table. check
 * gives a request to the first rule in order of addition that matches and counts it there. The
 * rules change only under mu_; live_ mirrors how many are unspent, so that check can return
 * without the lock when there are none.
 */
#include "companion/faults.h"

#include <cmath>

namespace tarnwick {

namespace {

// An integral JSON number within [lo, hi] into *out; false when the member is absent, not a
// number, fractional or out of range.
bool integerMember(const json::Object& o, const char* name, double lo, double hi, double* out) {
  auto it = o.find(name);
  if (it == o.end()) return false;
  const double* d = it->second.asNumber();
  // 503.0 passes as integral and 2.5 does not. *out is written only on success.
  if (!d || std::floor(*d) != *d || *d < lo || *d > hi) return false;
  *out = *d;
  return true;
}

// Null stands both for an absent member and for one that is not a string; callers that must tell
// them apart ask count as well.
const std::string* stringMember(const json::Object& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : it->second.asString();
}

}  // namespace

bool FaultTable::add(const json::Object& body, json::Object* shown, std::string* error) {
  Rule r;
  // Unknown names are refused because a misspelt "times" would otherwise give a rule without a
  // limit. A known member that the action has no use for passes unread, such as "delayMs" with
  // "close".
  for (const auto& [name, value] : body) {
    static const char* const known[] = {"method", "path",    "action", "status",
                                        "text",   "delayMs", "times"};
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) {
      *error = "unknown member \"" + name + "\"";
      return false;
    }
  }
  if (body.count("method")) {
    const std::string* m = stringMember(body, "method");
    if (!m || m->empty()) {
      *error = "\"method\" must be a non-empty string";
      return false;
    }
    r.method = *m;
  }
  if (body.count("path")) {
    const std::string* p = stringMember(body, "path");
    if (!p) {
      *error = "\"path\" must be a string";
      return false;
    }
    r.path = *p;
  }
  const std::string* action = stringMember(body, "action");
  if (!action) {
    *error = "\"action\" must be one of reply, delay, close, reset";
    return false;
  }
  r.action = *action;
  double n = 0;
  if (r.action == "reply") {
    if (!integerMember(body, "status", 100, 599, &n)) {
      *error = "\"status\" must be an integer from 100 to 599";
      return false;
    }
    r.effect.kind = http::Intercept::Kind::Reply;
    r.effect.status = static_cast<int>(n);
    const std::string* text = stringMember(body, "text");
    if (body.count("text") && !text) {
      *error = "\"text\" must be a string";
      return false;
    }
    r.effect.text = text ? *text : "fault injected";
  } else if (r.action == "delay") {
    if (!integerMember(body, "delayMs", 0, 600000, &n)) {
      *error = "\"delayMs\" must be an integer from 0 to 600000";
      return false;
    }
    r.effect.kind = http::Intercept::Kind::Delay;
    r.effect.delay = std::chrono::milliseconds(static_cast<long long>(n));
  } else if (r.action == "close") {
    r.effect.kind = http::Intercept::Kind::Close;
  } else if (r.action == "reset") {
    r.effect.kind = http::Intercept::Kind::Reset;
  } else {
    *error = "\"action\" must be one of reply, delay, close, reset";
    return false;
  }
  if (body.count("times")) {
    // A double holds every integer up to 1e15 exactly, so the cast below loses nothing.
    if (!integerMember(body, "times", 1, 1e15, &n)) {
      *error = "\"times\" must be a positive integer";
      return false;
    }
    r.limited = true;
    r.remaining = static_cast<std::uint64_t>(n);
  }
  std::lock_guard lock(mu_);
  // The id is drawn only after every check has passed, so a rejected rule uses up no number.
  r.id = nextId_++;
  *shown = show(r);
  // The move comes after show, which still reads r.
  rules_.push_back(std::move(r));
  live_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Takes no lock of its own: add and list both hold mu_ when they call it.
json::Object FaultTable::show(const Rule& r) {
  json::Object o{{"id", json::Value(static_cast<std::int64_t>(r.id))},
                 {"action", json::Value(r.action)},
                 {"hits", json::Value(static_cast<std::int64_t>(r.hits))}};
  if (!r.method.empty()) o["method"] = json::Value(r.method);
  if (!r.path.empty()) o["path"] = json::Value(r.path);
  if (r.effect.kind == http::Intercept::Kind::Reply) {
    o["status"] = json::Value(r.effect.status);
    o["text"] = json::Value(r.effect.text);
  }
  if (r.effect.kind == http::Intercept::Kind::Delay) {
    o["delayMs"] = json::Value(static_cast<std::int64_t>(r.effect.delay.count()));
  }
  // "times" is what remains, not what was asked for: a rule added with 3 shows 2 after its first
  // hit.
  if (r.limited) o["times"] = json::Value(static_cast<std::int64_t>(r.remaining));
  if (r.limited && r.remaining == 0) o["spent"] = json::Value(true);
  return o;
}

json::Array FaultTable::list() const {
  std::lock_guard lock(mu_);
  json::Array out;
  for (const Rule& r : rules_) out.emplace_back(show(r));
  return out;
}

std::size_t FaultTable::clear() {
  std::lock_guard lock(mu_);
  std::size_t n = rules_.size();
  rules_.clear();
  // Set while mu_ is still held, so the count cannot part from the emptied list; nextId_ stays,
  // which keeps old ids from coming back.
  live_.store(0, std::memory_order_relaxed);
  return n;
}

http::Intercept FaultTable::check(const http::Request& request) {
  // The price of fault injection when nobody asked for it.
  if (live_.load(std::memory_order_relaxed) == 0) return {};
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    // Skipping spent rules lets a later rule take the request, and keeps the decrement below from
    // wrapping around at 0.
    if (r.limited && r.remaining == 0) continue;
    if (!r.method.empty() && r.method != request.method) continue;
    // A plain character prefix: "/a/b" takes "/a/bc" but not "/a", and an empty path takes every
    // request.
    if (request.decodedPath.compare(0, r.path.size(), r.path) != 0) continue;
    // The id goes into a copy, so the rule's stored effect stays as add made it.
    http::Intercept effect = r.effect;
    effect.rule = r.id;
    ++r.hits;
    // A spent rule stays listed; it leaves the count of live rules that the fast path reads.
    if (r.limited && --r.remaining == 0) live_.fetch_sub(1, std::memory_order_relaxed);
    return effect;
  }
  return {};
}

}  // namespace tarnwick
