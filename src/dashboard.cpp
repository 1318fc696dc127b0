#include "dashboard.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>
#include <string_view>

#include "handlers/handlers.h"
#include "http/openssl.h"
#include "wire.h"

namespace {

// The page loads its one script and its one style from its own origin and calls only the
// admin routes there; nothing inline runs, nothing may frame it, no form may post anywhere.
// Values from the client under test are inserted as text by the script, and this policy is
// the second wall should one ever be inserted as markup.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string isoNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string fingerprint(const std::string& pem) {
  http::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  http::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
  if (!cert) {
    ERR_clear_error();
    return "";
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    if (!out.empty()) out.push_back(':');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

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

void ServerFacts::started(json::Object listening) {
  std::lock_guard lock(mu_);
  listening_ = std::move(listening);
  since_ = std::chrono::steady_clock::now();
  startedAt_ = isoNow();
}

json::Object ServerFacts::show() const {
  std::lock_guard lock(mu_);
  json::Object out{{"listening", json::Value(listening_)}};
  if (since_) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               *since_);
    out.emplace("startedAt", json::Value(startedAt_));
    out.emplace("uptimeSeconds", json::Value(static_cast<std::int64_t>(up.count())));
  }
  return out;
}

json::Object dashboardInfo(const AdminContext& ctx) {
  json::Object out = ctx.facts ? ctx.facts->show() : json::Object{};
  out.emplace("requests", ctx.journal
                              ? json::Value(static_cast<std::int64_t>(ctx.journal->recorded()))
                              : json::Value());
  json::Value cert = pemSummary(ctx.certPEM);
  if (cert.isObject()) {
    json::Object c = *cert.asObject();
    c.emplace("sha256", json::Value(fingerprint(ctx.certPEM)));
    out.emplace("certificate", json::Value(std::move(c)));
  }
  return out;
}

void registerDashboard(http::Router& router, AdminContext& ctx) {
  // "/admin/" is a subtree pattern: it sees every admin path no other route takes, which
  // must keep the router's own not-found reply.
  router.handle("/admin/", [](http::Reply& reply, const http::Request& request) {
    if (request.decodedPath != "/admin/") {
      return http::writePlainError(reply, 404, "404 page not found");
    }
    serveAsset(reply, request, "index.html");
  });
  router.handle("/admin/ui", [](http::Reply& reply, const http::Request& request) {
    serveAsset(reply, request, "index.html");
  });
  router.handle("/admin/ui/", [](http::Reply& reply, const http::Request& request) {
    serveAsset(reply, request, pathRemainder(request.decodedPath, "/admin/ui/"));
  });
  router.handle("/admin/info", [&ctx](http::Reply& reply, const http::Request& request) {
    if (!admitAdmin(*ctx.store, reply, request)) return;
    if (request.method != "GET") return writeErrorReply(reply, 405, kMethodNotAllowed);
    writeJSONReply(reply, dashboardInfo(ctx));
  });
}
