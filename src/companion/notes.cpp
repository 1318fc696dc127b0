#include "companion/notes.h"

#include <map>

#include "companion/journal.h"
#include "mock/handlers.h"
#include "mock/routes.h"

namespace tarnwick {

namespace {

// A sample target is for a person to recognise the request, not to replay it.
constexpr std::size_t kSampleTargetBytes = 256;

std::string sampleTarget(std::string_view target, const Secrets& secrets) {
  std::string out = redactTarget(target, secrets);
  if (out.size() > kSampleTargetBytes) {
    out.resize(kSampleTargetBytes);
    out += "...";
  }
  return out;
}

// The target a commit of transaction `id` is sent to: what a transaction left open is noted as.
std::string commitTarget(const std::string& id) {
  return std::string(routeOf(handleCommitTxn)) + id;
}

json::Value id(std::uint64_t v) {
  return v ? json::Value(static_cast<std::int64_t>(v)) : json::Value();
}

}  // namespace

NoteBook::NoteBook(state& s, Journal* journal, Secrets secrets)
    : store_(s), journal_(journal), secrets_(std::move(secrets)) {}

void NoteBook::add(Tally& t, std::uint64_t entry, std::string_view method,
                   std::string_view target) {
  if (t.count++ == 0) {
    t.sampleMethod = method;
    t.sampleTarget = target;
  }
  if (entry) {
    if (t.firstId == 0) t.firstId = entry;
    t.lastId = entry;
  }
}

void NoteBook::count(NoteRule rule, std::uint64_t entry, std::string_view method,
                     std::string_view target) {
  auto i = static_cast<std::size_t>(rule);
  add(current_[i], entry, method, target);
  add(run_[i], entry, method, target);
}

void NoteBook::heard(const http::Request& request,
                     std::span<const http::Reply::Annotation> annotations, std::uint64_t entry) {
  for (const auto& [first, second] : annotations) {
    if (first.empty()) {
      // The request created transaction `second`: remember its entry, for the note that
      // transaction earns if it is still open when the server stops. It may be committed
      // (or reset away) already.
      if (!entry) continue;
      store_.setTransactionEntry(second, entry);
      continue;
    }
    for (std::size_t i = 0; i < kNoteRules; ++i) {
      if (noteRuleName(static_cast<NoteRule>(i)) != first) continue;
      std::string target = sampleTarget(request.target, secrets_);
      std::lock_guard lock(mu_);
      count(static_cast<NoteRule>(i), entry, request.method.substr(0, Journal::kMethodBytes),
            target);
    }
  }
}

void NoteBook::noteOpenTransactions() {
  std::vector<OpenTransaction> open;
  store_.listOpenTransactions(&open);
  const NoteRule rule = NoteRule::TransactionLeftOpen;
  for (const OpenTransaction& t : open) {
    bool kept =
        t.entry && journal_ && journal_->addNote(t.entry, noteRuleName(rule), noteRuleText(rule));
    std::lock_guard lock(mu_);
    count(rule, kept ? t.entry : 0, "", commitTarget(t.id));
  }
}

void NoteBook::resetWith(const std::vector<OpenTransaction>& leftOpen) {
  std::lock_guard lock(mu_);
  auto& t = run_[static_cast<std::size_t>(NoteRule::TransactionLeftOpen)];
  for (const OpenTransaction& o : leftOpen) add(t, 0, "", commitTarget(o.id));
  current_ = Tallies{};
}

json::Object NoteBook::summary() const {
  json::Array rules;
  std::uint64_t made = 0;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < kNoteRules; ++i) {
    const Tally& t = current_[i];
    if (t.count == 0) continue;
    made += t.count;
    json::Object o{
        {"rule", json::Value(noteRuleName(static_cast<NoteRule>(i)))},
        {"text", json::Value(noteRuleText(static_cast<NoteRule>(i)))},
        {"count", json::Value(static_cast<std::int64_t>(t.count))},
        {"firstId", id(t.firstId)},
        {"lastId", id(t.lastId)},
        {"sampleTarget", json::Value(t.sampleTarget)},
    };
    if (!t.sampleMethod.empty()) o.emplace("sampleMethod", json::Value(t.sampleMethod));
    rules.emplace_back(std::move(o));
  }
  return json::Object{{"made", json::Value(static_cast<std::int64_t>(made))},
                      {"notes", json::Value(std::move(rules))}};
}

std::uint64_t NoteBook::madeInRun() const {
  std::lock_guard lock(mu_);
  std::uint64_t made = 0;
  for (const Tally& t : run_) made += t.count;
  return made;
}

std::string NoteBook::runReport() const {
  std::lock_guard lock(mu_);
  std::uint64_t made = 0;
  for (const Tally& t : run_) made += t.count;
  std::string out = "tarnwick: " + std::to_string(made) + (made == 1 ? " note" : " notes") +
                    " on requests that only a lenient mock accepts (--fail-on-notes):\n";
  for (std::size_t i = 0; i < kNoteRules; ++i) {
    const Tally& t = run_[i];
    if (t.count == 0) continue;
    out += "  " + std::string(noteRuleName(static_cast<NoteRule>(i))) + ": " +
           std::to_string(t.count) + " (first ";
    out += t.sampleMethod.empty() ? std::string("never committed: ") : t.sampleMethod + " ";
    out += t.sampleTarget;
    if (t.firstId) {
      out += ", journal ids " + std::to_string(t.firstId) + ".." + std::to_string(t.lastId);
    }
    out += "): " + std::string(noteRuleText(static_cast<NoteRule>(i))) + "\n";
  }
  return out;
}

}  // namespace tarnwick
