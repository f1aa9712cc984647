// The HTTPS gateway's routing core: the route table (running VMs and
// application sockets), the per-route request buckets and the decisions and
// header rewrite of each request. The TLS listener and the reverse proxy
// that carry these decisions out sit on the HTTP server library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace gateway {

inline constexpr const char* kCertDir = "/etc/tavrinx/ssl";
// The panel's session cookie; never handed to a VM or an application.
inline constexpr std::string_view kSessionCookie = "tavrinx_auth";

struct Route {
  std::string Hostname;
  std::string VMUsername;  // rate key; the application's name for a socket route
  std::string PrivateIP;
  std::string SocketPath;  // non-empty: an application route
  std::string TLSCert;
};

// 100 tokens a second, 50 at most, starts full; never waits.
class TokenBucket {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds, monotonic
  explicit TokenBucket(Clock clock, double rate = 100, double burst = 50);
  bool Allow();

 private:
  std::mutex mu_;
  Clock clock_;
  double rate_, burst_, tokens_;
  int64_t last_;
};

int64_t MonotonicNanos();

// What a request gets.
enum class Outcome { kPanel, kRateLimited, kSocketMissing, kProxy };
struct Decision {
  Outcome outcome = Outcome::kPanel;
  Route route;  // for kProxy
};

class Manager {
 public:
  explicit Manager(TokenBucket::Clock clock = MonotonicNanos) : clock_(std::move(clock)) {}

  // The panel's own domain: a route for it is never loaded, or a VM could
  // take the panel's logins under the panel's certificate.
  void SetPanelDomain(std::string domain);

  void AddRoute(const std::string& vm_username, const std::string& hostname, const std::string& address);
  void AddSocketRoute(const std::string& app_name, const std::string& hostname, const std::string& socket_path);
  void RemoveRoute(const std::string& hostname);
  void SetTLSCert(const std::string& hostname, const std::string& cert_path);
  std::optional<Route> GetRoute(const std::string& hostname) const;
  std::vector<Route> ListRoutes() const;

  // Reads running VMs and application hosts from the shared database and
  // replaces the table.
  base::Status LoadRoutes();

  // Host header -> what to do with the request.
  Decision Decide(std::string_view host_header);
  // The bucket of a rate key, made on first use.
  std::shared_ptr<TokenBucket> RateLimiter(const std::string& key);

 private:
  bool Acceptable(const std::string& hostname) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Route> routes_;
  std::string panel_domain_;  // guarded by mu_
  std::mutex rate_mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>> rate_limiters_;
  TokenBucket::Clock clock_;
};

Manager& GetManager();

// The header changes of a proxied request, in the order applied. client is
// the connection's address and port.
struct Header {
  std::string name, value;
};
std::vector<Header> ProxyHeaders(const Route& route, std::string_view received_host, std::string_view client);
// The address part of "ip:port" / "[v6]:port".
std::string ClientIP(std::string_view client);
// A Cookie header without the panel's session cookie; empty when nothing
// else is left (the header is then dropped).
std::string StripSessionCookie(std::string_view cookie_header);
// The key file of a route certificate: the first "fullchain.pem" becomes
// "privkey.pem".
std::string KeyPathFor(std::string cert_path);

}  // namespace gateway
