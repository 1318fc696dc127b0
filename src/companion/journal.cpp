#include "companion/journal.h"

#include <algorithm>
#include <ctime>

namespace tarnwick {

namespace {

// What one byte of a string costs in the JSON text the writer makes of it: controls and the
// characters kept out of HTML become six-byte escapes, and so may any byte above ASCII (one
// that is not part of valid UTF-8 becomes "\ufffd"). Counting every such byte as six keeps
// the byte bound a bound on the text snapshot() turns into, whatever a client sent.
std::size_t byteCost(unsigned char c) {
  if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') return 6;
  if (c == '"' || c == '\\') return 2;
  return 1;
}

// Shortens `text` to what costs at most `budget`; returns what the rest costs and sets
// *truncated when something was cut.
std::size_t capText(std::string& text, std::size_t budget, bool* truncated) {
  std::size_t cost = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t c = byteCost(static_cast<unsigned char>(text[i]));
    if (cost + c > budget) {
      text.resize(i);
      text.shrink_to_fit();
      *truncated = true;
      return cost;
    }
    cost += c;
  }
  return cost;
}

std::size_t textCost(std::string_view text) {
  std::size_t cost = 0;
  for (char c : text) cost += byteCost(static_cast<unsigned char>(c));
  return cost;
}

// What an entry costs beyond its strings: the record itself and the members snapshot()
// names for it.
constexpr std::size_t kEntryCost = 512;

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03lldZ", static_cast<long long>(ms));
  return buf;
}

const char* protocolName(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2";
    default:
      return "HTTP/1.1";
  }
}

Journal::Journal(std::size_t capacity, Secrets secrets, std::size_t maxBytes)
    : capacity_(capacity), maxBytes_(maxBytes), secrets_(std::move(secrets)) {}

std::uint64_t Journal::record(const http::Request& request, const http::Served& served) {
  if (capacity_ == 0 || maxBytes_ == 0) return 0;
  Entry e;
  e.time = isoTime(served.start);
  e.listener = served.listener;
  e.protocol = protocolName(served.version);
  e.status = served.status;
  e.faultRule = served.rule;
  e.requestBytes = served.requestBodyBytes;
  e.replyBytes = served.replyBodyBytes;
  e.durationMicros = std::chrono::duration_cast<std::chrono::microseconds>(served.duration).count();
  std::size_t cost = kEntryCost + textCost(e.listener);
  // A request the layer refused before its request line was read has neither: "-" for each.
  // Secrets are replaced before anything is shortened: a cut made first could leave the
  // start of a secret standing where the whole of it would have been replaced.
  e.method = request.method.empty() ? std::string("-") : request.method;
  cost += capText(e.method, kMethodBytes, &e.methodTruncated);
  e.target = request.target.empty() ? std::string("-") : redactTarget(request.target, secrets_);
  cost += capText(e.target, kTargetBytes, &e.targetTruncated);
  std::size_t headerBudget = kHeaderBytes;
  for (const auto& [name, value] : request.headers.fields()) {
    if (headerBudget <= kFieldCost) {
      e.headersTruncated = true;
      break;
    }
    headerBudget -= kFieldCost;
    std::string n = name;
    headerBudget -= capText(n, headerBudget, &e.headersTruncated);
    std::string v(isSecretName(name) ? kRedacted : std::string_view(value));
    headerBudget -= capText(v, headerBudget, &e.headersTruncated);
    e.headers.emplace_back(std::move(n), std::move(v));
    if (e.headersTruncated) break;
  }
  cost += kHeaderBytes - headerBudget;
  if (isSecretBody(request.target, request.body, secrets_)) {
    e.body = kRedacted;
  } else {
    e.body = request.body.substr(0, kBodyPreview);
    e.bodyTruncated = request.body.size() > kBodyPreview;
  }
  cost += textCost(e.body);
  // A handler leaves a few notes at most, each a rule's name and its fixed line.
  for (const auto& [rule, text] : served.annotations) {
    if (rule.empty()) continue;
    e.notes.emplace_back(rule, text);
    cost += kNoteCost + textCost(rule) + textCost(text);
  }
  e.cost = cost;
  // Only with a bound far below the caps could one entry cost more than the whole journal.
  if (cost > maxBytes_) return 0;
  std::lock_guard lock(mu_);
  while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + cost > maxBytes_)) {
    bytes_ -= entries_.front().cost;
    entries_.pop_front();
  }
  bytes_ += cost;
  e.id = ++lastId_;
  entries_.push_back(std::move(e));
  return lastId_;
}

bool Journal::addNote(std::uint64_t id, std::string_view rule, std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [id](const Entry& e) { return e.id < id; });
  if (it == entries_.end() || it->id != id) return false;
  it->notes.emplace_back(rule, text);
  std::size_t cost = kNoteCost + textCost(rule) + textCost(text);
  it->cost += cost;
  bytes_ += cost;
  return true;
}

json::Array Journal::snapshot(std::uint64_t after, std::uint64_t* firstKept) const {
  // Built under the lock, rather than from a copy of the entries taken under it: the lock
  // is held about as long either way, and a full journal is then not held twice over.
  json::Array out;
  std::lock_guard lock(mu_);
  if (firstKept) *firstKept = entries_.empty() ? lastId_ + 1 : entries_.front().id;
  // Ids rise along the deque: the newer entries are a suffix of it, found by halving.
  auto from = std::partition_point(entries_.begin(), entries_.end(),
                                   [after](const Entry& e) { return e.id <= after; });
  out.reserve(static_cast<std::size_t>(entries_.end() - from));
  for (auto it = from; it != entries_.end(); ++it) {
    const Entry& e = *it;
    json::Array headers;
    for (const auto& [name, value] : e.headers) {
      headers.emplace_back(json::Array{json::Value(name), json::Value(value)});
    }
    json::Object o{
        {"id", json::Value(static_cast<std::int64_t>(e.id))},
        {"time", json::Value(e.time)},
        {"listener", json::Value(e.listener)},
        {"protocol", json::Value(e.protocol)},
        {"method", json::Value(e.method)},
        {"target", json::Value(e.target)},
        {"status", json::Value(e.status)},
        {"requestBytes", json::Value(static_cast<std::int64_t>(e.requestBytes))},
        {"replyBytes", json::Value(static_cast<std::int64_t>(e.replyBytes))},
        {"durationMicros", json::Value(static_cast<std::int64_t>(e.durationMicros))},
        {"headers", json::Value(std::move(headers))},
        {"body", json::Value(e.body)},
    };
    if (e.bodyTruncated) o["bodyTruncated"] = json::Value(true);
    if (e.methodTruncated) o["methodTruncated"] = json::Value(true);
    if (e.targetTruncated) o["targetTruncated"] = json::Value(true);
    if (e.headersTruncated) o["headersTruncated"] = json::Value(true);
    if (e.faultRule) o["faultRule"] = json::Value(static_cast<std::int64_t>(e.faultRule));
    if (!e.notes.empty()) {
      json::Array notes;
      for (const auto& [rule, text] : e.notes) {
        notes.emplace_back(json::Object{{"rule", json::Value(rule)}, {"text", json::Value(text)}});
      }
      o["notes"] = json::Value(std::move(notes));
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  // Swapped out rather than cleared: a deque keeps the blocks of a cleared run.
  std::deque<Entry>().swap(entries_);
  bytes_ = 0;
}

std::uint64_t Journal::recorded() const {
  std::lock_guard lock(mu_);
  return lastId_;
}

std::size_t Journal::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tarnwick
