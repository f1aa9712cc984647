/*
 * Serves the administrators' node statistics stream. Anyone else gets 401 before the hub is
 * touched. An administrator gets a hub-only client filtered by the optional hostname, opened with
 * a "servers" frame.
 */
#include "panel/handlers/events/nodes.h"

#include <fmt/format.h>

namespace events {

void SSEServerStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.IsAdmin()) return net::Error(w, 401, "Unauthorized");
  std::string hostname = r.QueryValue("hostname");
  ServeStream(w,
              {.id = fmt::format("server-{}-{}", hostname, UniqueNanos()),
               .filter = hostname,
               .capacity = 64,
               .opening = boost::json::object{{"type", "servers"}},
               .before_open = nullptr,
               .hears = Hears::kHub,
               .viewer = ctx.User},
              o);
}

}  // namespace events
