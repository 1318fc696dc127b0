/*
 * Answers for the running server itself: its certificate as PEM, and an overview put together for
 * the dashboard. ServerFacts takes the listening addresses and the start time through started and
 * hands them out through show, both under one mutex, as they run on different threads.
 * dashboardInfo starts from show and adds the journal's count, the certificate's summary and the
 * store's shape.
 */
#include "companion/admin_server.h"

#include <ctime>

#include "companion/admin_handlers.h"
#include "companion/pem_summary.h"
#include "companion/snapshot.h"
#include "mock/wire.h"

namespace tarnwick {

namespace {

std::string isoNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

void ServerFacts::started(json::Object listening) {
  std::lock_guard lock(mu_);
  listening_ = std::move(listening);
  // The uptime is measured on the steady clock, so setting the wall clock does not make it jump;
  // startedAt_ is for display only.
  since_ = std::chrono::steady_clock::now();
  startedAt_ = isoNow();
}

json::Object ServerFacts::show() const {
  std::lock_guard lock(mu_);
  json::Object out{{"listening", json::Value(listening_)}};
  if (since_) {
    // The cast drops the fraction: 59.9 seconds show as 59.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               *since_);
    out.emplace("startedAt", json::Value(startedAt_));
    out.emplace("uptimeSeconds", json::Value(static_cast<std::int64_t>(up.count())));
  }
  return out;
}

json::Object dashboardInfo(const Companion& companion) {
  json::Object out = companion.facts ? companion.facts->show() : json::Object{};
  const Journal* journal = companion.journal;
  out.emplace("requests", journal ? json::Value(static_cast<std::int64_t>(journal->recorded()))
                                  : json::Value());
  json::Value cert = pemSummary(companion.certPEM);
  // When the PEM yields no summary object, "certificate" is left out altogether rather than sent
  // as null.
  if (cert.isObject()) {
    json::Object c = *cert.asObject();
    c.emplace("sha256", json::Value(certificateFingerprint(companion.certPEM)));
    out.emplace("certificate", json::Value(std::move(c)));
  }
  // The page draws the store from the description its writer and reader share.
  out.emplace("store", json::Value(storeShape()));
  return out;
}

void handleAdminCert(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  reply.header().set("Content-Type", "application/x-pem-file");
  reply.writeHeader(200);
  reply.write(ctx.companion.certPEM);
}

void handleAdminInfo(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  writeJSONReply(reply, dashboardInfo(ctx.companion));
}

}  // namespace tarnwick
