// The store as the admin listener shows it, and its uploads read back byte for byte.
#include <algorithm>
#include <optional>

#include "companion/admin_handlers.h"
#include "companion/snapshot.h"
#include "mock/wire.h"

namespace tarnwick {

// Shows the store as a snapshot, replaces it from one, and reads back a single upload's raw bytes.
// PUT refuses a body that was not read whole before loading it, and answers with the store as it
// stands after the load. GET answers the store too, with the uploads' bytes only on request.
void handleAdminState(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  state& store = *ctx.companion.store;
  if (request.method == "PUT") {
    if (!request.bodyError.empty()) {
      return writeErrorReply(reply, 400, "read body: " + request.bodyError);
    }
    SnapshotError error;
    if (!loadSnapshot(store, request.body, &error)) {
      return writeErrorReply(reply, error.status, "bad snapshot: " + error.text);
    }
    return writeJSONReply(reply, stateSnapshot(store));
  }
  if (!requireMethod(reply, request, "GET")) return;
  bool bytes = false;
  // Takes one parameter a pass. The min covers the last one, which has no '&' after it:
  // "uploads=bytes" would ask for 14 characters where 13 remain.
  for (std::string_view rest = request.query; !rest.empty();) {
    std::string_view param = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), param.size() + 1));
    if (!param.starts_with("uploads=")) continue;
    if (param != "uploads=bytes") return writeErrorReply(reply, 400, "uploads= takes only bytes");
    bytes = true;
  }
  writeJSONReply(reply, stateSnapshot(store, bytes));
}

void handleAdminUpload(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  std::optional<std::string> bytes =
      ctx.companion.store->uploadCopy(std::string(ctx.name(request)));
  // Only a missing upload is a 404; one that is stored but empty answers 200 with no bytes.
  if (!bytes) return writeErrorReply(reply, 404, "upload not found");
  reply.header().set("Content-Type", "application/octet-stream");
  reply.writeHeader(200);
  reply.write(*bytes);
}

}  // namespace tarnwick
