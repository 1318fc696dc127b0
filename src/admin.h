// The opt-in admin listener for tests: inspect the store, read uploads back, read the request
// journal, reset to the state of a fresh start, fetch the server certificate, and make the
// appliance listeners fail on purpose. Every admin route wants the session token.
#pragma once

#include <memory>
#include <string>

#include "faults.h"
#include "http/router.h"
#include "journal.h"
#include "notes.h"
#include "snapshot.h"
#include "state.h"

class ServerFacts;  // dashboard.h: the admin routes only carry it

struct AdminContext {
  state* store = nullptr;
  Journal* journal = nullptr;  // null when the journal is off
  FaultTable* faults = nullptr;
  NoteBook* notes = nullptr;  // null when notes are off
  // What the HTTPS listener presents (PEM: the certificate, then the rest of its chain when
  // one was loaded from a file); set once before the admin listener starts.
  std::string certPEM;
  // What the dashboard's overview shows of the running server; made by the owner before the
  // routes are built, filled by it once its listeners are bound.
  std::shared_ptr<ServerFacts> facts = nullptr;
};

// Registers the admin routes on `router`. `ctx` must outlive serving.
void buildAdminRoutes(http::Router& router, AdminContext& ctx);

// The gate in front of every admin route that wants the token. Its replies carry the store,
// the journal, uploads that may be private keys: each one, an error included, is marked
// "Cache-Control: no-store" (no browser or proxy keeps it) and "X-Content-Type-Options:
// nosniff" (a browser takes it as the type it says). Then checks the token; false, with the
// 401 reply written, when it is missing or wrong.
bool admitAdmin(const state& s, http::Reply& reply, const http::Request& request);

// A short description of PEM bytes: for a certificate its subject, DNS names and not-after
// time; for a private key its type. Null when the bytes hold neither. Never prompts for a
// passphrase.
json::Value pemSummary(std::string_view bytes);

// Empties every collection and sets the transaction counter back to 0, as after a restart.
// With `leftOpen` and notes on, the transactions still open are put there first, under the
// same lock.
void resetState(state& s, std::vector<OpenTransaction>* leftOpen = nullptr);

// What POST /admin/reset does: resetState, then the journal (when there is one) and the fault
// rules emptied, the notes (when on) told of the transactions the reset left uncommitted and
// their summary emptied, and the memory the store held handed back to the system. Safe from
// any thread.
void resetCompanion(state& s, Journal* journal, FaultTable& faults, NoteBook* notes = nullptr);
