/*
 * Keeps the HTTP routes in one process-wide table and dispatches each request to the handler whose
 * pattern best matches its path; ServeHTTP binds a server that passes every request through
 * Routes().
 */
#include "agent/http_routes.h"

#include <memory>

#include "pkg/base/log.h"
#include "pkg/net/server.h"

namespace vm {

void RouteTable::Handle(std::string pattern, net::Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

void RouteTable::Serve(net::Request& r, net::ResponseWriter& w) const {
  const net::Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : routes_) {
    bool match = pattern.ends_with('/') ? r.path.starts_with(pattern) : r.path == pattern;
    // With >=, a later registration of an equally long pattern replaces an earlier one; on path
    // "/vnc/ws", the exact pattern "/vnc/ws" (7 characters) beats the prefix "/vnc/" (5).
    if (match && pattern.size() >= best_len) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (!best) return net::Error(w, 404, "404 page not found");
  (*best)(r, w);
}

RouteTable& Routes() {
  static RouteTable* t = new RouteTable();  // handler threads outlive main
  return *t;
}

base::Result<std::unique_ptr<net::Server>> ServeHTTP(const std::string& listen) {
  // Logged as is, whatever address listen names.
  base::LogLine("Starting HTTP SSL proxy on port 80");
  auto srv = std::make_unique<net::Server>([](net::Request& r, net::ResponseWriter& w) { Routes().Serve(r, w); });
  if (auto st = srv->Listen(listen); !st) return base::Fail(st.error());
  if (auto st = srv->Start(); !st) return base::Fail(st.error());
  return srv;
}

}  // namespace vm
