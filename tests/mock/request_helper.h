// Requests as the HTTP layer hands them to a handler, for the in-process handler tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http/message.h"
#include "http/router.h"
#include "mock/routes.h"

namespace handler_tests {

using namespace tarnwick;

// The token of the state these tests build; a reply that hands it out shows it verbatim.
inline constexpr const char* kToken = "tok-0123456789";

// A request with its target parsed, `body` as the bytes that arrived and `bodyError` as why
// the body ended early (empty: it did not). An empty `token` sends no token header. A target
// that does not parse fails the calling test.
inline http::Request makeRequest(const std::string& method, const std::string& target,
                                 const std::string& body = "", const std::string& token = kToken,
                                 const std::string& bodyError = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  EXPECT_TRUE(http::parseTarget(target, r)) << target;
  if (!token.empty()) r.headers.add("X-Tarn-Auth-Token", token);
  r.body = body;
  r.bodyError = bodyError;
  return r;
}

// Calls `handler` on `s` as the route table does: with the context of its own row, so that it
// reads the name past the pattern the table gives it.
inline void call(RouteHandler handler, state& s, http::Reply& reply, const http::Request& request) {
  const std::string_view route = routeOf(handler);
  ASSERT_FALSE(route.empty()) << "a handler that no route reaches";
  handler(HandlerContext{s, route}, reply, request);
}

}  // namespace handler_tests
