// What the companion shows of the running server itself: the certificate HTTPS presents, and
// the dashboard's overview of where it listens and since when.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "companion/admin.h"
#include "json/value.h"

namespace tarnwick {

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

// The overview GET /admin/info answers: the facts' listening addresses and uptime, how many
// requests the journal recorded since start (null when it is off), and the HTTPS
// certificate's subject, DNS names, not-after and SHA-256 fingerprint of its DER form
// (colon-separated upper-case hex), and under "store" how the page draws the store
// (storeShape).
json::Object dashboardInfo(const Companion& companion);

}  // namespace tarnwick
