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
#include <vector>

#include "pkg/net/http.h"
#include "pkg/net/websocket.h"

namespace net {

namespace internal {
class LoopUpstreams;
}

// The request as it goes upstream; the rewrite hook may change any of it.
struct ProxyRequest {
  std::string method;
  std::string target;  // path and query
  Headers headers;     // hop-by-hop fields already removed
};

struct UpstreamPoolOptions {
  // Idle connections kept per upstream address; one more is closed.
  size_t max_idle_per_upstream = 64;
  // An idle connection unused this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
};

// Idle upstream connections by upstream address, reused by every proxy that
// is given the same pool (routes and VMs that share an address share them).
// Safe from any thread. The proxy keeps the connections its exchanges on a
// server's I/O loop leave on that loop, so the next request there takes one
// without a lock or a hand-over between threads: the cap and the idle limit
// then hold for each loop.
class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamPoolOptions opts = {});
  ~UpstreamPool();  // closes what is idle
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The most recently kept connection to key that the upstream has not
  // closed (the caller owns it), or -1.
  int Take(const std::string& key);
  // Keeps fd for key, or closes it when key already has its share.
  void Put(const std::string& key, int fd);
  // Kept here and on every loop.
  size_t Idle() const;

  struct State;

 private:
  friend class internal::LoopUpstreams;
  std::shared_ptr<State> st_;
};

// Where the proxy connects when no dial function is set: TCP to an address
// (not a name) and port, or a unix socket.
struct UpstreamAddress {
  std::string host{};  // IPv4 or IPv6, brackets allowed
  uint16_t port = 0;
  std::string unix_path{};  // set: a unix socket, host and port unused
  std::string Key() const;
};

struct ReverseProxyOptions {
  // Connects to the upstream for one request; runs on the worker thread.
  // Unset: the proxy connects to `upstream` from the I/O thread instead.
  std::function<base::Result<int>(const Request&)> dial{};
  // Prepares the outgoing request. X-Forwarded-For gets ", " and the
  // client's address (without port) appended after this hook, or is set to
  // it when the hook leaves none.
  std::function<void(const Request&, ProxyRequest&)> rewrite{};
  // Unset: X-Forwarded-For is left as the rewrite hook made it, for a relay
  // that must pass upstream exactly the header fields it chose.
  bool forwarded_for = true;
  // Header fields removed from the answer before it goes back.
  std::vector<std::string> strip_response_headers{};
  // Upstream answer headers must arrive within this.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(0)};
  std::string log_prefix = "[proxy] ";
  UpstreamAddress upstream{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Set: upstream connections of ordinary exchanges that end cleanly are kept
  // here and reused (upgrades keep their own). A kept connection that fails
  // before its answer began is tried once more on a new one when the request
  // is safe to repeat and has no body.
  std::shared_ptr<UpstreamPool> pool{};
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions opts);
  // Forwards r. An upstream that cannot be reached or fails before its answer
  // began gives 502 with an empty body and a log line.
  void Serve(Request& r, ResponseWriter& w) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace net
