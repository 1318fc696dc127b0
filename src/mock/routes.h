// The route table of the appliance listeners: the nine management and login routes, and the
// health route.
#pragma once

#include <span>
#include <string_view>

#include "http/router.h"
#include "mock/handlers.h"
#include "mock/state.h"

namespace tarnwick {

// One row of the table: a pattern and the handler it reaches.
struct MockRoute {
  const char* pattern;
  RouteHandler handler;
};

// The rows, in table order. "/healthz" answers 200 "ok" to any method, without a token.
std::span<const MockRoute> mockRoutes();

// The pattern of the row that reaches `handler` ("/mgmt/tm/transaction/" for handleCommitTxn);
// empty for a handler no row reaches.
std::string_view routeOf(RouteHandler handler);

// Registers every row on `router`, in table order, each handler handed the context of `s` and
// its row's pattern; `s` must outlive the router's use.
void buildRoutes(http::Router& router, state& s);

}  // namespace tarnwick
