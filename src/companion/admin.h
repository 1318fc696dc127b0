// The opt-in admin listener for tests: inspect the store, read uploads back, read the request
// journal and the notes, reset to the state of a fresh start, fetch the server certificate,
// make the appliance listeners fail on purpose, and the dashboard's page. Every route but the
// page's own files wants the session token.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "companion/faults.h"
#include "companion/journal.h"
#include "companion/notes.h"
#include "http/router.h"
#include "mock/state.h"

namespace tarnwick {

class ServerFacts;  // companion/admin_server.h

// The companion's parts, as the owner made them; set before the admin listener starts and
// read only afterwards.
struct Companion {
  state* store = nullptr;
  Journal* journal = nullptr;  // null when the journal is off
  FaultTable* faults = nullptr;
  NoteBook* notes = nullptr;  // null when notes are off
  // What the HTTPS listener presents (PEM: the certificate, then the rest of its chain when
  // one was loaded from a file); set once before the admin listener starts.
  std::string certPEM;
  // What the dashboard's overview shows of the running server; made by the owner, and filled
  // by it once its listeners are bound.
  std::shared_ptr<ServerFacts> facts;
};

// What an admin handler may use, handed to it with each request: the companion's parts and
// the route the request came by (as the mock's HandlerContext).
struct AdminContext {
  Companion& companion;
  std::string_view route;  // the row's pattern, written once, in the admin table

  // For a subtree route: the percent-decoded path past the route.
  std::string_view name(const http::Request& request) const;
};

// Registers every admin route on `router`, from the one admin table: the store, uploads,
// journal, notes, reset, certificate, faults and overview routes behind admitAdmin, and the
// dashboard's page and files (which hold no data) without it. `companion` must outlive
// serving. Not thread-safe (before serving, as every registration).
void buildAdminRoutes(http::Router& router, Companion& companion);

// The gate in front of every admin route that wants the token. Its replies carry the store,
// the journal, uploads that may be private keys: each one, an error included, is marked
// "Cache-Control: no-store" (no browser or proxy keeps it) and "X-Content-Type-Options:
// nosniff" (a browser takes it as the type it says). Then checks the token; false, with the
// 401 reply written, when it is missing or wrong.
bool admitAdmin(const state& s, http::Reply& reply, const http::Request& request);

// What POST /admin/reset does: the store emptied as after a restart (state::reset), then the
// journal (when there is one) and the fault rules emptied, the notes (when on) told of the
// transactions the reset left uncommitted and their summary emptied, and the memory the store
// held handed back to the system. Safe from any thread.
void resetCompanion(state& s, Journal* journal, FaultTable& faults, NoteBook* notes = nullptr);

}  // namespace tarnwick
