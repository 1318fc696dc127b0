#include "companion/dashboard.h"

#include <string_view>

#include "companion/admin_handlers.h"
#include "http/router.h"
#include "mock/handlers.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

// The page loads its one script and its one style from its own origin and calls only the
// admin routes there; nothing inline runs, nothing may frame it, no form may post anywhere.
// Values from the client under test are inserted as text by the script, and this policy is
// the second wall should one ever be inserted as markup.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const DashboardAsset* findAsset(std::string_view name) {
  for (std::size_t i = 0; i < kDashboardAssetCount; ++i) {
    if (name == kDashboardAssets[i].name) return &kDashboardAssets[i];
  }
  return nullptr;
}

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serveAsset(http::Reply& reply, const http::Request& request, std::string_view name) {
  if (request.method != "GET" && request.method != "HEAD") {
    return writeErrorReply(reply, 405, kMethodNotAllowed);
  }
  const DashboardAsset* asset = findAsset(name);
  if (!asset) return writeErrorReply(reply, 404, "no such dashboard file");
  auto& h = reply.header();
  h.set("Content-Type", std::string(contentType(name)));
  h.set("Content-Security-Policy", kPolicy);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  // The files change with the binary only, but a browser must not keep an old page across
  // a rebuild: it asks again, and the files are small.
  h.set("Cache-Control", "no-cache");
  reply.writeHeader(200);
  reply.write(std::string_view(reinterpret_cast<const char*>(asset->bytes), asset->size));
}

}  // namespace

void handleDashboardPage(const AdminContext& ctx, http::Reply& reply,
                         const http::Request& request) {
  // A subtree row (the admin root) sees every admin path no other row takes: past the page
  // itself, those keep the router's own not-found reply.
  if (ctx.route.ends_with('/') && request.decodedPath != ctx.route) {
    return http::writePlainError(reply, 404, "404 page not found");
  }
  serveAsset(reply, request, "index.html");
}

void handleDashboardFile(const AdminContext& ctx, http::Reply& reply,
                         const http::Request& request) {
  serveAsset(reply, request, ctx.name(request));
}

}  // namespace tarnwick
