#include "companion/admin.h"
#include "companion/admin_handlers.h"
#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

// One row of the admin table: a pattern, its handler, and whether the token guards it.
struct AdminRoute {
  const char* pattern;
  AdminHandler handler;
  bool token;
};

// The admin listener shows and changes everything: the session token guards every route but
// the dashboard's page and files, which hold no data (every call the page makes is a guarded
// route). "/admin/" is a subtree pattern: it also sees every admin path no other row takes.
constexpr AdminRoute kAdminRoutes[] = {
    {"/admin/state", handleAdminState, true},       {"/admin/uploads/", handleAdminUpload, true},
    {"/admin/requests", handleAdminRequests, true}, {"/admin/reset", handleAdminReset, true},
    {"/admin/cert", handleAdminCert, true},         {"/admin/faults", handleAdminFaults, true},
    {"/admin/notes", handleAdminNotes, true},       {"/admin/info", handleAdminInfo, true},
    {"/admin/", handleDashboardPage, false},        {"/admin/ui", handleDashboardPage, false},
    {"/admin/ui/", handleDashboardFile, false},
};

}  // namespace

std::string_view AdminContext::name(const http::Request& request) const {
  return pathRemainder(request.decodedPath, route);
}

bool requireMethod(http::Reply& reply, const http::Request& request, std::string_view method) {
  if (request.method == method) return true;
  writeErrorReply(reply, 405, kMethodNotAllowed);
  return false;
}

bool admitAdmin(const state& s, http::Reply& reply, const http::Request& request) {
  reply.header().set("Cache-Control", "no-store");
  reply.header().set("X-Content-Type-Options", "nosniff");
  if (authOK(s, request)) return true;
  writeErrorReply(reply, 401, kUnauthorized);
  return false;
}

void buildAdminRoutes(http::Router& router, Companion& companion) {
  for (const AdminRoute& r : kAdminRoutes) {
    router.handle(r.pattern, [ctx = AdminContext{companion, r.pattern}, op = r.handler,
                              token = r.token](http::Reply& reply, const http::Request& request) {
      if (token && !admitAdmin(*ctx.companion.store, reply, request)) return;
      op(ctx, reply, request);
    });
  }
}

}  // namespace tarnwick
