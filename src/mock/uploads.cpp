#include "json/value.h"
#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

void handleUpload(const HandlerContext& ctx, http::Reply& reply, const http::Request& request) {
  state& s = ctx.store;
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method appends: clients of the appliance upload with POST, some tools with PUT.
  std::string filename(ctx.name(request));
  if (!request.bodyError.empty()) {
    return writeErrorReply(reply, 400, "read body: " + request.bodyError);
  }
  if (writeRefusal(reply, s.appendUpload(filename, request.body), "the upload was stored")) {
    return;
  }
  std::string path(kDownloadDir);
  path.append(filename);
  writeJSONReply(reply, json::Object{{"localFilePath", json::Value(std::move(path))}});
}

}  // namespace tarnwick
