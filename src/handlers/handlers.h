// The route handlers of the mock: each is an operation on the one `state`, taking the reply
// being written and the request as received. Each checks in a fixed order (token, method,
// name or body), answers the first failure with an error reply and returns; none throws, and
// every lock it takes is released on every way out. Safe to call from any number of threads.
#pragma once

#include "http/message.h"
#include "state.h"

// True exactly when the request carries the session token: in "X-Tarn-Auth-Token", or,
// when that is empty or absent, in "Authorization" (after "Bearer " when present). Reads
// only the two headers and the settings; takes no lock.
bool authOK(const state& s, const http::Request& request);

void handleLogin(state& s, http::Reply& reply, const http::Request& request);
void handleUpload(state& s, http::Reply& reply, const http::Request& request);
void handleInstallCert(state& s, http::Reply& reply, const http::Request& request);
void handleDeleteCert(state& s, http::Reply& reply, const http::Request& request);
void handleInstallKey(state& s, http::Reply& reply, const http::Request& request);
void handleDeleteKey(state& s, http::Reply& reply, const http::Request& request);
void handleCreateTxn(state& s, http::Reply& reply, const http::Request& request);
void handleCommitTxn(state& s, http::Reply& reply, const http::Request& request);
void handleProfile(state& s, http::Reply& reply, const http::Request& request);

// The error texts every handler shares.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kInsufficientStorage = "insufficient storage";
