// tarnwick: start-up, the route table, the plain listener and the health route.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "config.h"
#include "handlers/handlers.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "state.h"
#include "tls.h"

namespace {

void handleHealthz(http::Reply& reply, const http::Request&) {
  reply.writeHeader(200);
  reply.write("ok");
}

// Runs the plain listener until it fails for good, then ends the process: the mock is of no
// use with one listener gone.
void servePlainHTTP(http::Engine& engine, const std::string& addr, const http::Router& router,
                    const http::ServerOptions& options) {
  std::string failure = http::servePlain(engine, addr, router, options);
  http::logLine("HTTP listen: " + failure);
  std::_Exit(1);
}

void buildRoutes(http::Router& router, state& s) {
  using Op = void (*)(state&, http::Reply&, const http::Request&);
  struct Route {
    const char* pattern;
    Op op;
  };
  static const Route routes[] = {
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
  for (const Route& r : routes) {
    router.handle(r.pattern, [&s, op = r.op](http::Reply& reply, const http::Request& request) {
      op(s, reply, request);
    });
  }
  router.handle("/healthz", handleHealthz);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  switch (parseConfig(args, env, systemRandom, &config, &error)) {
    case ConfigOutcome::Help:
      std::cout << usageText();
      return 0;
    case ConfigOutcome::Error:
      http::writeStderr("tarnwick: " + error);
      return 2;
    case ConfigOutcome::Run:
      break;
  }

  std::unique_ptr<state> s = newState(config.settings);
  // Both live for the life of the process; the listeners hold references to them.
  static http::Router router;
  buildRoutes(router, *s);
  static http::Engine engine;
  static http::ServerOptions options;
  options.maxBodyBytes = config.maxBodyBytes;

  http::logLine("tarnwick listening on " + config.httpsAddr + " (HTTPS) and " +
                config.httpAddr + " (HTTP)");
  std::thread(servePlainHTTP, std::ref(engine), config.httpAddr, std::cref(router),
              std::cref(options))
      .detach();

  CertAndKey pair = selfSignedCert();
  TlsServer srv{config.httpsAddr, &router, &engine, options};
  std::string failure = writeAndServeTLS(srv, pair.certPEM, pair.keyPEM);
  http::logLine("HTTPS listen: " + failure);
  std::_Exit(1);
}
