// The API front: every request under "/api/v1" passes here. In order: the
// Cloudflare gate, the client address, the health and version routes (which
// never read a session), the cookie session and its account (a suspended
// account is logged out, a vanished one dropped), then the route table.
// Anonymous requests reach every route; routes that need a user check it.
// Runs on any number of request threads; nothing is shared between requests.
#pragma once

#include <string>

#include "panel/handlers/apiv1/routes.h"
#include "panel/middleware/session.h"
#include "pkg/net/http.h"

namespace apiv1 {

void ServeAPI(net::Request& r, net::ResponseWriter& w, const std::string& domain, const Routes& routes = DefaultRoutes(),
              const middleware::SessionOptions& session = {});

}  // namespace apiv1
