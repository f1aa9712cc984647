// A reverse proxy for HTTP/1.1 upstreams. The handler that calls Serve
// returns at once: the exchange continues on the connection's I/O thread,
// streaming the request body up and the answer down as they come, and
// protocol upgrades (WebSocket) become a byte pipe in both directions. The
// proxy is immutable after construction and shared by every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/net/http.h"
#include "pkg/net/websocket.h"

namespace net {

// The request as it goes upstream; the rewrite hook may change any of it.
struct ProxyRequest {
  std::string method;
  std::string target;  // path and query
  Headers headers;     // hop-by-hop fields already removed
};

struct ReverseProxyOptions {
  // Connects to the upstream for one request; runs on the worker thread.
  std::function<base::Result<int>(const Request&)> dial;
  // Prepares the outgoing request. X-Forwarded-For gets ", " and the
  // client's address (without port) appended after this hook, or is set to
  // it when the hook leaves none.
  std::function<void(const Request&, ProxyRequest&)> rewrite{};
  // Header fields removed from the answer before it goes back.
  std::vector<std::string> strip_response_headers{};
  // Upstream answer headers must arrive within this.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(0)};
  std::string log_prefix = "[proxy] ";
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions opts)
      : opts_(std::make_shared<const ReverseProxyOptions>(std::move(opts))) {}
  // Forwards r. An upstream that cannot be reached or fails before its answer
  // began gives 502 with an empty body and a log line.
  void Serve(Request& r, ResponseWriter& w) const;

 private:
  std::shared_ptr<const ReverseProxyOptions> opts_;
};

}  // namespace net
