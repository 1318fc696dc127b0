#include "app/appliance.h"

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "companion/admin_server.h"
#include "companion/snapshot.h"
#include "http/address.h"
#include "http/listen.h"
#include "http/log.h"
#include "json/writer.h"
#include "mock/routes.h"

namespace tarnwick {

namespace {

// Writes `text` to `path` whole: a temporary file renamed into place, so a reader never sees
// half of it. Returns the failure text, or "" on success.
std::string writeFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return "cannot write " + tmp;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return "cannot rename " + tmp + " to " + path;
  return "";
}

bool asksForAnyPort(const std::string& addr) {
  boost::asio::ip::tcp::endpoint ep;
  std::string ignored;
  return http::parseListenAddress(addr, &ep, &ignored) && ep.port() == 0;
}

// A snapshot is one JSON object: a file whose first byte past white space is anything else is
// refused from its first bytes, however large it is.
std::string snapshotHeadError(std::string_view head) {
  std::size_t at = head.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || head[at] == '{') return "";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(head[at]));
  return std::string("not a snapshot: it begins with the byte ") + hex + ", not {";
}

// Loads --state-file into `s`: false with one line in *error (the file is not a regular file
// or a FIFO, cannot be read, holds more than snapshotFileLimit(s.maxStateBytes) bytes, or
// holds what loadSnapshot refuses). A file past that size is refused without being read.
bool loadStateFile(state& s, const std::string& path, std::string* error) {
  const std::size_t limit = snapshotFileLimit(s.maxStateBytes);
  std::string text;
  if (!readStartFile(path, limit,
                     std::to_string(limit) +
                         " bytes, the most a snapshot within the state bound of " +
                         std::to_string(s.maxStateBytes) + " bytes takes (--max-state-bytes)",
                     &text, error, snapshotHeadError)) {
    return false;
  }
  SnapshotError refused;
  if (!loadSnapshot(s, text, &refused)) {
    *error = refused.text;
    return false;
  }
  return true;
}

}  // namespace

Appliance::Appliance(Config config) : Appliance(std::move(config), Embedding{}) {}

namespace {

// Notes are on wherever someone can read them: through the companion, or at stop for CI.
Config withNotes(Config config, bool hooks) {
  config.settings.notes = !config.adminAddr.empty() || hooks || config.failOnNotes;
  return config;
}

}  // namespace

Appliance::Appliance(Config config, Embedding embedding)
    : config_(withNotes(std::move(config), embedding.hooks)),
      embedding_(embedding),
      state_(newState(config_.settings)) {
  buildRoutes(router_, *state_);
  plainOptions_.name = "http";
  plainOptions_.maxBodyBytes = config_.maxBodyBytes;
  // What the journal and the access log keep out of what they show.
  const Secrets secrets{config_.settings.authToken, config_.settings.authUser,
                        config_.settings.authPassword};

  // The test companion: with its settings unset (and no embedding owner asking for the
  // hooks), none of this exists and nothing is hooked. --fail-on-notes alone brings the notes
  // and the hook that counts them, without a journal: nobody could read one.
  if (!config_.adminAddr.empty() || embedding_.hooks) {
    if (config_.journalSize > 0) {
      journal_ = std::make_unique<Journal>(config_.journalSize, secrets);
    }
  }
  if (config_.settings.notes) notes_ = std::make_unique<NoteBook>(*state_, journal_.get(), secrets);
  if (!config_.adminAddr.empty() || embedding_.hooks) {
    // The dashboard's overview shows what only this object knows, once its listeners are bound.
    companion_ = Companion{
        state_.get(), journal_.get(), &faults_, notes_.get(), "", std::make_shared<ServerFacts>()};
    buildAdminRoutes(adminRouter_, companion_);
    plainOptions_.intercept = [this](const http::Request& r) { return faults_.check(r); };
    adminOptions_.name = "admin";
    adminOptions_.maxBodyBytes = config_.maxBodyBytes;
  }
  // The access log is for a person watching any run, with or without the admin listener.
  if (config_.accessLog) {
    accessLog_ = std::make_unique<AccessLog>(secrets);
  }
  if (journal_ || accessLog_ || notes_) {
    plainOptions_.onServed = [this](const http::Request& r, const http::Served& served) {
      std::uint64_t entry = journal_ ? journal_->record(r, served) : 0;
      // Most requests earn no note: for them this is one test of an empty list.
      if (notes_ && !served.annotations.empty()) notes_->heard(r, served.annotations, entry);
      if (!accessLog_) return;
      if (embedding_.accessLog) {
        embedding_.accessLog(accessLog_->line(r, served));
      } else {
        accessLog_->write(r, served);
      }
    };
  }
  httpsOptions_ = plainOptions_;
  httpsOptions_.name = "https";
}

Appliance::~Appliance() { stop(); }

void Appliance::log(const std::string& line) const {
  if (!embedding_.quiet) http::logLine(line);
}

std::optional<Appliance::Failure> Appliance::fail(Failure failure) {
  stop(std::chrono::milliseconds(0));
  return failure;
}

http::Listener::OnFailure Appliance::reportAs(std::string what) {
  return [this, what = std::move(what)](const std::string& text) {
    {
      std::lock_guard lock(failureMu_);
      if (!failure_) failure_ = Failure{what, text, 1};
    }
    failureCv_.notify_all();
  };
}

std::optional<Appliance::Failure> Appliance::start() {
  if (running()) return std::nullopt;
  {
    std::lock_guard lock(failureMu_);
    failure_.reset();
  }
  // A ready file left by an earlier run must not pass for this one, not even for a moment.
  if (!config_.readyFile.empty()) std::remove(config_.readyFile.c_str());

  // Files the settings name are read before anything listens: a bad one ends the start in
  // one line, and no client ever sees a server that is not what the test asked for.
  std::string error;
  if (!config_.stateFile.empty() && !loadStateFile(*state_, config_.stateFile, &error)) {
    return fail({"", "tarnwick: state file " + config_.stateFile + ": " + error, 2});
  }
  std::optional<CertAndKey> filePair;
  if (!config_.tlsCert.empty()) {
    filePair = loadCertFiles(config_.tlsCert, config_.tlsKey, &error);
    if (!filePair) return fail({"", "tarnwick: TLS certificate: " + error, 2});
  } else if (!config_.tlsCertPEM.empty() || !config_.tlsKeyPEM.empty()) {
    filePair =
        loadCertPEM(config_.tlsCertPEM, config_.tlsKeyPEM, "tlsCertPEM", "tlsKeyPEM", &error);
    if (!filePair) return fail({"", "tarnwick: TLS certificate: " + error, 2});
  }

  log("tarnwick listening on " + config_.httpsAddr + " (HTTPS) and " + config_.httpAddr +
      " (HTTP)");
  if (config_.settings.authUser.empty() || config_.settings.authPassword.empty()) {
    log("login is off: every login is refused while TARNWICK_USER or TARNWICK_PASSWORD is unset");
  }

  // The key and certificate are made, and the TLS settings loaded, on a thread of their own
  // while this one starts the pool and the plain listener: OpenSSL's first use (its
  // configuration, providers and random generator), the key and the signature are most of a
  // start. Its failures are reported below in the order they always were; leaving early
  // waits for it (the future's destructor).
  tls_ = std::make_unique<TlsContexts>();
  struct TlsPrep {
    std::optional<CertAndKey> pair;
    std::string pairError, loadError;
    bool loaded = false;
  };
  std::future<TlsPrep> tlsPrep =
      std::async(std::launch::async, [tls = tls_.get(), filePair = std::move(filePair)]() mutable {
        TlsPrep out;
        out.pair = filePair ? std::move(filePair) : selfSignedCert(&out.pairError);
        if (out.pair) out.loaded = tls->load(*out.pair, &out.loadError);
        return out;
      });
  pool_ = std::make_unique<http::ThreadPool>();
  pool_->start();

  // The plain listener serves while the key is made: it needs none.
  plain_ = http::listenPlain(*pool_, config_.httpAddr, router_, plainOptions_,
                             reportAs("HTTP listen"), &error);
  if (!plain_) {
    tlsPrep.wait();  // it uses tls_, which fail() ends
    return fail({"HTTP listen", error, 1});
  }
  // The HTTPS port is bound now and accepts once the key is made: a client that connects
  // meanwhile waits with its hello sent rather than being refused and trying again.
  httpsOptions_.tlsSettings = [tls = tls_.get()](std::size_t thread) {
    return tls->forThread(thread);
  };
  tlsListener_ = http::listenTls(*pool_, config_.httpsAddr, router_, httpsOptions_,
                                 reportAs("HTTPS listen"), &error);
  if (!tlsListener_) {
    tlsPrep.wait();
    return fail({"HTTPS listen", error, 1});
  }

  TlsPrep prep = tlsPrep.get();
  std::optional<CertAndKey>& pair = prep.pair;
  if (!pair) return fail({"", prep.pairError, 2});
  if (!config_.certOut.empty()) {
    std::string failure = writeFileAtomically(config_.certOut, pair->certPEM);
    if (!failure.empty()) return fail({"cert out", failure, 1});
  }
  companion_.certPEM = pair->certPEM;

  if (!config_.adminAddr.empty()) {
    log("admin listening on " + config_.adminAddr + " (HTTP)");
    admin_ = http::listenPlain(*pool_, config_.adminAddr, adminRouter_, adminOptions_,
                               reportAs("admin listen"), &error);
    if (!admin_) return fail({"admin listen", error, 1});
  }

  if (!prep.loaded) return fail({"HTTPS listen", prep.loadError, 1});
  // Accepting starts once the pair is loaded; the per-thread settings are made after that.
  tlsListener_->start();
  tls_->makePerThread(pool_->size());

  endpoints_.http = plain_->localEndpoint();
  endpoints_.https = tlsListener_->localEndpoint();
  if (admin_) endpoints_.admin = admin_->localEndpoint();
  if (companion_.facts) {
    json::Object listening{{"https", json::Value(http::formatEndpoint(endpoints_.https))},
                           {"http", json::Value(http::formatEndpoint(endpoints_.http))}};
    if (endpoints_.admin) listening["admin"] = json::Value(http::formatEndpoint(*endpoints_.admin));
    companion_.facts->started(std::move(listening));
  }
  logBoundAddresses();
  std::string failure = writeReadyFile();
  if (!failure.empty()) return fail({"ready file", failure, 1});
  return std::nullopt;
}

// With port 0 the start line says ":0", which tells a reader nothing: name what was bound.
void Appliance::logBoundAddresses() {
  bool anyPort = asksForAnyPort(config_.httpsAddr) || asksForAnyPort(config_.httpAddr) ||
                 (admin_ && asksForAnyPort(config_.adminAddr));
  if (!anyPort) return;
  std::string line = "tarnwick bound " + http::formatEndpoint(endpoints_.https) + " (HTTPS)" +
                     (admin_ ? ", " : " and ") + http::formatEndpoint(endpoints_.http) + " (HTTP)";
  if (admin_) line += " and " + http::formatEndpoint(*endpoints_.admin) + " (admin)";
  log(line);
}

std::string Appliance::writeReadyFile() {
  if (config_.readyFile.empty()) return "";
  json::Object addresses;
  addresses["http"] = json::Value(http::formatEndpoint(endpoints_.http));
  addresses["https"] = json::Value(http::formatEndpoint(endpoints_.https));
  if (endpoints_.admin) addresses["admin"] = json::Value(http::formatEndpoint(*endpoints_.admin));
  return writeFileAtomically(config_.readyFile, json::toJSON(json::Value(addresses)) + "\n");
}

void Appliance::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  // No new connections, and those open close once the request at hand is answered.
  pool_->beginStop();
  for (auto* listener : {&plain_, &admin_, &tlsListener_}) {
    if (*listener) (*listener)->stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (pool_->requestsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pool_->stop();
  // The listeners' sockets belong to the pool's contexts, and the pool's queued work to the
  // connections: listeners first, then the pool (which closes every connection), then the TLS
  // settings those connections used.
  plain_.reset();
  admin_.reset();
  tlsListener_.reset();
  pool_.reset();
  tls_.reset();
  httpsOptions_.tlsSettings = nullptr;
  // No request runs now: what is open stays open.
  if (notes_) notes_->noteOpenTransactions();
  endpoints_ = Endpoints{};
  if (!config_.readyFile.empty()) std::remove(config_.readyFile.c_str());
}

std::optional<Appliance::Failure> Appliance::waitForFailure(std::chrono::milliseconds timeout) {
  std::unique_lock lock(failureMu_);
  failureCv_.wait_for(lock, timeout, [this] { return failure_.has_value(); });
  return failure_;
}

}  // namespace tarnwick
