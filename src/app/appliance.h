// The appliance this process imitates, running: its settings, the store, the route tables, the pool
// of threads, every listener, the TLS settings, and the test companion's journal and fault table.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/access_log.h"
#include "app/config.h"
#include "app/tls.h"
#include "companion/admin.h"
#include "companion/faults.h"
#include "companion/journal.h"
#include "companion/notes.h"
#include "http/listener.h"
#include "http/options.h"
#include "http/pool.h"
#include "http/router.h"
#include "mock/state.h"

namespace tarnwick {

class Appliance {
 public:
  // Why the server could not start, or stopped serving: the prefix of the log line that says
  // so ("HTTP listen", "HTTPS listen", "admin listen", "cert out", "ready file"; empty for a
  // key or certificate that could not be made or read, and for a state file that does not
  // load: those are reported without the date prefix, with status 2, before anything
  // listens), the failure's text, and the exit status the process gives it.
  struct Failure {
    std::string what;
    std::string text;
    int exitStatus = 1;
  };

  // The addresses bound, with the ports the kernel chose for port 0. `admin` is unset when the
  // admin listener is off.
  struct Endpoints {
    boost::asio::ip::tcp::endpoint https;
    boost::asio::ip::tcp::endpoint http;
    std::optional<boost::asio::ip::tcp::endpoint> admin;
  };

  // What an owner that embeds the server in its own process asks for beyond the binary's
  // settings: `quiet` drops the start and bound-address lines this object logs (the HTTP
  // layer's own failure lines still go to standard error); `hooks` keeps the journal and the
  // fault table hooked into the appliance listeners without an admin listener; `accessLog`, when
  // set, takes each access log line (without the date prefix) instead of the process log,
  // from the pool's threads, and the log is on whatever the settings say.
  struct Embedding {
    bool quiet = false;
    bool hooks = false;
    std::function<void(const std::string&)> accessLog;
  };

  // Builds the store and the routes; nothing listens yet. `config` is as validateConfig passed it.
  explicit Appliance(Config config);
  Appliance(Config config, Embedding embedding);
  // Stops, as stop() with its default bound.
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // Loads the state file and reads the certificate files (when given), logs the start line,
  // then opens the plain listener, makes the key and certificate (unless read), opens the
  // admin listener (when asked for) and the HTTPS listener, each accepting at once, and
  // writes the ready file. On failure everything it opened is closed again, and the failure
  // is returned; nullopt when every listener serves. The store is kept from one start to the
  // next, except that a state file replaces it at every start. Call from the owner thread
  // only, and not while running.
  std::optional<Failure> start();

  // Stops accepting, lets requests in flight finish for at most `grace`, then closes every
  // connection, joins every thread and removes the ready file. With notes on, every
  // transaction still open then is noted (companion/notes.h). Does nothing when not running. Owner
  // thread only.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running() const { return pool_ != nullptr; }

  // Waits up to `timeout` for a listener to stop accepting for good while running, and
  // returns that failure; nullopt when none did. Thread-safe.
  std::optional<Failure> waitForFailure(std::chrono::milliseconds timeout);

  // While running: where each listener listens, and the certificate HTTPS presents (PEM).
  Endpoints endpoints() const { return endpoints_; }
  const std::string& certPEM() const { return companion_.certPEM; }

  // The store, journal (null when off) and fault table, for an owner that inspects them
  // directly; each is thread-safe as its own header says.
  state& store() { return *state_; }
  Journal* journal() { return journal_.get(); }
  FaultTable& faults() { return faults_; }
  // The notes on requests; null when they are off. Notes are on with the companion's hooks
  // (an admin listener, or Embedding::hooks) and with --fail-on-notes, which needs no admin
  // listener and keeps counting with the journal off.
  NoteBook* notes() { return notes_.get(); }

 private:
  std::optional<Failure> fail(Failure failure);
  http::Listener::OnFailure reportAs(std::string what);
  std::string writeReadyFile();
  void logBoundAddresses();
  void log(const std::string& line) const;

  // Set at construction, read only afterwards (by every pool thread).
  const Config config_;
  const Embedding embedding_;
  std::unique_ptr<state> state_;
  FaultTable faults_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<NoteBook> notes_;       // after journal_, which it points at
  std::unique_ptr<AccessLog> accessLog_;  // null unless --access-log
  Companion companion_;                   // certPEM set by start() before the admin listener opens
  http::Router router_;
  http::Router adminRouter_;
  http::ServerOptions plainOptions_;
  http::ServerOptions adminOptions_;
  http::ServerOptions httpsOptions_;  // tlsSettings set by start() from tls_

  // Made by start() and dropped by stop(), in this order of declaration: the TLS settings and
  // the pool outlive the listeners, and the TLS settings outlive the pool's connections.
  std::unique_ptr<TlsContexts> tls_;
  std::unique_ptr<http::ThreadPool> pool_;
  std::unique_ptr<http::Listener> plain_;
  std::unique_ptr<http::Listener> admin_;
  std::unique_ptr<http::Listener> tlsListener_;
  Endpoints endpoints_;

  std::mutex failureMu_;
  std::condition_variable failureCv_;
  std::optional<Failure> failure_;  // guarded by failureMu_
};

}  // namespace tarnwick
