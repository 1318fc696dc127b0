// The dashboard on the admin listener: one page (HTML, CSS, JavaScript from ui/, built into
// the binary) that shows a running server's overview, store, journal and fault rules live,
// and GET /admin/info, the overview's data. The page and its assets need no token (they hold
// no data); every data call the page makes does, as every admin route.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "admin.h"
#include "http/router.h"
#include "json/value.h"

// The facts of the running server that only its owner knows: where each listener listens
// and since when. Thread-safe: set by the owner thread, read by any pool thread.
class ServerFacts {
 public:
  // Called once every listener is bound: `listening` maps a listener's name ("https", "http",
  // "admin") to its address as the ready file shows it; the uptime counts from now.
  void started(json::Object listening);

  // {"listening": {...}, "startedAt": ISO time, "uptimeSeconds": N}; before started(), an
  // empty "listening" and no time.
  json::Object show() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  json::Object listening_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::string startedAt_;
};

// One file of ui/ as the build embedded it: its name under /admin/ui/ and its bytes.
struct DashboardAsset {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};
// Defined by the source the build generates from ui/ (cmake/embed_ui.cmake).
extern const DashboardAsset kDashboardAssets[];
extern const std::size_t kDashboardAssetCount;

// Registers GET /admin/ and /admin/ui (the page), /admin/ui/NAME (its assets) and
// /admin/info (token required, through the same gate as every admin route) on the admin
// router; /admin/info shows ctx.facts, which the owner makes and fills. Each
// page and asset reply carries a Content-Security-Policy that admits only the page's own
// script, style and calls, and X-Content-Type-Options: nosniff. `ctx` must outlive serving.
// Called by the owner beside buildAdminRoutes; not thread-safe (before serving, as every
// registration).
void registerDashboard(http::Router& router, AdminContext& ctx);

// The overview GET /admin/info answers: ctx.facts' listening addresses and uptime, how many
// requests the journal recorded since start (null when it is off), and the HTTPS
// certificate's subject, DNS names, not-after and SHA-256 fingerprint of its DER form
// (colon-separated upper-case hex).
json::Object dashboardInfo(const AdminContext& ctx);
