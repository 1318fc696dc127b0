// The route table of the appliance listeners, and the health route.
#pragma once

#include "http/message.h"
#include "http/router.h"
#include "state.h"

// Answers 200 "ok" to any method, without a token; reads nothing of the request.
void handleHealthz(http::Reply& reply, const http::Request& request);

// Registers the ten routes on `router`, in table order, the nine management and login routes
// bound to `s`, which must outlive the router's use.
void buildRoutes(http::Router& router, state& s);
