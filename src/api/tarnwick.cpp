// The public API over the Appliance object (app/appliance.h): options fill the binary's Config
// and go through its validation, so an address or a certificate pair is checked as the binary
// checks it, and every read goes to the same builders the admin listener's routes use.
#include "tarnwick/tarnwick.h"

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/appliance.h"
#include "app/config.h"
#include "companion/admin.h"
#include "companion/snapshot.h"
#include "http/heap.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

// The option that stands for a flag the binary's messages name.
std::string inOptionTerms(std::string text) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"--tls-cert", "tlsCertFile"},
      {"--tls-key", "tlsKeyFile"},
  };
  for (const auto& [flag, option] : names) {
    for (std::size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at)) {
      text.replace(at, flag.size(), option);
      at += option.size();
    }
  }
  return text;
}

// The settings the binary would run with for these options, filled from them directly (the
// environment of this process plays no part: the options are all there is) and checked by
// the binary's own validation under the library's rules. *error is set, and the settings are
// kept as given, when an option is refused: start() answers the error, and the store and
// everything else still work meanwhile.
Config toConfig(Options& o, std::string* error) {
  Config config;
  config.httpsAddr = o.httpsAddress;
  config.httpAddr = o.httpAddress;
  config.adminAddr = o.adminAddress;
  config.maxBodyBytes = o.maxBodyBytes;
  config.journalSize = o.journalSize;
  config.settings.maxStateBytes = o.maxStateBytes;
  config.settings.authToken = o.token.empty() ? makeToken(systemRandom) : o.token;
  config.settings.authUser = o.user;
  config.settings.authPassword = o.password;
  config.accessLog = static_cast<bool>(o.accessLog);
  config.tlsCert = o.tlsCertFile;
  config.tlsKey = o.tlsKeyFile;
  config.tlsCertPEM = std::move(o.tlsCertPEM);
  config.tlsKeyPEM = std::move(o.tlsKeyPEM);
  Config checked = config;
  *error = validateConfig(&checked, kLibraryRules);
  return error->empty() ? checked : config;
}

std::string showHost(const boost::asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  return ep.address().is_v6() ? "[" + host + "]" : host;
}

std::string url(const char* scheme, const boost::asio::ip::tcp::endpoint& ep) {
  return std::string(scheme) + "://" + showHost(ep) + ":" + std::to_string(ep.port());
}

// Whether a client's "localhost" reaches a listener bound to `a`.
bool localhostReaches(const boost::asio::ip::address& a) {
  return a.is_unspecified() || a == boost::asio::ip::address_v4::loopback() ||
         a == boost::asio::ip::address_v6::loopback();
}

// What start() answers for a failure of the Appliance object.
Error asError(const Appliance::Failure& failure) {
  if (!failure.what.empty()) return Error{failure.what, failure.text};
  // A key or certificate that could not be made or read, which the binary writes as a line of
  // its own: here the program name and the repeated label say nothing.
  std::string_view text = failure.text;
  for (std::string_view prefix : {"tarnwick: ", "TLS certificate: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return Error{"certificate", inOptionTerms(std::string(text))};
}

// "~1" stands for "/" and "~0" for "~"; false for a "~" followed by anything else.
bool unescapePointerToken(std::string_view raw, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out->push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return false;
    out->push_back(raw[++i] == '0' ? '~' : '/');
  }
  return true;
}

// The value `pointer` names inside `root`; null when there is none.
const json::Value* follow(const json::Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  const json::Value* at = &root;
  std::string token;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    std::size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (!unescapePointerToken(raw, &token)) return nullptr;
    if (const json::Object* o = at->asObject()) {
      auto it = o->find(token);
      if (it == o->end()) return nullptr;
      at = &it->second;
    } else if (const json::Array* a = at->asArray()) {
      // Digits only, no leading zero, as pointers write array indexes.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0') ||
          token.find_first_not_of("0123456789") != std::string::npos) {
        return nullptr;
      }
      std::size_t index = std::stoul(token);
      if (index >= a->size()) return nullptr;
      at = &(*a)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

// The caller's access log sink, called one line at a time from whichever pool thread ended a
// request, so that the caller's function need not be thread-safe.
struct AccessSink {
  std::mutex mu;
  std::function<void(std::string_view)> write;
};

Appliance::Embedding embeddingFor(Options& o) {
  Appliance::Embedding e;
  e.quiet = o.quiet;
  e.hooks = true;
  if (o.accessLog) {
    auto sink = std::make_shared<AccessSink>();
    sink->write = std::move(o.accessLog);
    e.accessLog = [sink](const std::string& line) {
      std::lock_guard lock(sink->mu);
      // On a pool thread an exception would end the process; the line is all it would cost.
      try {
        sink->write(line);
      } catch (...) {
      }
    };
  }
  return e;
}

struct Server::Impl {
  // The journal and the fault table are on without an admin listener: here they are read
  // and changed through the API.
  Impl(Config config, std::string configError, Options& options)
      : configError(std::move(configError)),
        token(config.settings.authToken),
        snapshot(std::move(options.snapshot)),
        server(std::move(config), embeddingFor(options)) {}

  const std::string configError;  // empty: the options are sound
  const std::string token;
  const std::string snapshot;      // Options::snapshot
  bool tuneProcessMemory = false;  // Options::tuneProcessMemory
  // Serialises start and stop, which the Appliance object leaves to one owner thread, with the
  // reads of what they set (the endpoints and the certificate).
  mutable std::mutex mu;
  // Guarded by mu. The certificate of the last start that succeeded: the Appliance object's own
  // is already the new one when a later listener fails to open.
  std::string certPEM;
  bool snapshotLoaded = false;
  Appliance server;
};

Server::Server(Options options) {
  std::string error;
  Config config = toConfig(options, &error);
  impl_ = std::make_unique<Impl>(std::move(config), std::move(error), options);
  impl_->tuneProcessMemory = options.tuneProcessMemory;
}

Server::~Server() = default;

std::optional<Error> Server::start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->configError.empty()) return Error{"options", impl_->configError};
  if (impl_->server.running()) return std::nullopt;
  // Before the pool starts, which trims the heap only once the policy is set.
  if (impl_->tuneProcessMemory) http::tuneProcessMemory();
  tarnwick::state& store = impl_->server.store();
  // What the store held before the snapshot went in, put back when a listener then fails.
  std::optional<std::string> before;
  if (!impl_->snapshot.empty() && !impl_->snapshotLoaded) {
    before = json::toJSON(json::Value(stateSnapshot(store, /*uploadBytes=*/true)));
    SnapshotError refused;
    if (!loadSnapshot(store, impl_->snapshot, &refused)) return Error{"state", refused.text};
  }
  std::optional<Appliance::Failure> failure = impl_->server.start();
  if (failure) {
    SnapshotError ignored;  // the store's own contents, within its own bound: they load
    if (before) loadSnapshot(store, *before, &ignored);
    return asError(*failure);
  }
  impl_->snapshotLoaded = true;
  impl_->certPEM = impl_->server.certPEM();
  return std::nullopt;
}

void Server::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->mu);
  impl_->server.stop(grace);
}

bool Server::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server.running();
}

std::string Server::httpsURL() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server.running()) return "";
  const boost::asio::ip::tcp::endpoint ep = impl_->server.endpoints().https;
  if (!localhostReaches(ep.address())) return url("https", ep);
  return "https://localhost:" + std::to_string(ep.port());
}

std::string Server::httpsAddressURL() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server.running()) return "";
  return url("https", impl_->server.endpoints().https);
}

std::string Server::httpURL() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server.running()) return "";
  return url("http", impl_->server.endpoints().http);
}

std::string Server::adminURL() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server.running()) return "";
  auto admin = impl_->server.endpoints().admin;
  return admin ? url("http", *admin) : "";
}

int Server::httpsPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server.running() ? impl_->server.endpoints().https.port() : 0;
}

int Server::httpPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server.running() ? impl_->server.endpoints().http.port() : 0;
}

std::string Server::certPEM() const {
  std::lock_guard lock(impl_->mu);
  return impl_->certPEM;
}

std::string Server::token() const { return impl_->token; }

std::string Server::state() const { return jsonReplyText(stateSnapshot(impl_->server.store())); }

std::string Server::snapshot() const {
  return jsonReplyText(stateSnapshot(impl_->server.store(), /*uploadBytes=*/true));
}

std::optional<std::string> Server::stateAt(std::string_view pointer) const {
  json::Value root(stateSnapshot(impl_->server.store()));
  const json::Value* at = follow(root, pointer);
  if (!at) return std::nullopt;
  return json::toJSON(*at);
}

std::optional<std::string> Server::upload(std::string_view name) const {
  return impl_->server.store().uploadCopy(std::string(name));
}

std::string Server::requests() const {
  Journal* journal = impl_->server.journal();
  json::Array entries = journal ? journal->snapshot() : json::Array();
  return jsonReplyText(json::Object{{"enabled", json::Value(journal != nullptr)},
                                    {"requests", json::Value(std::move(entries))}});
}

std::string Server::requests(std::uint64_t after) const {
  Journal* journal = impl_->server.journal();
  std::uint64_t firstId = 1;
  json::Array entries = journal ? journal->snapshot(after, &firstId) : json::Array();
  return jsonReplyText(json::Object{{"enabled", json::Value(journal != nullptr)},
                                    {"requests", json::Value(std::move(entries))},
                                    {"firstId", json::Value(static_cast<std::int64_t>(firstId))}});
}

void Server::reset() {
  resetCompanion(impl_->server.store(), impl_->server.journal(), impl_->server.faults(),
                 impl_->server.notes());
}

std::string Server::notes() const {
  // The embedding always hooks the companion in, so the notes are always on here.
  NoteBook* book = impl_->server.notes();
  return jsonReplyText(book ? book->summary()
                            : json::Object{{"made", json::Value(std::int64_t{0})},
                                           {"notes", json::Value(json::Array())}});
}

std::optional<Error> Server::addFault(std::string_view ruleJSON, std::string* stored) {
  json::ReadResult rule = json::readObject(ruleJSON);
  if (rule.kind == json::ReadResult::Kind::Failure) return Error{"bad body", rule.error};
  json::Object shown;
  std::string error;
  if (!impl_->server.faults().add(rule.object, &shown, &error)) return Error{"bad fault", error};
  if (stored) *stored = jsonReplyText(shown);
  return std::nullopt;
}

std::string Server::faults() const {
  return jsonReplyText(json::Object{{"faults", json::Value(impl_->server.faults().list())}});
}

std::size_t Server::clearFaults() { return impl_->server.faults().clear(); }

}  // namespace tarnwick
