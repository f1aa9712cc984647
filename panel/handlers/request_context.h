// What the router hands to the event-stream handlers ("sse") and to the
// statistics WebSocket ("stats_ws"): one RequestContext per request, built by
// the router, given to one handler and dropped with the request. For streams
// Session and User are set together, and only for a valid, unsuspended
// account; the statistics WebSocket gets neither.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "panel/middleware/session.h"
#include "panel/models/models.h"
#include "pkg/net/http.h"

namespace handlers {

struct RequestContext {
  std::string Domain;
  std::string Module;      // "sse" or "stats_ws"
  std::string RemoteAddr;  // from GetRemoteAddr
  std::optional<models::Session> Session;
  middleware::SessionData SessionData;
  std::optional<models::User> User;

  bool IsAdmin() const { return User && User->Level == "admin"; }
  bool CanCreateResources() const { return User && (User->Level == "admin" || User->CanCreate); }
};

// The type of every event-stream and statistics WebSocket handler.
using StreamHandler = std::function<void(net::Request&, net::ResponseWriter&, RequestContext&)>;

}  // namespace handlers
