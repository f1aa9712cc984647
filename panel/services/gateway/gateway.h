// The HTTPS gateway: one TLS listener (port 443) that picks a certificate
// per handshake and routes each request by its host name, to a running VM's
// web server, to an application's unix socket, or to the panel's router.
// Each VM or application has its own request bucket.
//
// The route table, the buckets and the header rewrite are plain code; the
// listener and the reverse proxy are pkg/net's.
#pragma once

#include <array>
#include <atomic>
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
#include "pkg/net/http.h"
#include "pkg/net/tls.h"

namespace net {
class ReverseProxy;
class UpstreamPool;
}  // namespace net

namespace net {
class Server;
}
namespace tlsmgr {
class Manager;
}

namespace gateway {

inline constexpr const char* kCertDir = "/etc/tavrinx/ssl";
// The panel's session cookie; never handed to a VM or an application.
inline constexpr std::string_view kSessionCookie = "tavrinx_auth";

struct Target;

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

// A handler run on the listener's I/O thread: true when it answered.
using LoopHandler = std::function<bool(net::Request&, net::ResponseWriter&)>;

// What a request gets.
enum class Outcome { kPanel, kRateLimited, kSocketMissing, kProxy };
struct Decision {
  Outcome outcome = Outcome::kPanel;
  Route route;  // for kProxy
};

struct Options {
  // ":443" listens on every address; tests use "127.0.0.1:0".
  std::string listen = ":443";
  // Holds the last-resort pair "fullchain.pem" / "privkey.pem".
  std::string cert_dir = kCertDir;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Connecting to a VM's web server.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(30)};
  int io_threads = 0;  // 0: one per processor
  TokenBucket::Clock clock = MonotonicNanos;
};

class Manager {
 public:
  explicit Manager(TokenBucket::Clock clock = MonotonicNanos);
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // For hosts without a route; may be set at any time.
  void SetPanelHandler(net::Handler handler);
  // Sees the requests for hosts without a route first, on the I/O thread;
  // what it leaves (false, nothing written) goes to the panel's handler.
  // Must never block.
  void SetPanelLoopHandler(LoopHandler handler);
  // For handshakes whose name has no route certificate; Start takes the
  // value set then.
  void SetCertFallback(net::CertificateCallback callback);

  // Listens, loads the route table and serves on pkg/net's threads.
  base::Status Start();
  // Drops every connection and stops listening; returns once done. Later
  // calls return at once.
  void Stop();
  // The listening port once started (for tests that listen on port 0).
  int Port() const;

  // Every request of the listener that ServeOnLoop left to a worker.
  void ServeHTTP(net::Request& r, net::ResponseWriter& w);
  // Every request of the listener first, on its I/O thread: answers those
  // of routes whose upstream is an address (bucket, 503, proxy) and those
  // the panel's loop handler takes, without a worker; false leaves the
  // request to ServeHTTP (the rest of the panel's hosts, and VM addresses
  // that are names, whose lookup blocks).
  bool ServeOnLoop(net::Request& r, net::ResponseWriter& w);
  // The certificate of one handshake (server name exactly as the client
  // sent it), with the fallback Start took.
  base::Result<std::shared_ptr<const net::TlsIdentity>> CertificateFor(const std::string& server_name,
                                                                      const net::CertificateCallback& fallback);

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
  // What serving a route's requests needs, made when the route is set
  // rather than on every request: its VM address parsed, its proxy.
  struct Prepared {
    std::string rate_key;                            // the route's VMUsername
    std::string socket_path;                         // an application route's
    bool name = false;                               // the VM address is a name: dialling it blocks
    std::shared_ptr<const net::ReverseProxy> proxy;  // null: the address does not parse
    // The rate key's bucket, found on the route's first request; buckets
    // last as long as the manager.
    mutable std::atomic<TokenBucket*> bucket{nullptr};
  };
  struct Entry {
    Route route;
    std::shared_ptr<const Prepared> prepared;
  };

  bool Acceptable(const std::string& hostname) const;
  // The table entry of a route, with what serving it needs; under mu_.
  Entry MakeEntry(Route route) const;
  // The entry for a Host header (lower-cased, port dropped), or null; under
  // mu_.
  const Entry* Lookup(std::string_view host_header) const;
  // What serving the route of a Host header needs, or null when there is no
  // route.
  std::shared_ptr<const Prepared> Find(std::string_view host_header) const;
  // The outcome of one request to a route; takes from its bucket.
  Outcome DecideFor(const Prepared& p);
  void Answer(const Prepared& p, net::Request& r, net::ResponseWriter& w);
  base::Result<std::shared_ptr<const net::TlsIdentity>> LoadPair(const std::string& cert_path,
                                                                const std::string& key_path);

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> routes_;
  std::string panel_domain_;  // guarded by mu_
  std::shared_mutex rate_mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>> rate_limiters_;
  TokenBucket::Clock clock_;
  Options opts_;

  mutable std::shared_mutex panel_mu_;
  net::Handler panel_handler_;
  LoopHandler panel_loop_handler_;
  net::CertificateCallback cert_fallback_;

  // Route certificates are read on every handshake; the TLS context is made
  // again only when the files' contents changed.
  struct LoadedPair {
    std::string cert_pem, key_pem;
    std::shared_ptr<const net::TlsIdentity> identity;
  };
  std::mutex pairs_mu_;
  std::map<std::string, LoadedPair> pairs_;

  mutable std::mutex stop_mu_;  // start, stop and srv_
  bool started_ = false, stopped_ = false;
  std::unique_ptr<net::Server> srv_;
  // Idle connections to VMs and app sockets, shared by every route that
  // names the same address.
  std::shared_ptr<net::UpstreamPool> upstreams_;
};

Manager& GetManager();

// The certificate manager's answers as TLS identities; one identity is made
// per certificate the manager hands out, not per handshake.
net::CertificateCallback CertificateManagerCallback(tlsmgr::Manager& certificates);

// Start-up's wiring of the process-wide gateway, before its Start: the
// panel's router for hosts without a route (and its loop handler, for the
// answers it gives without a worker), the process-wide certificate
// manager as the certificate fallback, and the configured domain as the
// panel's own (no route may take it).
void Configure(net::Handler panel_router, LoopHandler panel_loop = {});

// Where a VM route's requests go: the first address of the route's list,
// port 80 unless the address names one. Fails when "http://" and the address
// is no URL with a host.
struct Target {
  std::string host;
  uint16_t port = 80;
};
base::Result<Target> VMTarget(std::string_view private_ip);

// The header changes of a proxied request, in the order applied. client is
// the connection's address and port. The reverse proxy then appends ", " and
// the address without port to X-Forwarded-For. The values point into the
// arguments (every request makes them: nothing is copied).
struct Header {
  std::string_view name, value;
};
std::array<Header, 5> ProxyHeaders(const Route& route, std::string_view received_host, std::string_view client);
// A Cookie header without the panel's session cookie; empty when nothing
// else is left (the header is then dropped).
std::string StripSessionCookie(std::string_view cookie_header);
// The key file of a route certificate: the first "fullchain.pem" becomes
// "privkey.pem".
std::string KeyPathFor(std::string cert_path);

}  // namespace gateway
