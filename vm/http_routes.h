// The process's one table of HTTP routes. The `ssl` and `vnc` subcommands
// register their routes on it; the port-80 server (LaunchHTTP) and the VNC
// relay serve it. Register before serving; serving is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/queue.h"
#include "pkg/net/http.h"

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
// HTTP on listen (every address when the host is empty) from a thread of its
// own. The server ends only when it cannot be bound; that error goes on
// result, on which the caller waits.
void LaunchHTTP(std::shared_ptr<base::Queue<base::Error>> result, const std::string& listen = ":80");

}  // namespace vm
