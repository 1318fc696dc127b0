// tarnwick inside a test process: the mock appliance's HTTPS and plain HTTP listeners on
// loopback ports the kernel picks, with the store, the request journal and the fault rules
// read and changed through this object instead of an admin listener.
//
//   tarnwick::Options options;
//   options.user = "admin";
//   options.password = "secret";
//   tarnwick::Server server(options);
//   if (auto error = server.start()) FAIL() << error->message();
//   // point the client under test at server.httpsURL(), trusting server.certPEM()
//   EXPECT_EQ(server.stateAt("/certs/web.crt/name"), "\"web.crt\"");
//
// Threads: every call is safe from any thread at any time, the destructor excepted (no call
// may overlap it). start() and stop() are serialised with each other and with the calls that
// report addresses. The server answers requests on a pool of its own threads, one per CPU;
// none of this object's calls waits on the network, except stop() within its grace.
//
// JSON: the calls that answer JSON give the compact text the admin listener's route of the
// same purpose answers, with its line feed at the end.
//
// This header needs only the C++ standard library. Link the CMake target tarnwick::tarnwick.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnwick {

// The settings of one server. Each has the default the binary gives it, except the listen
// addresses, which here pick free loopback ports, and `quiet`.
struct Options {
  // The session token every authenticated route wants; empty: a fresh random one is made
  // when the Server is constructed (read it back with Server::token()).
  std::string token;
  // The user name and password login accepts; while either is empty, every login is refused.
  std::string user;
  std::string password;

  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks a free port, which
  // httpsURL() and friends then name.
  std::string httpsAddress = "127.0.0.1:0";
  std::string httpAddress = "127.0.0.1:0";
  // The admin listener (plain HTTP, token-guarded), for a client in another process; empty:
  // none. Everything it offers is also offered by the calls below.
  std::string adminAddress;

  // The largest request body accepted (larger ones get 413).
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  // The most the store may hold in all; a request that would pass it is refused.
  std::size_t maxStateBytes = std::size_t{1} << 30;
  // How many requests the journal keeps, oldest dropped first; 0: no journal.
  std::size_t journalSize = 1000;

  // When true, the server writes none of its start-up lines to standard error. Failures of
  // single connections (a failed TLS handshake, an internal error) are still written there by
  // the HTTP layer, one line each, since they point at a fault in the client or in tarnwick.
  bool quiet = true;

  // The heap is the host process's, so by default the server leaves its allocator alone. When
  // true, start() sets the allocator policy the binary runs with, for the whole process and
  // for the rest of its life: blocks of 1 MiB or more get mappings of their own, the free top
  // of an arena goes back to the system past 2 MiB, the server checks once a second whether
  // much freed memory is still resident and hands it back (malloc_trim), and the companion's
  // reset does too. Ask for it when the host wants the server's memory back after bursts of
  // large requests, as the binary gives it; it also changes how every other part of the host
  // allocates.
  bool tuneProcessMemory = false;
};

// Why a call failed: `where` says what failed and `text` says why.
//   start():    where is "options" (a listen address of the wrong form), "HTTP listen",
//               "HTTPS listen", "admin listen" (the listener that could not open) or
//               "certificate" (no key or certificate could be made).
//   addFault(): where is "bad body" (not a JSON object) or "bad fault" (a malformed rule),
//               with the text the admin listener's fault route answers after that prefix.
struct Error {
  std::string where;
  std::string text;
  // "where: text".
  std::string message() const { return where + ": " + text; }
  // The message, so that a failed ASSERT_EQ(server.start(), std::nullopt) shows it.
  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message(); }
};

// One mock appliance. Constructing it builds an empty store and opens nothing; start() opens
// the listeners. The store, the journal and the fault rules live as long as this object: they
// are kept from one start() to the next and may be read and changed while stopped.
class Server {
 public:
  // Throws std::runtime_error only when `options.token` is empty and the system's random
  // source fails. A listen address of the wrong form is reported by start().
  explicit Server(Options options = {});
  // Stops as stop() does, with its default grace.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the plain HTTP listener, makes a fresh self-signed key and certificate, opens the admin
  // listener when asked for and the HTTPS listener. Returns nullopt once every listener accepts. On
  // failure it returns why, and leaves the server as before the call: every listener it opened
  // closed, every thread it started joined, the store untouched. Never ends the process. Does
  // nothing and returns nullopt while running.
  std::optional<Error> start();

  // Stops accepting, lets the requests in flight finish for at most `grace`, then closes every
  // connection and joins every thread. Does nothing when not running.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running() const;

  // While running, the base URLs of the listeners with the ports bound, such as
  // "https://127.0.0.1:40123" and "http://127.0.0.1:40124" ("https://[::1]:40123" for an IPv6
  // address); adminURL() is empty when the admin listener is off. Empty while stopped.
  std::string httpsURL() const;
  std::string httpURL() const;
  std::string adminURL() const;
  // While running, the ports bound; 0 while stopped.
  int httpsPort() const;
  int httpPort() const;

  // The certificate the HTTPS listener presents, as PEM, for the client's trust store. A new
  // one is made at every start(); empty before the first. The key never leaves the server.
  // It names the hosts "tarnwick" and "localhost" and no IP address: a client that checks the
  // host name connects to "https://localhost:" + std::to_string(httpsPort()) with localhost
  // mapped to the listen address (curl: CURLOPT_RESOLVE "localhost:PORT:127.0.0.1").
  std::string certPEM() const;

  // The session token the authenticated routes want (as given in Options, or the one made).
  std::string token() const;

  // The whole store as JSON, the admin listener's GET /admin/state: {"certs", "keys",
  // "profiles" (objects by name), "transactions" (ids), "txnCounter", "uploads" (name, size,
  // sha256 and a summary of PEM contents), "storedBytes"}. A consistent copy.
  std::string state() const;

  // One value of state(), found by a JSON pointer ("/profiles/~1Common~1web/cert", where "~1"
  // stands for "/" and "~0" for "~" inside a name; "" is the whole store), as compact JSON text
  // without a line feed: a string comes back in quotes. nullopt when nothing is there.
  std::optional<std::string> stateAt(std::string_view pointer) const;

  // The bytes uploaded under `name` so far; nullopt when there is no such upload.
  std::optional<std::string> upload(std::string_view name) const;

  // The journal, as the admin listener's GET /admin/requests answers it:
  // {"enabled": bool, "requests": [...]}, oldest first, each entry with "time", "listener",
  // "protocol", "method", "target", "status", "requestBytes", "replyBytes", "durationMicros",
  // "headers", "body". Query values that are the token, user name or password (however
  // percent-encoded), login bodies and the values of secret-bearing headers appear as
  // "(redacted)"; paths and other text as the client sent them.
  std::string requests() const;

  // As after a restart, and as the admin listener's POST /admin/reset does: empties the store,
  // the journal and the fault rules, and sets the transaction counter back to 0.
  void reset();

  // Adds a fault rule from its JSON text, the admin listener's POST /admin/faults body:
  //   {"method": "POST", "path": "/mgmt/tm/sys/crypto/cert", "action": "reply",
  //    "status": 503, "text": "busy", "times": 1}
  // "method" (exact) and "path" (a prefix of the decoded path) choose requests of the HTTPS
  // and HTTP listeners, either absent matching any; "action" is "reply" (with "status"
  // 100-599 and optional "text"), "delay" (with "delayMs" up to 600000), "close" or "reset";
  // "times" (absent: until cleared) is how many requests the rule takes. On success returns
  // nullopt and, when `stored` is given, sets it to the rule as stored (with its "id") as
  // JSON text; on failure returns why and adds nothing.
  std::optional<Error> addFault(std::string_view ruleJSON, std::string* stored = nullptr);

  // The rules as the admin listener's GET /admin/faults answers them: {"faults": [...]}, in
  // order of addition, each with its id and how many requests it has taken ("hits").
  std::string faults() const;

  // Removes every fault rule; returns how many there were.
  std::size_t clearFaults();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
