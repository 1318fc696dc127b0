// The fault rules, as the admin listener lists, adds and clears them.
#include "companion/admin_handlers.h"
#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

// Serves the fault rules by method: GET lists them, DELETE empties the table and answers how many
// rules went, spent ones included, and POST parses the body and adds one rule. Each failing step
// writes its own reply and returns at once.
void handleAdminFaults(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  FaultTable& faults = *ctx.companion.faults;
  if (request.method == "GET") {
    return writeJSONReply(reply, json::Object{{"faults", json::Value(faults.list())}});
  }
  if (request.method == "DELETE") {
    std::size_t n = faults.clear();
    return writeJSONReply(reply,
                          json::Object{{"removed", json::Value(static_cast<std::int64_t>(n))}});
  }
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  json::Object shown;
  std::string error;
  // A rejected rule leaves the table unchanged, so after this 400 nothing new takes effect.
  if (!faults.add(body.object, &shown, &error)) {
    return writeErrorReply(reply, 400, "bad fault: " + error);
  }
  writeJSONReply(reply, shown);
}

}  // namespace tarnwick
