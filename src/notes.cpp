/*
 * Keeps count of requests that this mock accepts but an appliance may treat differently. Notes
 * travel as annotations on a reply, and NoteBook::heard turns them into tallies, each holding a
 * count, a journal id range and one sample request. Two sets of tallies run side by side: current_
 * feeds summary and is cleared by resetWith, while run_ feeds madeInRun and runReport and outlives
 * resets. Separately, marks kept in the store record which profiles changed while a transaction
 * was open, ordered by a logical clock. The functions that take a state lock nothing themselves,
 * whereas NoteBook guards its tallies with mu_.
 */
#include "notes.h"

#include <map>

#include "journal.h"

namespace {

struct RuleText {
  std::string_view name;
  std::string_view text;
};

// In NoteRule's order. The names are stable: tests and CI scripts match them.
constexpr RuleText kRules[kNoteRules] = {
    {"install-from-absent-upload",
     "an appliance may refuse an install whose from-local-file is not the localFilePath an "
     "upload reported"},
    {"delete-absent-object",
     "an appliance may answer a delete of an object that is not there with an error"},
    {"profile-names-absent-object",
     "an appliance may refuse a profile that names a certificate, key or chain that is not "
     "installed"},
    {"commit-not-validating-patch",
     "an appliance commits on PATCH with {\"state\":\"VALIDATING\"}; it may refuse another "
     "method or body, or leave the transaction open"},
    {"read-of-uncommitted-change",
     "an appliance holds back a change made in an open transaction until its commit; this read "
     "showed it before"},
    {"transaction-left-open",
     "an appliance never applies the changes of a transaction that is not committed"},
};

// A sample target is for a person to recognise the request, not to replay it.
constexpr std::size_t kSampleTargetBytes = 256;

std::string sampleTarget(std::string_view target, const Secrets& secrets) {
  // Redaction comes before the cut: a secret split at the size limit would no longer match and
  // part of it would stay readable. A cut sample is 256 bytes plus the three dots, 259 in all.
  std::string out = redactTarget(target, secrets);
  if (out.size() > kSampleTargetBytes) {
    out.resize(kSampleTargetBytes);
    out += "...";
  }
  return out;
}

// Zero stands for "no journal entry", so it gives an empty value rather than the number 0.
json::Value id(std::uint64_t v) {
  return v ? json::Value(static_cast<std::int64_t>(v)) : json::Value();
}

}  // namespace

// The rule is used as an index with no range check, so the enum and kRules must keep the same
// order and length.
std::string_view noteRuleName(NoteRule rule) { return kRules[static_cast<std::size_t>(rule)].name; }
std::string_view noteRuleText(NoteRule rule) { return kRules[static_cast<std::size_t>(rule)].text; }

void addNote(http::Reply& reply, NoteRule rule) {
  reply.annotate(std::string(noteRuleName(rule)), std::string(noteRuleText(rule)));
}

// The empty name sets this apart from a note: heard reads it as "this request created transaction
// id" and counts nothing.
void addOpenedTransaction(http::Reply& reply, const std::string& id) { reply.annotate("", id); }

void markProfileChange(state& s, const std::string& profile) {
  // A change with no transaction open is what it seems: nothing to hold back.
  if (s.transactions.empty()) return;
  // The clock is raised before use, so the first mark is 1 and exceeds an openedAt of 0. Changing
  // a profile again replaces its mark with the newer one.
  s.noteMarks.heldBack.insert_or_assign(profile, ++s.noteMarks.clock);
}

bool heldBackProfile(const state& s, const std::string& profile) {
  return s.noteMarks.heldBack.count(profile) != 0;
}

void markTransactionOpened(state& s, const std::string& id) {
  // The origin keeps the clock of the latest mark, so later marks are strictly greater. The entry
  // starts at 0 because the journal id arrives afterwards, through heard.
  s.noteMarks.origins.insert_or_assign(id, NoteMarks::Origin{s.noteMarks.clock, 0});
}

// Ends the hold on profiles changed since this transaction opened. If it opened at clock 3 and
// profiles were then marked 4 and 5, both marks go and a mark of 3 stays. With no origin the limit
// is 0, which clears all marks.
void settleCommittedTransaction(state& s, const std::string& id) {
  // A transaction with no origin (one a snapshot loaded) was open since before any mark.
  std::uint64_t openedAt = 0;
  if (auto it = s.noteMarks.origins.find(id); it != s.noteMarks.origins.end()) {
    openedAt = it->second.openedAt;
    s.noteMarks.origins.erase(it);
  }
  // Every mark made after this transaction was created was made while it was open.
  std::erase_if(s.noteMarks.heldBack, [openedAt](const auto& m) { return m.second > openedAt; });
}

void forgetNoteMarks(state& s) {
  // Swapped out, so that the maps give their nodes back.
  NoteMarks().heldBack.swap(s.noteMarks.heldBack);
  NoteMarks().origins.swap(s.noteMarks.origins);
  // Restarting the clock is sound only because both maps are now empty; an old mark or origin
  // would compare wrongly with new ones.
  s.noteMarks.clock = 0;
}

std::vector<OpenTransaction> openTransactions(const state& s) {
  std::vector<OpenTransaction> out;
  out.reserve(s.transactions.size());
  for (const auto& entry : s.transactions) {
    auto it = s.noteMarks.origins.find(entry.first);
    // Entry 0 tells noteOpenTransactions that no journal entry is known for this transaction.
    out.push_back({entry.first, it == s.noteMarks.origins.end() ? 0 : it->second.entry});
  }
  return out;
}

NoteBook::NoteBook(state& s, Journal* journal, Secrets secrets)
    : store_(s), journal_(journal), secrets_(std::move(secrets)) {}

// The caller must hold mu_. The first call fixes the sample; later ones only raise the count.
void NoteBook::add(Tally& t, std::uint64_t entry, std::string_view method,
                   std::string_view target) {
  if (t.count++ == 0) {
    t.sampleMethod = method;
    t.sampleTarget = target;
  }
  // An entry of 0 is counted but leaves the id range alone. Entries 0, 5 and 9 give a count of 3,
  // firstId 5 and lastId 9.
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
      // This goes to the store and not to the tallies, so mu_ is not held here.
      store_.setTransactionEntry(second, entry);
      continue;
    }
    for (std::size_t i = 0; i < kNoteRules; ++i) {
      if (kRules[i].name != first) continue;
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
    // The id is tallied only if the journal took the note, so the reported range does not point at
    // an entry without it. The transaction is counted either way.
    bool kept =
        t.entry && journal_ && journal_->addNote(t.entry, noteRuleName(rule), noteRuleText(rule));
    std::lock_guard lock(mu_);
    count(rule, kept ? t.entry : 0, "", "/mgmt/tm/transaction/" + t.id);
  }
}

// Transactions dropped by a reset still count towards the run, without journal ids, while the
// current tallies start again from zero.
void NoteBook::resetWith(const std::vector<OpenTransaction>& leftOpen) {
  std::lock_guard lock(mu_);
  auto& t = run_[static_cast<std::size_t>(NoteRule::TransactionLeftOpen)];
  for (const OpenTransaction& o : leftOpen) add(t, 0, "", "/mgmt/tm/transaction/" + o.id);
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
        {"rule", json::Value(kRules[i].name)},
        {"text", json::Value(kRules[i].text)},
        {"count", json::Value(static_cast<std::int64_t>(t.count))},
        {"firstId", id(t.firstId)},
        {"lastId", id(t.lastId)},
        {"sampleTarget", json::Value(t.sampleTarget)},
    };
    // Left-open transactions are tallied with an empty method, so their notes carry no
    // sampleMethod.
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
    out += "  " + std::string(kRules[i].name) + ": " + std::to_string(t.count) + " (first ";
    // An empty method marks a transaction left open, giving for example "(first never committed:
    // /mgmt/tm/transaction/txn-2".
    out += t.sampleMethod.empty() ? std::string("never committed: ") : t.sampleMethod + " ";
    out += t.sampleTarget;
    if (t.firstId) {
      out += ", journal ids " + std::to_string(t.firstId) + ".." + std::to_string(t.lastId);
    }
    out += "): " + std::string(kRules[i].text) + "\n";
  }
  return out;
}
