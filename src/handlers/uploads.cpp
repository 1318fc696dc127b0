/*
 * Stores the body of one upload request and answers with the path a later install can name. The
 * token is checked first, then that the body was read without error, so a failed read never
 * reaches appendUpload; that call's outcome alone decides between success, 507 and 409.
 */
#include "handlers/handlers.h"
#include "json/value.h"
#include "wire.h"

namespace {
constexpr std::string_view kUploadPrefix = "/mgmt/shared/file-transfer/uploads/";
}  // namespace

void handleUpload(state& s, http::Reply& reply, const http::Request& request) {
  if (!authOK(s, request)) return writeErrorReply(reply, 401, kUnauthorized);
  // Any method appends: clients of the appliance upload with POST, some tools with PUT.
  std::string filename(pathRemainder(request.decodedPath, kUploadPrefix));
  if (!request.bodyError.empty()) {
    return writeErrorReply(reply, 400, "read body: " + request.bodyError);
  }
  switch (s.appendUpload(filename, request.body)) {
    case state::Outcome::Stored:
      break;
    case state::Outcome::Full:
      return writeErrorReply(reply, 507, kInsufficientStorage);
    case state::Outcome::Raced:
      return writeErrorReply(reply, 409,
                             "the store was reset or replaced while the upload was stored; "
                             "nothing was stored");
  }
  // Same prefix and name that fromAbsentUpload takes apart, so an install repeating this path
  // finds the upload.
  std::string path(kDownloadDir);
  path.append(filename);
  writeJSONReply(reply, json::Object{{"localFilePath", json::Value(std::move(path))}});
}
