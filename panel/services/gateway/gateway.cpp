/*
 * Keeps the gateway's route table and per-route request buckets. Routes pass Acceptable and are
 * stored under mu_ as an Entry that pairs the Route with a shared Prepared built by MakeEntry;
 * LoadRoutes replaces the whole table at once. For each request, Lookup lower-cases the Host
 * header and drops its port, and Find or Decide copy the Prepared out under a shared lock.
 * DecideFor then charges the route's TokenBucket and checks an application's socket outside that
 * lock. Buckets live in rate_limiters_ for the manager's life, so a Prepared may cache a raw
 * pointer to one.
 */
#include "panel/services/gateway/gateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "panel/db/db.h"
#include "panel/models/models.h"
#include "panel/utils/validate.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace gateway {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TokenBucket::TokenBucket(Clock clock, double rate, double burst)
    : clock_(std::move(clock)), rate_(rate), burst_(burst), tokens_(burst), last_(clock_()) {}

// Refills by elapsed time and then takes one whole token. With rate 100 and 10 ms elapsed,
// 10,000,000 × 100 / 1e9 adds exactly 1 token, capped at burst.
bool TokenBucket::Allow() {
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  // A clock that stands still or goes back adds nothing, and last_ stays put.
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(now - last_) * rate_ / 1e9);
    last_ = now;
  }
  // A refusal takes nothing, so a fraction such as 0.5 keeps growing toward the next whole token.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void Manager::SetPanelDomain(std::string domain) {
  std::unique_lock lock(mu_);
  panel_domain_ = Lower(domain);
}

// Reads panel_domain_, so callers must already hold mu_. The panel domain is matched
// case-insensitively.
bool Manager::Acceptable(const std::string& hostname) const {
  if (!utils::ValidHostname(hostname)) {
    base::Logf("[gateway] Skipped route for invalid host name {}", db::Quote(hostname));
    return false;
  }
  if (!panel_domain_.empty() && Lower(hostname) == panel_domain_) {
    base::Logf("[gateway] Skipped route for the panel's own domain {}", hostname);
    return false;
  }
  return true;
}

void Manager::AddRoute(const std::string& vm_username, const std::string& hostname, const std::string& address) {
  std::unique_lock lock(mu_);
  if (!Acceptable(hostname)) return;
  // The key keeps the name's case while Lookup lower-cases Host headers, so a name with capitals
  // is reachable by GetRoute but never by a request. A second route for the same name replaces the
  // first.
  routes_[hostname] = MakeEntry(Route{hostname, vm_username, address, "", ""});
  base::Logf("[gateway] Added route: {} -> {} ({})", hostname, address, vm_username);
}

void Manager::AddSocketRoute(const std::string& app_name, const std::string& hostname, const std::string& socket_path) {
  std::unique_lock lock(mu_);
  if (!Acceptable(hostname)) return;
  routes_[hostname] = MakeEntry(Route{hostname, app_name, "", socket_path, ""});
  base::Logf("[gateway] Added socket route: {} -> {} ({})", hostname, socket_path, app_name);
}

void Manager::RemoveRoute(const std::string& hostname) {
  std::unique_lock lock(mu_);
  // Erasing a name that is absent does nothing, but the removal is still logged.
  routes_.erase(hostname);
  base::Logf("[gateway] Removed route: {}", hostname);
}

void Manager::SetTLSCert(const std::string& hostname, const std::string& cert_path) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(hostname);
  // A certificate for a name without a route is dropped silently.
  if (it == routes_.end()) return;
  it->second.route.TLSCert = cert_path;
  base::Logf("[gateway] Set TLS cert for {}: {}", hostname, cert_path);
}

std::optional<Route> Manager::GetRoute(const std::string& hostname) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(hostname);
  // Matches the name exactly as given, without lower-casing, as the TLS handshake sends it.
  if (it == routes_.end()) return std::nullopt;
  return it->second.route;
}

std::vector<Route> Manager::ListRoutes() const {
  std::shared_lock lock(mu_);
  std::vector<Route> out;
  for (const auto& [_, e] : routes_) out.push_back(e.route);
  return out;
}

namespace {

struct AppHost {
  std::string Hostname, AppName, SocketPath, CertPath;
};

// Pairs each selected column name with the AppHost member it fills.
constexpr auto Fields(std::type_identity<AppHost>) {
  return std::tuple{db::F("hostname", &AppHost::Hostname), db::F("app_name", &AppHost::AppName),
                    db::F("socket_path", &AppHost::SocketPath), db::F("cert_path", &AppHost::CertPath)};
}

}  // namespace

base::Status Manager::LoadRoutes() {
  auto vms = db::Select<models::VM>("SELECT * FROM vm WHERE status = 'running'");
  // A failed VM query leaves the current table untouched.
  if (!vms) return base::Fail(vms.error().Wrap("failed to load VM routes"));
  // A failed app_hosts query is not reported: the table then holds only VM routes.
  auto apps = db::Select<AppHost>("SELECT hostname, app_name, socket_path, cert_path FROM app_hosts");
  // The lock is taken before building the table because Acceptable reads panel_domain_ under mu_.
  std::unique_lock lock(mu_);
  std::map<std::string, Entry, std::less<>> routes;
  for (const models::VM& vm : *vms) {
    if (vm.Hostname.empty() || vm.IPAddresses.empty() || !Acceptable(vm.Hostname)) continue;
    routes[vm.Hostname] = MakeEntry(Route{vm.Hostname, vm.Username, vm.IPAddresses, "", ""});
    base::Logf("[gateway] Route: {} -> {} ({})", vm.Hostname, vm.IPAddresses, vm.Username);
  }
  // Applications go in after VMs, so a name that both claim ends up as the socket route.
  if (apps) {
    for (const AppHost& a : *apps) {
      if (a.Hostname.empty() || a.SocketPath.empty() || !Acceptable(a.Hostname)) continue;
      routes[a.Hostname] = MakeEntry(Route{a.Hostname, a.AppName, "", a.SocketPath, a.CertPath});
      base::Logf("[gateway] PaaS route: {} -> {}", a.Hostname, a.SocketPath);
    }
  }
  routes_ = std::move(routes);
  return {};
}

// Another thread may create the bucket between the two locks; operator[] then finds it, and the
// null check keeps that one.
std::shared_ptr<TokenBucket> Manager::RateLimiter(const std::string& key) {
  // Every proxied request asks, from every I/O thread: they look side by
  // side and only a route's first request writes.
  {
    std::shared_lock lock(rate_mu_);
    if (auto it = rate_limiters_.find(key); it != rate_limiters_.end()) return it->second;
  }
  std::lock_guard lock(rate_mu_);
  auto& b = rate_limiters_[key];
  if (!b) b = std::make_shared<TokenBucket>(clock_);
  return b;
}

const Manager::Entry* Manager::Lookup(std::string_view host_header) const {
  // The port is cut at the first ':', so "APP.Example.org:8443" looks up "app.example.org".
  std::string_view name = host_header.substr(0, host_header.find(':'));
  // Every request looks: lower-cased on the stack unless it is very long.
  char buf[256];
  std::string long_key;
  std::string_view key;
  // Names of up to 256 bytes fit buf; the std::less<> comparator lets the string_view key be used
  // without building a std::string.
  if (name.size() <= sizeof buf) {
    for (size_t i = 0; i < name.size(); ++i) buf[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
    key = {buf, name.size()};
  } else {
    long_key = Lower(name);
    key = long_key;
  }
  auto it = routes_.find(key);
  // The pointer points into routes_ and is valid only while mu_ is held.
  return it == routes_.end() ? nullptr : &it->second;
}

std::shared_ptr<const Manager::Prepared> Manager::Find(std::string_view host_header) const {
  std::shared_lock lock(mu_);
  const Entry* e = Lookup(host_header);
  // The shared_ptr keeps the Prepared alive after the lock is released, even if the route is
  // replaced meanwhile.
  return e ? e->prepared : nullptr;
}

Decision Manager::Decide(std::string_view host_header) {
  Route route;
  std::shared_ptr<const Prepared> p;
  {
    std::shared_lock lock(mu_);
    const Entry* e = Lookup(host_header);
    if (!e) return {};
    route = e->route;
    p = e->prepared;
  }
  // Decided outside mu_: the bucket may take rate_mu_, and stat is a system call.
  Outcome o = DecideFor(*p);
  if (o != Outcome::kProxy) return {o, {}};
  return {o, std::move(route)};
}

Outcome Manager::DecideFor(const Prepared& p) {
  if (!p.rate_key.empty()) {
    // Threads racing here all get the same bucket from RateLimiter, so a duplicate store writes
    // the same pointer.
    TokenBucket* b = p.bucket.load(std::memory_order_acquire);
    if (!b) {
      b = RateLimiter(p.rate_key).get();  // rate_limiters_ keeps it
      p.bucket.store(b, std::memory_order_release);
    }
    if (!b->Allow()) return Outcome::kRateLimited;
  }
  if (!p.socket_path.empty()) {
    struct stat st;
    // Only a missing path counts as missing; other stat errors still lead to a proxy attempt.
    if (stat(p.socket_path.c_str(), &st) != 0 && errno == ENOENT) return Outcome::kSocketMissing;
  }
  return Outcome::kProxy;
}

Manager& GetManager() {
  // Never destroyed: connections may still be served while the process
  // exits.
  static Manager* m = new Manager(Options{});
  return *m;
}

// Host is the route's stored name, while X-Forwarded-Host keeps the header as received, including
// its port.
std::array<Header, 5> ProxyHeaders(const Route& route, std::string_view received_host, std::string_view client) {
  return {{
      {"Host", route.Hostname},
      {"X-Real-IP", client},
      {"X-Forwarded-For", client},
      {"X-Forwarded-Proto", "https"},
      {"X-Forwarded-Host", received_host},
  }};
}

std::string StripSessionCookie(std::string_view cookie_header) {
  // Every proxied request with cookies comes here: pieces are views, and
  // only what is kept is copied.
  std::string kept;
  // Using <= also handles the piece after the last ';', and an empty header as one empty piece
  // that is skipped.
  for (size_t start = 0; start <= cookie_header.size();) {
    size_t end = std::min(cookie_header.find(';', start), cookie_header.size());
    std::string_view p = base::TrimView(cookie_header.substr(start, end - start));
    start = end + 1;
    if (p.empty()) continue;
    // Both name and value are trimmed, so " tavrinx_auth =x" is dropped. A piece without '=' is
    // all name.
    std::string_view name = base::TrimView(p.substr(0, p.find('=')));
    if (name == kSessionCookie) continue;
    if (!kept.empty()) kept += "; ";
    kept += p;
  }
  return kept;
}

std::string KeyPathFor(std::string cert_path) {
  size_t at = cert_path.find("fullchain.pem");
  // Only the first occurrence is replaced: "/c/fullchain.pem.d/fullchain.pem" becomes
  // "/c/privkey.pem.d/fullchain.pem".
  if (at != std::string::npos) cert_path.replace(at, std::string_view("fullchain.pem").size(), "privkey.pem");
  return cert_path;
}

}  // namespace gateway
