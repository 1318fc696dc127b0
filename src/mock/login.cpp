#include <openssl/crypto.h>

#include "json/writer.h"
#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

// Equal length and equal bytes, without an early exit that would tell a guesser how many
// leading bytes were right.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string stringMember(const json::Object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return {};
  const std::string* v = it->second.asString();
  return v ? *v : std::string();
}

}  // namespace

bool authOK(const state& s, const http::Request& request) {
  std::string_view tok = request.headers.get("X-Tarn-Auth-Token");
  if (tok.empty()) {
    std::string_view bearer = request.headers.get("Authorization");
    // The scheme word is compared exactly: "bearer " is not removed and then fails.
    constexpr std::string_view kScheme = "Bearer ";
    tok = bearer.substr(0, kScheme.size()) == kScheme ? bearer.substr(kScheme.size()) : bearer;
  }
  return sameSecret(tok, s.authToken);
}

void handleLogin(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  state& s = ctx.store;
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  std::string user = stringMember(body.object, "username");
  std::string pass = stringMember(body.object, "password");
  if (user.empty() || pass.empty()) return writeErrorReply(reply, 401, "missing credentials");
  // Both comparisons always run, so the reply time does not tell which one failed.
  bool userOK = sameSecret(user, s.authUser);
  bool passOK = sameSecret(pass, s.authPassword);
  if (!userOK || !passOK || s.authUser.empty() || s.authPassword.empty()) {
    return writeErrorReply(reply, 401, kUnauthorized);
  }
  json::Object token{
      {"token", json::Value(s.authToken)},
      {"name", json::Value(std::move(user))},
      {"timeout", json::Value(std::int64_t{3600})},
      {"expirationMicros", json::Value(std::int64_t{9999999999})},
  };
  json::Object resp{{"token", json::Value(std::move(token))}};
  // The one JSON reply with a type of its own; no explicit status: the write implies 200.
  reply.header().set("Content-Type", "application/json");
  reply.write(jsonReplyText(resp));
}

}  // namespace tarnwick
