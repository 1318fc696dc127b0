/*
 * Attaches notes to replies by using a rule's enum value as the index into a table of names and
 * texts. A rule added to NoteRule and kNoteRules without a row here still compiles, but its empty
 * name would make its note look like an opened transaction's id.
 */
#include "mock/leniency.h"

namespace tarnwick {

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

}  // namespace

// The index is not range-checked, so the rule must be a declared enumerator: DeleteAbsentObject is
// 1 and picks the second row.
std::string_view noteRuleName(NoteRule rule) { return kRules[static_cast<std::size_t>(rule)].name; }
std::string_view noteRuleText(NoteRule rule) { return kRules[static_cast<std::size_t>(rule)].text; }

// The views are copied into strings for annotate.
void addNote(http::Reply& reply, NoteRule rule) {
  reply.annotate(std::string(noteRuleName(rule)), std::string(noteRuleText(rule)));
}

void addOpenedTransaction(http::Reply& reply, const std::string& id) { reply.annotate("", id); }

}  // namespace tarnwick
