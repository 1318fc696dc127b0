// The public API over the Server object: options become the binary's Config (through the same
// parser, so an address is checked as the binary checks it), and every read goes to the same
// builders the admin listener's routes use.
#include "tarnwick/tarnwick.h"

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "admin.h"
#include "config.h"
#include "http/heap.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server.h"
#include "wire.h"

namespace tarnwick {

namespace {

// The Config the binary would run with for these options, with the environment of this
// process ignored: the options are all there is. *error is set, and the addresses are taken
// as given, when an address is of the wrong form.
Config toConfig(const Options& o, std::string* error) {
  std::vector<std::string> args = {
      "--https-addr=" + o.httpsAddress,
      "--http-addr=" + o.httpAddress,
      "--max-body-bytes=" + std::to_string(o.maxBodyBytes),
      "--max-state-bytes=" + std::to_string(o.maxStateBytes),
      "--journal-size=" + std::to_string(o.journalSize),
  };
  if (!o.adminAddress.empty()) args.push_back("--admin-addr=" + o.adminAddress);
  const std::string_view token = "TARNWICK_TOKEN", user = "TARNWICK_USER",
                         password = "TARNWICK_PASSWORD";
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (name == token && !o.token.empty()) return o.token;
    if (name == user) return o.user;
    if (name == password) return o.password;
    return std::nullopt;
  };
  Config config;
  if (parseConfig(args, env, systemRandom, &config, error) == ConfigOutcome::Run) return config;
  // start() answers the error; the store and everything else still work meanwhile.
  config.httpsAddr = o.httpsAddress;
  config.httpAddr = o.httpAddress;
  config.adminAddr = o.adminAddress;
  config.maxBodyBytes = o.maxBodyBytes;
  config.journalSize = o.journalSize;
  config.settings.maxStateBytes = o.maxStateBytes;
  config.settings.authToken = o.token.empty() ? makeToken(systemRandom) : o.token;
  config.settings.authUser = o.user;
  config.settings.authPassword = o.password;
  return config;
}

std::string showHost(const boost::asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  return ep.address().is_v6() ? "[" + host + "]" : host;
}

std::string url(const char* scheme, const boost::asio::ip::tcp::endpoint& ep) {
  return std::string(scheme) + "://" + showHost(ep) + ":" + std::to_string(ep.port());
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

struct Server::Impl {
  // The journal and the fault table are on without an admin listener: here they are read
  // and changed through the API.
  Impl(Config config, std::string configError, bool quiet)
      : configError(std::move(configError)),
        token(config.settings.authToken),
        server(std::move(config), ::Server::Embedding{.quiet = quiet, .hooks = true}) {}

  const std::string configError;  // empty: the options are sound
  const std::string token;
  bool tuneProcessMemory = false;  // Options::tuneProcessMemory
  // Serialises start and stop, which the Server object leaves to one owner thread, with the
  // reads of what they set (the endpoints and the certificate).
  mutable std::mutex mu;
  ::Server server;
};

Server::Server(Options options) {
  std::string error;
  Config config = toConfig(options, &error);
  impl_ = std::make_unique<Impl>(std::move(config), std::move(error), options.quiet);
  impl_->tuneProcessMemory = options.tuneProcessMemory;
}

Server::~Server() = default;

std::optional<Error> Server::start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->configError.empty()) return Error{"options", impl_->configError};
  // Before the pool starts, which trims the heap only once the policy is set.
  if (impl_->tuneProcessMemory) http::tuneProcessMemory();
  std::optional<::Server::Failure> failure = impl_->server.start();
  if (!failure) return std::nullopt;
  return Error{failure->what.empty() ? "certificate" : failure->what, failure->text};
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
  return impl_->server.certPEM();
}

std::string Server::token() const { return impl_->token; }

std::string Server::state() const { return jsonReplyText(stateSnapshot(impl_->server.store())); }

std::optional<std::string> Server::stateAt(std::string_view pointer) const {
  json::Value root(stateSnapshot(impl_->server.store()));
  const json::Value* at = follow(root, pointer);
  if (!at) return std::nullopt;
  return json::toJSON(*at);
}

std::optional<std::string> Server::upload(std::string_view name) const {
  ::state& s = impl_->server.store();
  std::shared_lock lock(s.mu);
  auto it = s.uploads.find(std::string(name));
  if (it == s.uploads.end()) return std::nullopt;
  return it->second;
}

std::string Server::requests() const {
  Journal* journal = impl_->server.journal();
  json::Array entries = journal ? journal->snapshot() : json::Array();
  return jsonReplyText(json::Object{{"enabled", json::Value(journal != nullptr)},
                                    {"requests", json::Value(std::move(entries))}});
}

void Server::reset() {
  resetCompanion(impl_->server.store(), impl_->server.journal(), impl_->server.faults());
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
