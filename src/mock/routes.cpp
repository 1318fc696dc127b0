#include "mock/routes.h"

#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

// Answers 200 "ok" to any method, without a token; reads nothing of the request.
void handleHealthz(const HandlerContext&, http::Reply& reply, const http::Request&) {
  reply.writeHeader(200);
  reply.write("ok");
}

// The route table: each pattern written here once, and each handler reads its name past it
// through HandlerContext::name. A pattern ending in "/" is a subtree.
constexpr MockRoute kRoutes[] = {
    {"/mgmt/shared/authn/login", handleLogin},
    {"/mgmt/shared/file-transfer/uploads/", handleUpload},
    {"/mgmt/tm/sys/crypto/cert", handleInstallCert},
    {"/mgmt/tm/sys/crypto/cert/", handleDeleteCert},
    {"/mgmt/tm/sys/crypto/key", handleInstallKey},
    {"/mgmt/tm/sys/crypto/key/", handleDeleteKey},
    {"/mgmt/tm/transaction", handleCreateTxn},
    {"/mgmt/tm/transaction/", handleCommitTxn},
    {"/mgmt/tm/ltm/profile/client-ssl/", handleProfile},
    {"/healthz", handleHealthz},
};

}  // namespace

std::string_view HandlerContext::name(const http::Request& request) const {
  return pathRemainder(request.decodedPath, route);
}

bool writeRefusal(http::Reply& reply, state::Outcome outcome, std::string_view what) {
  switch (outcome) {
    case state::Outcome::Stored:
      return false;
    case state::Outcome::Full:
      writeErrorReply(reply, 507, kInsufficientStorage);
      return true;
    case state::Outcome::Raced:
      writeErrorReply(
          reply, 409,
          "the store was reset or replaced while " + std::string(what) + "; nothing was stored");
      return true;
  }
  return false;
}

std::span<const MockRoute> mockRoutes() { return kRoutes; }

std::string_view routeOf(RouteHandler handler) {
  for (const MockRoute& r : kRoutes) {
    if (r.handler == handler) return r.pattern;
  }
  return {};
}

void buildRoutes(http::Router& router, state& s) {
  for (const MockRoute& r : kRoutes) {
    router.handle(r.pattern, [ctx = HandlerContext{s, r.pattern}, op = r.handler](
                                 http::Reply& reply, const http::Request& request) {
      op(ctx, reply, request);
    });
  }
}

}  // namespace tarnwick
