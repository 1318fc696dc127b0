// tarnwick inside a test process: the mock appliance's HTTPS and plain HTTP listeners on
// loopback ports the kernel picks, with the store, the request journal and the fault rules
// read and changed through this object instead of an admin listener.
//
//   tarnwick::Options options;
//   options.user = "admin";
//   options.password = "secret";
//   tarnwick::Server server(options);
//   if (auto error = server.start()) FAIL() << error->message();
//   // point the client under test at server.httpsURL() as given, trusting server.certPEM()
//   EXPECT_EQ(server.stateAt("/certs/web.crt/name"), "\"web.crt\"");
//
// Threads: every call is safe from any thread at any time, the destructor excepted (no call
// may overlap it). start() and stop() are serialised with each other and with the calls that
// report addresses. The server answers requests on a pool of its own threads, one per CPU;
// none of this object's calls waits on the network, except stop() within its grace, and none
// looks a host name up.
//
// JSON: the calls that answer JSON give the compact text the admin listener's route of the
// same purpose answers, with its line feed at the end.
//
// This header needs only the C++ standard library. Link the CMake target tarnwick::tarnwick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tarnwick/defaults.h"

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

  // "host:port" with a numeric port; port 0 picks a free port, which httpsURL() and friends
  // then name. The host is an IPv4 address ("127.0.0.1"), an IPv6 address in brackets
  // ("[::1]:0"), "localhost" (listens on 127.0.0.1) or nothing (":0", every interface). No
  // name is looked up: start() refuses any other host as a bad option.
  std::string httpsAddress = std::string(defaults::kLibraryAddr);
  std::string httpAddress = std::string(defaults::kLibraryAddr);
  // The admin listener (plain HTTP, token-guarded), for a client in another process; empty:
  // none. Everything it offers is also offered by the calls below.
  std::string adminAddress;

  // The largest request body accepted (larger ones get 413).
  std::size_t maxBodyBytes = defaults::kMaxBodyBytes;
  // The most the store may hold in all; a request that would pass it is refused.
  std::size_t maxStateBytes = defaults::kMaxStateBytes;
  // How many requests the journal keeps, oldest dropped first; 0: no journal.
  std::size_t journalSize = defaults::kJournalSize;

  // The certificate chain (PEM, leaf first, sent as given) and the private key of its leaf
  // (PEM, not encrypted) that HTTPS presents instead of a fresh self-signed pair, as the
  // binary's --tls-cert and --tls-key: either as text (tlsCertPEM, tlsKeyPEM) or as files
  // (tlsCertFile, tlsKeyFile), which every start() reads again. Both halves of one form, or
  // none. Dates and host names are not checked: a test may present an expired certificate or
  // one for another host. start() refuses a half pair or both forms as a bad option, and a
  // file it cannot read, a block that does not parse, no certificate, no key or a key that is
  // not the leaf's as "certificate".
  std::string tlsCertPEM;
  std::string tlsKeyPEM;
  std::string tlsCertFile;
  std::string tlsKeyFile;

  // A snapshot to start from, as JSON text: what snapshot() answers (the admin listener's
  // GET /admin/state?uploads=bytes, the binary's --state-file). Loaded into the store by the
  // first start() that succeeds, before anything listens; later starts keep the store as it
  // is then, and reset() empties it. start() refuses a snapshot that does not load (not a
  // snapshot, or more than maxStateBytes) as "state", with the store left as it was.
  std::string snapshot;

  // When set, the access log is on, as the binary's --access-log: one line per request the
  // HTTPS and HTTP listeners finished, answered, dropped or refused by the HTTP layer, such as
  //   access time=2027-01-02T03:04:05.678Z listener=https proto=HTTP/2 method=GET
  //   target=/mgmt/tm/sys status=200 in=0 out=57 ms=0.412
  // (one line, without a line feed; never a header value or a body; in the target, query
  // values that are the token, user name or password "(redacted)", as in requests()). It is called
  // once per request as the request ends, from the server's threads, one call at a time; it must
  // not block for long, nor call stop(), start() or the destructor; an exception it throws is
  // dropped. Empty: no access log.
  std::function<void(std::string_view line)> accessLog;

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
//   start():    where is "options" (a bad option: a listen address of the wrong form or
//               with a host that is not numeric or localhost, half a certificate pair, or
//               both forms of it), "state" (the snapshot does not load), "certificate" (the
//               given pair does not load, or no key or certificate could be made),
//               "HTTP listen", "HTTPS listen" or "admin listen" (the listener that could not
//               open).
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

  // Checks the options, loads the snapshot (at the first start that succeeds), reads the given
  // certificate and key, opens the plain HTTP listener, makes a fresh self-signed key and
  // certificate unless one was given, opens the admin listener when asked for and the HTTPS
  // listener. Returns nullopt once every listener accepts. On failure it returns why, and
  // leaves the server as before the call: every listener it opened closed, every thread it
  // started joined, the store as it was (the snapshot taken out again), certPEM() the one it
  // was, ports 0 and URLs empty. Bad options are refused before anything listens. Never ends
  // the process, never looks a host name up. Does nothing and returns nullopt while running.
  std::optional<Error> start();

  // Stops accepting, lets the requests in flight finish for at most `grace`, then closes every
  // connection and joins every thread. Does nothing when not running.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running() const;

  // While running, the base URL of the HTTPS listener with its port, for a client that trusts
  // certPEM() and checks the host name to use as given: "https://localhost:40123" whenever
  // localhost reaches the listener (an address of 127.0.0.1, [::1], localhost or every
  // interface), the name the generated certificate holds; for any other address the address,
  // as httpsAddressURL(). The client's "localhost" must be the loopback address the server
  // listens on (curl's always is; for [::1], a resolver's must include ::1). Empty while
  // stopped.
  std::string httpsURL() const;
  // While running, the base URLs of the listeners with the addresses and ports bound, such as
  // "https://127.0.0.1:40123" and "http://127.0.0.1:40124" ("https://[::1]:40123" for an IPv6
  // address); adminURL() is empty when the admin listener is off. The generated certificate
  // names no address, so a client that checks the host name uses httpsURL() instead. Empty
  // while stopped.
  std::string httpsAddressURL() const;
  std::string httpURL() const;
  std::string adminURL() const;
  // While running, the ports bound; 0 while stopped.
  int httpsPort() const;
  int httpPort() const;

  // What the HTTPS listener presents, as PEM, for the client's trust store: the chain given in
  // the options, or else a fresh self-signed certificate made at every start() that succeeds.
  // Empty before the first; a failed start() leaves it as it was. The key never leaves the
  // server. The generated certificate names the hosts "tarnwick" and "localhost" and no IP
  // address, which is why httpsURL() names localhost (curl: CURLOPT_CAINFO_BLOB with this
  // text, and httpsURL() as the URL).
  std::string certPEM() const;

  // The session token the authenticated routes want (as given in Options, or the one made).
  std::string token() const;

  // The whole store as JSON, the admin listener's GET /admin/state: {"certs", "keys",
  // "profiles" (objects by name), "transactions" (ids), "txnCounter", "uploads" (name, size,
  // sha256 and a summary of PEM contents), "storedBytes"}. A consistent copy.
  std::string state() const;

  // The store as a snapshot to start from, the admin listener's GET /admin/state?uploads=bytes:
  // state() with each upload's bytes as "base64". Options::snapshot takes it as it is.
  std::string snapshot() const;

  // One value of state(), found by a JSON pointer ("/profiles/~1Common~1web/cert", where "~1"
  // stands for "/" and "~0" for "~" inside a name; "" is the whole store), as compact JSON text
  // without a line feed: a string comes back in quotes. nullopt when nothing is there.
  std::optional<std::string> stateAt(std::string_view pointer) const;

  // The bytes uploaded under `name` so far; nullopt when there is no such upload.
  std::optional<std::string> upload(std::string_view name) const;

  // The journal, as the admin listener's GET /admin/requests answers it:
  // {"enabled": bool, "requests": [...]}, oldest first, each entry with "id" (1, 2, ... in order
  // of recording, never reused, not even after reset()), "time", "listener", "protocol",
  // "method", "target", "status", "requestBytes", "replyBytes", "durationMicros", "headers",
  // "body", and "faultRule" when a fault rule took the request. Query values that are the
  // token, user name or password (however percent-encoded), login bodies and the values of
  // secret-bearing headers appear as "(redacted)"; paths and other text as the client sent
  // them. An entry whose request relied
  // on what only a lenient mock accepts has "notes": [{"rule", "text"}] (see notes()).
  std::string requests() const;
  // Only the entries with an id above `after`, as GET /admin/requests?after=ID answers: the
  // same members and "firstId", the lowest id still kept (the next id when none is). A reader
  // that asks with the last id it saw gets each entry once, and drops what it holds below
  // firstId (what reset() or the journal's bounds removed).
  std::string requests(std::uint64_t after) const;

  // The notes on requests since the start or the last reset(), as the admin listener's
  // GET /admin/notes answers them: {"made": N, "notes": [...]}, one object per rule that was
  // earned, with "rule" (a stable name such as "delete-absent-object"), "text" (what an
  // appliance might do instead), "count", "firstId" and "lastId" (journal ids; null when the
  // journal kept none), "sampleTarget" and "sampleMethod" (the first request that earned it).
  // A transaction still open at stop() or reset() earns "transaction-left-open".
  std::string notes() const;

  // As after a restart, and as the admin listener's POST /admin/reset does: empties the store,
  // the journal, the fault rules and the notes' summary, and sets the transaction counter
  // back to 0.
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
