// The route handlers of the mock: each parses and checks a request, calls at most one
// operation of the store and writes the reply. Each checks in a fixed order (token, method,
// name or body), answers the first failure with an error reply and returns; none throws, and
// the store releases every lock it takes on every way out. Safe to call from any number of
// threads.
#pragma once

#include <string_view>

#include "http/message.h"
#include "mock/state.h"

namespace tarnwick {

// What a handler may use, handed to it with each request: the store (which holds the settings
// login and the token check compare against), and the route the request came by. One
// argument, so that a handler that needs one more thing adds a member here and the route
// table stays as it is.
struct HandlerContext {
  state& store;
  // The pattern of the route that matched ("/mgmt/tm/transaction/"), written once, in the
  // route table.
  std::string_view route;

  // For a subtree route: the percent-decoded path past the route, the name the request is
  // about (pathRemainder). May be empty and may contain '/'.
  std::string_view name(const http::Request& request) const;
};

using RouteHandler = void (*)(const HandlerContext& ctx, http::Reply& reply,
                              const http::Request& request);

// True exactly when the request carries the session token: in "X-Tarn-Auth-Token", or,
// when that is empty or absent, in "Authorization" (after "Bearer " when present). Reads
// only the two headers and the settings; takes no lock.
bool authOK(const state& s, const http::Request& request);

void handleLogin(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleUpload(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleInstallCert(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleDeleteCert(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleInstallKey(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleDeleteKey(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleCreateTxn(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleCommitTxn(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);
void handleProfile(const HandlerContext& ctx, http::Reply& reply, const http::Request& request);

// Writes the reply of a change the store refused and returns true: 507 when it was Full, 409
// when a reset or snapshot load overtook it, "the store was reset or replaced while " `what`
// "; nothing was stored". False, with nothing written, when it was Stored.
bool writeRefusal(http::Reply& reply, state::Outcome outcome, std::string_view what);

// The error texts every handler shares.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kInsufficientStorage = "insufficient storage";

}  // namespace tarnwick
