// tarnwick: start-up, the route table, the plain listener and the health route.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "admin.h"
#include "config.h"
#include "faults.h"
#include "handlers/handlers.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "journal.h"
#include "json/writer.h"
#include "state.h"
#include "tls.h"

namespace {

// Touches no state, so a 200 says only that a listener is serving requests. The router given to
// both the HTTP and the HTTPS listener carries it.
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
  // _Exit runs no static destructors: the other detached listener threads may still be using the
  // router, the engine and the options.
  std::_Exit(1);
}

// The admin listener's counterpart of servePlainHTTP: losing this listener ends the whole process
// too.
void serveAdmin(http::Engine& engine, const std::string& addr, const http::Router& router,
                const http::ServerOptions& options) {
  std::string failure = http::servePlain(engine, addr, router, options);
  http::logLine("admin listen: " + failure);
  std::_Exit(1);
}

// Writes `text` to `path` whole: a temporary file renamed into place, so a reader never sees
// half of it. Returns the failure text, or "" on success.
std::string writeFileAtomically(const std::string& path, const std::string& text) {
  // Beside the target, so that both names are on one file system, which rename needs. A leftover
  // from an earlier run is truncated.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so a full disk may show only once the bytes are pushed out; the check
    // comes after the flush for that reason. The block then closes the file before it is renamed.
    out.flush();
    if (!out) return "cannot write " + tmp;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return "cannot rename " + tmp + " to " + path;
  return "";
}

// Collects the addresses the listeners were bound to and, once every one is listening, writes
// them to the ready file: the sign for a test that the server takes connections.
class ReadyFile {
 public:
  ReadyFile(std::string path, int listeners) : path_(std::move(path)), expected_(listeners) {}

  void bound(const char* name, const boost::asio::ip::tcp::endpoint& ep) {
    if (path_.empty()) return;
    // Listeners report from their own threads. The lock is held through the write too, so two
    // calls never use the same temporary file at once.
    std::lock_guard lock(mu_);
    std::string host = ep.address().to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (ep.address().is_v6()) host = "[" + host + "]";
    addresses_[name] = json::Value(host + ":" + std::to_string(ep.port()));
    // Counts distinct names, not calls: with 3 expected, "http" reported twice and "https" once
    // makes 2, and nothing is written yet.
    if (static_cast<int>(addresses_.size()) < expected_) return;
    std::string failure = writeFileAtomically(path_, json::toJSON(json::Value(addresses_)) + "\n");
    if (!failure.empty()) {
      http::logLine("ready file: " + failure);
      std::_Exit(1);
    }
  }

 private:
  const std::string path_;
  const int expected_;
  std::mutex mu_;
  json::Object addresses_;  // guarded by mu_
};

// The handlers keep a reference to `s`, so the state must outlive the router's last request.
void buildRoutes(http::Router& router, state& s) {
  using Op = void (*)(state&, http::Reply&, const http::Request&);
  struct Route {
    const char* pattern;
    Op op;
  };
  // The final slash chooses the handler: ".../crypto/cert" installs, ".../crypto/cert/" deletes.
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
    // `op` is captured by value, as `r` is gone after each round of the loop; `s` is shared by all
    // routes.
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
  // Keeps an unset variable (nullopt) distinct from one set to an empty string.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  switch (parseConfig(args, env, systemRandom, &config, &error)) {
    case ConfigOutcome::Help:
      std::cout << usageText();
      return 0;
    case ConfigOutcome::Version:
      std::cout << versionText();
      return 0;
    case ConfigOutcome::Error:
      http::writeStderr("tarnwick: " + error);
      return 2;
    case ConfigOutcome::Run:
      break;
  }

  // A local, yet never destroyed while requests run: from here on main ends through _Exit, not by
  // returning.
  std::unique_ptr<state> s = newState(config.settings);
  // All of these live for the life of the process; the listeners hold references to them.
  static http::Router router;
  buildRoutes(router, *s);
  static http::Engine engine;
  static http::ServerOptions plainOptions;
  plainOptions.name = "http";
  plainOptions.maxBodyBytes = config.maxBodyBytes;

  // The test companion: with its settings unset, none of this exists and nothing is hooked.
  const bool admin = !config.adminAddr.empty();
  // Static, which lets the hooks below name these objects without capturing them.
  static FaultTable faults;
  static std::unique_ptr<Journal> journal;
  static AdminContext adminContext;
  static http::Router adminRouter;
  if (admin) {
    // With a size of 0 the journal stays null: the admin context gets a null pointer and no
    // onServed hook is set.
    if (config.journalSize > 0) {
      journal = std::make_unique<Journal>(
          config.journalSize,
          std::vector<std::string>{config.settings.authToken, config.settings.authUser,
                                   config.settings.authPassword});
    }
    adminContext = AdminContext{s.get(), journal.get(), &faults, ""};
    buildAdminRoutes(adminRouter, adminContext);
    plainOptions.intercept = [](const http::Request& r) { return faults.check(r); };
    if (journal) {
      plainOptions.onServed = [](const http::Request& r, const http::Served& served) {
        journal->record(r, served);
      };
    }
  }
  // The place of this copy matters: after the body limit and the hooks, so HTTPS gets them too,
  // but before onListening, which differs for each listener.
  static http::ServerOptions tlsOptions = plainOptions;
  tlsOptions.name = "https";
  // Must equal the number of listeners that report: http and https, plus admin when enabled. Were
  // it higher, the ready file would never appear.
  static ReadyFile ready(config.readyFile, admin ? 3 : 2);
  plainOptions.onListening = [](const auto& ep) { ready.bound("http", ep); };
  tlsOptions.onListening = [](const auto& ep) { ready.bound("https", ep); };

  http::logLine("tarnwick listening on " + config.httpsAddr + " (HTTPS) and " + config.httpAddr +
                " (HTTP)");
  // std::thread copies its arguments, hence the reference wrappers for the shared objects.
  // plainOptions must not change from here on, since the new thread reads it without a lock.
  std::thread(servePlainHTTP, std::ref(engine), config.httpAddr, std::cref(router),
              std::cref(plainOptions))
      .detach();

  CertAndKey pair = selfSignedCert();
  // Written before the HTTPS listener starts, so whoever waits for the ready file finds the
  // certificate already in place.
  if (!config.certOut.empty()) {
    std::string failure = writeFileAtomically(config.certOut, pair.certPEM);
    if (!failure.empty()) {
      http::logLine("cert out: " + failure);
      std::_Exit(1);
    }
  }
  if (admin) {
    // Filled in before the admin thread starts, so that thread sees it without a lock.
    adminContext.certPEM = pair.certPEM;
    static http::ServerOptions adminOptions;
    adminOptions.name = "admin";
    adminOptions.maxBodyBytes = config.maxBodyBytes;
    adminOptions.onListening = [](const auto& ep) { ready.bound("admin", ep); };
    http::logLine("admin listening on " + config.adminAddr + " (HTTP)");
    std::thread(serveAdmin, std::ref(engine), config.adminAddr, std::cref(adminRouter),
                std::cref(adminOptions))
        .detach();
  }

  TlsServer srv{config.httpsAddr, &router, &engine, tlsOptions};
  // Serves on the main thread and comes back only with a failure, which ends the process as for
  // the other listeners.
  std::string failure = writeAndServeTLS(srv, pair);
  http::logLine("HTTPS listen: " + failure);
  std::_Exit(1);
}
