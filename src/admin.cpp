#include "admin.h"

#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "handlers/handlers.h"
#include "http/heap.h"
#include "http/openssl.h"
#include "snapshot.h"
#include "wire.h"

namespace {

// Empty for a missing or unparsable time. ASN1_TIME_to_tm yields UTC, which is why the literal Z
// is correct.
std::string asn1TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The text belongs to the memory BIO, so it is copied into the string before the BIO is freed on
// return.
std::string nameText(const X509_NAME* name) {
  http::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// On false the 405 reply is already written, so the caller must return without touching the reply
// again.
bool requireMethod(http::Reply& reply, const http::Request& request, std::string_view method) {
  if (request.method == method) return true;
  writeErrorReply(reply, 405, kMethodNotAllowed);
  return false;
}

}  // namespace

json::Value pemSummary(std::string_view bytes) {
  if (bytes.find("-----BEGIN ") == std::string_view::npos) return json::Value();
  auto bio = [&] {
    return http::BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  };
  if (http::X509Ptr cert{PEM_read_bio_X509(bio().get(), nullptr, http::noPassphrase, nullptr)}) {
    json::Array dns;
    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      dns.emplace_back(std::string(reinterpret_cast<const char*>(s->data), s->length));
    }
    GENERAL_NAMES_free(sans);
    ERR_clear_error();
    return json::Object{{"kind", json::Value("certificate")},
                        {"subject", json::Value(nameText(X509_get_subject_name(cert.get())))},
                        {"dnsNames", json::Value(std::move(dns))},
                        {"notAfter", json::Value(asn1TimeText(X509_get0_notAfter(cert.get())))}};
  }
  ERR_clear_error();
  if (http::EvpPkeyPtr key{
          PEM_read_bio_PrivateKey(bio().get(), nullptr, http::noPassphrase, nullptr)}) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return json::Object{{"kind", json::Value("private key")},
                        {"type", json::Value(type ? type : "unknown")},
                        {"bits", json::Value(EVP_PKEY_get_bits(key.get()))}};
  }
  ERR_clear_error();
  return json::Object{{"kind", json::Value("unreadable PEM")}};
}

void resetState(state& s, std::vector<OpenTransaction>* leftOpen) { s.reset(leftOpen); }

void resetCompanion(state& s, Journal* journal, FaultTable& faults, NoteBook* notes) {
  std::vector<OpenTransaction> leftOpen;
  resetState(s, &leftOpen);
  if (journal) journal->clear();
  if (notes) notes->resetWith(leftOpen);
  // As after a restart: a rule left from one test case must not fault the next one's requests.
  faults.clear();
  // What the store held is free now but still resident; a test that resets between cases
  // expects the process back near its idle size.
  http::trimHeap();
}

namespace {

// GET shows the store; with ?uploads=bytes each upload carries its bytes as "base64", which
// makes the answer a snapshot that PUT takes back. PUT replaces the store with a snapshot.
void handleState(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (request.method == "PUT") {
    // Checked before parsing, so that a body that failed to arrive whole is never loaded as a
    // snapshot.
    if (!request.bodyError.empty()) {
      return writeErrorReply(reply, 400, "read body: " + request.bodyError);
    }
    SnapshotError error;
    if (!loadSnapshot(*ctx.store, request.body, &error)) {
      return writeErrorReply(reply, error.status, "bad snapshot: " + error.text);
    }
    // Read back from the store in a separate step, so it may already show another request's
    // change. Upload bytes are not echoed.
    return writeJSONReply(reply, stateSnapshot(*ctx.store));
  }
  if (!requireMethod(reply, request, "GET")) return;
  bool bytes = false;
  // Takes one parameter per turn. For "a=1&uploads=bytes" the first turn removes four characters,
  // "a=1" and its separator; the last parameter has no separator, and the min keeps the removal
  // within the string. Unknown parameters are ignored.
  for (std::string_view rest = request.query; !rest.empty();) {
    std::string_view param = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), param.size() + 1));
    if (!param.starts_with("uploads=")) continue;
    if (param != "uploads=bytes") return writeErrorReply(reply, 400, "uploads= takes only bytes");
    bytes = true;
  }
  writeJSONReply(reply, stateSnapshot(*ctx.store, bytes));
}

void handleUploadBytes(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  std::string name(pathRemainder(request.decodedPath, "/admin/uploads/"));
  std::optional<std::string> bytes = ctx.store->uploadCopy(name);
  if (!bytes) return writeErrorReply(reply, 404, "upload not found");
  reply.header().set("Content-Type", "application/octet-stream");
  reply.writeHeader(200);
  reply.write(*bytes);
}

// ?after=ID answers only the entries recorded after entry ID, and "firstId", the lowest id
// still kept: a reader that polls with the last id it saw gets each entry once, and drops
// what it holds below firstId (what a reset or the bounds removed). Without it the reply is
// the whole journal, as a fresh start answers it.
void handleRequests(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  std::uint64_t after = 0;
  bool cursor = false;
  for (std::string_view rest = request.query; !rest.empty();) {
    std::string_view param = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), param.size() + 1));
    if (!param.starts_with("after=")) continue;
    std::string_view digits = param.substr(6);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), after);
    // The whole value must be consumed: "12x" stops at the x and is refused, as are a sign, an
    // empty value and a number beyond 64 bits. If after= is repeated, the last one counts.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return writeErrorReply(reply, 400, "after= takes an entry id (digits)");
    }
    cursor = true;
  }
  // Stays 1 when there is no journal; a polling reader then gets "enabled" false, no entries and
  // firstId 1.
  std::uint64_t firstId = 1;
  json::Array entries = ctx.journal ? ctx.journal->snapshot(after, &firstId) : json::Array();
  json::Object out{{"enabled", json::Value(ctx.journal != nullptr)},
                   {"requests", json::Value(std::move(entries))}};
  if (cursor) out.emplace("firstId", json::Value(static_cast<std::int64_t>(firstId)));
  writeJSONReply(reply, out);
}

void handleReset(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "POST")) return;
  resetCompanion(*ctx.store, ctx.journal, *ctx.faults, ctx.notes);
  writeJSONReply(reply, json::Object{{"reset", json::Value(true)}});
}

// The notes per rule since the start or the last reset (notes.h). With notes off (no
// companion hooks), the summary of none.
void handleNotes(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  writeJSONReply(reply, ctx.notes ? ctx.notes->summary()
                                  : json::Object{{"made", json::Value(std::int64_t{0})},
                                                 {"notes", json::Value(json::Array())}});
}

void handleCert(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  reply.header().set("Content-Type", "application/x-pem-file");
  reply.writeHeader(200);
  reply.write(ctx.certPEM);
}

// GET lists the rules, DELETE removes them all and answers how many there were, POST adds one and
// answers it as stored. The prefixes "bad body" and "bad fault" separate unreadable JSON from a
// malformed rule.
void handleFaults(AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (request.method == "GET") {
    return writeJSONReply(reply, json::Object{{"faults", json::Value(ctx.faults->list())}});
  }
  if (request.method == "DELETE") {
    std::size_t n = ctx.faults->clear();
    return writeJSONReply(reply,
                          json::Object{{"removed", json::Value(static_cast<std::int64_t>(n))}});
  }
  if (request.method != "POST") return writeErrorReply(reply, 405, kMethodNotAllowed);
  json::ReadResult body = readJSONBody(request);
  if (body.kind == json::ReadResult::Kind::Failure) {
    return writeErrorReply(reply, 400, "bad body: " + body.error);
  }
  json::Object shown;
  std::string error;
  if (!ctx.faults->add(body.object, &shown, &error)) {
    return writeErrorReply(reply, 400, "bad fault: " + error);
  }
  writeJSONReply(reply, shown);
}

}  // namespace

bool admitAdmin(const state& s, http::Reply& reply, const http::Request& request) {
  reply.header().set("Cache-Control", "no-store");
  reply.header().set("X-Content-Type-Options", "nosniff");
  if (authOK(s, request)) return true;
  writeErrorReply(reply, 401, kUnauthorized);
  return false;
}

void buildAdminRoutes(http::Router& router, AdminContext& ctx) {
  using Op = void (*)(AdminContext&, http::Reply&, const http::Request&);
  struct Route {
    const char* pattern;
    Op op;
  };
  static const Route routes[] = {
      {"/admin/state", handleState},       {"/admin/uploads/", handleUploadBytes},
      {"/admin/requests", handleRequests}, {"/admin/reset", handleReset},
      {"/admin/cert", handleCert},         {"/admin/faults", handleFaults},
      {"/admin/notes", handleNotes},
  };
  for (const Route& r : routes) {
    router.handle(r.pattern, [&ctx, op = r.op](http::Reply& reply, const http::Request& request) {
      // The admin listener shows and changes everything: the session token guards it all.
      if (!admitAdmin(*ctx.store, reply, request)) return;
      op(ctx, reply, request);
    });
  }
}
