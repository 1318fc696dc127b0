// A reset: everything back to the state of a fresh start.
#include "companion/admin.h"
#include "companion/admin_handlers.h"
#include "http/heap.h"
#include "mock/wire.h"

namespace tarnwick {

void resetCompanion(state& s, Journal* journal, FaultTable& faults, NoteBook* notes) {
  std::vector<OpenTransaction> leftOpen;
  s.reset(&leftOpen);
  if (journal) journal->clear();
  if (notes) notes->resetWith(leftOpen);
  // As after a restart: a rule left from one test case must not fault the next one's requests.
  faults.clear();
  // What the store held is free now but still resident; a test that resets between cases
  // expects the process back near its idle size.
  http::trimHeap();
}

void handleAdminReset(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "POST")) return;
  const Companion& c = ctx.companion;
  resetCompanion(*c.store, c.journal, *c.faults, c.notes);
  writeJSONReply(reply, json::Object{{"reset", json::Value(true)}});
}

}  // namespace tarnwick
