// The process's one table of HTTP routes. The `ssl` and `vnc` subcommands
// register their routes on it; the port-80 server (LaunchHTTP) and the VNC
// relay serve it. Register before serving; serving is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/server.h"

namespace vm {

class RouteTable {
 public:
  // A pattern ending in "/" takes every path below it as well; any other
  // pattern takes its path exactly. The longest match wins.
  void Handle(std::string pattern, net::Handler handler);
  // Runs the matching handler, or answers 404.
  void Serve(net::Request& r, net::ResponseWriter& w) const;

 private:
  std::vector<std::pair<std::string, net::Handler>> routes_;
};

RouteTable& Routes();

// Logs "Starting HTTP SSL proxy on port 80" and serves Routes() over plain
// HTTP on listen (every address when the host is empty) on the server's own
// threads until the caller closes or destroys it. Fails when the address
// cannot be bound.
base::Result<std::unique_ptr<net::Server>> ServeHTTP(const std::string& listen = ":80");

}  // namespace vm
