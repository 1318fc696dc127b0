// The dashboard on the admin listener: one page (HTML, CSS, JavaScript from ui/, built into
// the binary) that shows a running server's overview, store, journal and fault rules live.
// The page and its files need no token (they hold no data); every data call the page makes
// does, as every admin route. Its rows are in the admin table (companion/admin_routes.cpp),
// its handlers declared in companion/admin_handlers.h: each page and file reply carries a
// Content-Security-Policy that admits only the page's own script, style and calls, and
// X-Content-Type-Options: nosniff.
#pragma once

#include <cstddef>

namespace tarnwick {

// One file of ui/ as the build embedded it: its name under /admin/ui/ and its bytes.
struct DashboardAsset {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};
// Defined by the source the build generates from ui/ (cmake/embed_ui.cmake).
extern const DashboardAsset kDashboardAssets[];
extern const std::size_t kDashboardAssetCount;

}  // namespace tarnwick
