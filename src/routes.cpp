/*
 * Ties each management path to its handler and one shared state, giving the router callbacks that
 * take just a reply and a request.
 */
#include "routes.h"

#include "handlers/handlers.h"

void handleHealthz(http::Reply& reply, const http::Request&) {
  reply.writeHeader(200);
  reply.write("ok");
}

void buildRoutes(http::Router& router, state& s) {
  using Op = void (*)(state&, http::Reply&, const http::Request&);
  struct Route {
    const char* pattern;
    Op op;
  };
  // The final slash matters: "/mgmt/tm/sys/crypto/key" goes to handleInstallKey, the same path
  // with a slash to handleDeleteKey.
  static constexpr Route kRoutes[] = {
      {"/mgmt/shared/authn/login", handleLogin},
      {"/mgmt/shared/file-transfer/uploads/", handleUpload},
      {"/mgmt/tm/sys/crypto/cert", handleInstallCert},
      {"/mgmt/tm/sys/crypto/cert/", handleDeleteCert},
      {"/mgmt/tm/sys/crypto/key", handleInstallKey},
      {"/mgmt/tm/sys/crypto/key/", handleDeleteKey},
      {"/mgmt/tm/transaction", handleCreateTxn},
      {"/mgmt/tm/transaction/", handleCommitTxn},
      {"/mgmt/tm/ltm/profile/client-ssl/", handleProfile},
  };
  for (const Route& r : kRoutes) {
    // Copies the handler pointer but refers to `s`, so every route works on the same state.
    router.handle(r.pattern, [&s, op = r.op](http::Reply& reply, const http::Request& request) {
      op(s, reply, request);
    });
  }
  // Needs no state and already fits the router's call, hence no lambda.
  router.handle("/healthz", handleHealthz);
}
