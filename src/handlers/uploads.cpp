#include <mutex>

#include "handlers/handlers.h"
#include "json/value.h"
#include "wire.h"

namespace {
constexpr std::string_view kUploadPrefix = "/mgmt/shared/file-transfer/uploads/";
constexpr std::string_view kDownloadDir = "/var/config/rest/downloads/";
}  // namespace

void handleUpload(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method appends: clients of the appliance upload with POST, some tools with PUT.
  std::string filename(pathRemainder(request.decodedPath, kUploadPrefix));
  if (!request.bodyError.empty()) {
    return writeErrorReply(reply, 400, "read body: " + request.bodyError);
  }
  bool stored = false;
  {
    std::unique_lock lock(s.mu);
    auto it = s.uploads.find(filename);
    std::size_t more = request.body.size() + (it == s.uploads.end() ? filename.size() : 0);
    if (fitsState(s, more)) {
      if (it == s.uploads.end()) it = s.uploads.emplace(filename, std::string()).first;
      // One append under the exclusive lock: concurrent uploads to one name each land as one
      // whole block, never interleaved.
      it->second.append(request.body);
      s.storedBytes += more;
      stored = true;
    }
  }
  if (!stored) return writeErrorReply(reply, 507, kInsufficientStorage);
  std::string path(kDownloadDir);
  path.append(filename);
  writeJSONReply(reply, json::Object{{"localFilePath", json::Value(std::move(path))}});
}
