// The handlers of the admin table (companion/admin_routes.cpp), one idea a file: the store and
// its uploads (admin_store.cpp), the journal and the notes (admin_journal.cpp), the reset
// (admin_reset.cpp), the fault rules (admin_faults.cpp), the running server's certificate and
// overview (admin_server.cpp), and the dashboard's page (dashboard.cpp). Each is reached only
// past the table's token check when its row asks for one, and checks its method first.
#pragma once

#include <string_view>

#include "companion/admin.h"
#include "http/message.h"

namespace tarnwick {

using AdminHandler = void (*)(const AdminContext& ctx, http::Reply& reply,
                              const http::Request& request);

// GET /admin/state shows the store; with ?uploads=bytes each upload carries its bytes as
// "base64", which makes the answer a snapshot that PUT takes back. PUT replaces the store with
// a snapshot.
void handleAdminState(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET /admin/uploads/NAME: the upload's bytes as stored.
void handleAdminUpload(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET /admin/requests[?after=ID]: the journal.
void handleAdminRequests(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET /admin/notes: the notes per rule since the start or the last reset.
void handleAdminNotes(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// POST /admin/reset: resetCompanion.
void handleAdminReset(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET, POST and DELETE /admin/faults: the fault rules.
void handleAdminFaults(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET /admin/cert: the certificate HTTPS presents, as PEM.
void handleAdminCert(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET /admin/info: the dashboard's overview (dashboardInfo).
void handleAdminInfo(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
// GET or HEAD of the dashboard's page (/admin/ and /admin/ui) and of its files (/admin/ui/NAME).
void handleDashboardPage(const AdminContext& ctx, http::Reply& reply, const http::Request& request);
void handleDashboardFile(const AdminContext& ctx, http::Reply& reply, const http::Request& request);

// True when the request's method is `method`; otherwise writes the 405 reply.
bool requireMethod(http::Reply& reply, const http::Request& request, std::string_view method);

}  // namespace tarnwick
