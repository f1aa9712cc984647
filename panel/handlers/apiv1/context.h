// What every REST API route receives besides the request and the writer: the
// per-request Context made by the API front. One per request, owned by the
// front, dropped with the request; routes may change the session only
// through SessionManager and must call its Save before writing their answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "panel/middleware/session.h"
#include "panel/models/models.h"
#include "pkg/net/http.h"

namespace apiv1 {

// The session operations routes may use.
using SessionManager = middleware::SessionOps;

struct Context {
  std::string Domain;      // the configured domain, as the router holds it
  std::string RemoteAddr;  // the client address, never empty
  // The session's account; none when anonymous, unknown, or for the two
  // routes served before the session is read.
  std::optional<models::User> User;
  std::optional<models::Session> Session;  // the row as loaded
  middleware::SessionData SessionData;     // its data as loaded
  // None only for the health and version routes.
  apiv1::SessionManager* SessionManager = nullptr;
  // The "{name}" segments of the route's path, as the client sent them.
  std::map<std::string, std::string, std::less<>> PathParams;

  // The named segment; empty when the route has none of that name.
  std::string_view PathParam(std::string_view name) const {
    auto it = PathParams.find(name);
    return it == PathParams.end() ? std::string_view() : std::string_view(it->second);
  }
};

using RouteHandler = std::function<void(net::Request&, net::ResponseWriter&, Context&)>;

}  // namespace apiv1
