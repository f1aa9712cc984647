/*
 * Runs the gateway's server side. Start hands net::Server three callbacks on this Manager:
 * ServeOnLoop on the I/O thread, ServeHTTP on a worker, and CertificateFor for each TLS handshake.
 * A request with a route goes through Answer to the Prepared proxy that MakeEntry built; other
 * requests go to the panel's handlers. The Set* calls and Configure must come before Start, which
 * copies the certificate fallback once. Route certificates are cached by file contents, and the
 * certificate manager's answers are cached by certificate identity.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "panel/config/config.h"
#include "panel/services/gateway/gateway.h"
#include "panel/services/tlsmgr/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/proxy.h"
#include "pkg/net/server.h"

namespace gateway {

using IdentityPtr = std::shared_ptr<const net::TlsIdentity>;

Manager::Manager(TokenBucket::Clock clock) : Manager(Options{.clock = std::move(clock)}) {}

// clock_ is declared before opts_, so it is copied from opts before opts is moved from.
Manager::Manager(Options opts)
    : clock_(opts.clock), opts_(std::move(opts)), upstreams_(std::make_shared<net::UpstreamPool>()) {}

Manager::~Manager() {
  // The server's threads call back into this object; they end first.
  if (srv_) srv_->Close();
  srv_.reset();
}

void Manager::SetPanelHandler(net::Handler handler) {
  std::unique_lock lock(panel_mu_);
  panel_handler_ = std::move(handler);
}

void Manager::SetPanelLoopHandler(LoopHandler handler) {
  std::unique_lock lock(panel_mu_);
  panel_loop_handler_ = std::move(handler);
}

void Manager::SetCertFallback(net::CertificateCallback callback) {
  std::unique_lock lock(panel_mu_);
  cert_fallback_ = std::move(callback);
}

base::Status Manager::Start() {
  std::lock_guard lock(stop_mu_);
  // started_ is set only on success, so a failed Start may be tried again; a Start after a
  // successful one fails, even after Stop.
  if (started_) return base::Fail("gateway already started");
  net::CertificateCallback fallback;
  {
    std::shared_lock panel_lock(panel_mu_);
    fallback = cert_fallback_;
  }
  net::ServerOptions so;
  so.read_timeout = opts_.read_timeout;
  so.write_timeout = opts_.write_timeout;
  so.idle_timeout = opts_.idle_timeout;
  so.io_threads = opts_.io_threads;
  so.name = "gateway";
  so.loop_handler = [this](net::Request& r, net::ResponseWriter& w) { return ServeOnLoop(r, w); };
  so.certificate = [this, fallback = std::move(fallback)](const std::string& server_name) {
    return CertificateFor(server_name, fallback);
  };
  auto srv = std::make_unique<net::Server>([this](net::Request& r, net::ResponseWriter& w) { ServeHTTP(r, w); },
                                           std::move(so));
  if (auto s = srv->Listen(opts_.listen); !s) {
    // The port is the text after the last ':', for example "443" from ":443".
    std::string port = opts_.listen.substr(opts_.listen.rfind(':') + 1);
    return base::Fail(s.error().Wrap(fmt::format("port {} is not available", port)));
  }
  // Leaving on a failure below drops srv, which closes the listener.
  if (auto s = LoadRoutes(); !s) return base::Fail(s.error().Wrap("failed to load gateway routes"));
  if (auto s = srv->Start(); !s) return s;
  base::Logf("[gateway] Starting HTTPS gateway on {} with SNI TLS", opts_.listen);
  srv_ = std::move(srv);
  // Port reports 0 until this point.
  started_ = true;
  return {};
}

void Manager::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (srv_) srv_->Close();
}

int Manager::Port() const {
  std::lock_guard lock(stop_mu_);
  return srv_ ? srv_->Port() : 0;
}

namespace {

// The host of a VM address without an IPv6 literal's brackets.
std::string Bare(const Target& target) {
  const std::string& h = target.host;
  // "[fd00::5]" becomes "fd00::5". Hosts of two characters or fewer, and hosts without a leading
  // bracket, are returned unchanged.
  return h.size() > 2 && h.front() == '[' ? h.substr(1, h.size() - 2) : h;
}

bool IsIPLiteral(const std::string& host) {
  // An in6_addr is large enough for either address family.
  in6_addr any;
  return inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

}  // namespace

bool Manager::ServeOnLoop(net::Request& r, net::ResponseWriter& w) {
  std::shared_ptr<const Prepared> p = Find(r.host);
  if (!p) {
    std::shared_lock lock(panel_mu_);
    // The loop handler runs while panel_mu_ is held shared, so the setters wait for it to finish.
    return panel_loop_handler_ && panel_loop_handler_(r, w);
  }
  // A VM address that is a name is dialled with a blocking lookup, so the request is left to a
  // worker.
  if (p->name) return false;
  Answer(*p, r, w);
  return true;
}

void Manager::ServeHTTP(net::Request& r, net::ResponseWriter& w) {
  // Requests sent here from the loop include routes whose VM address is a name; those block on
  // their dial.
  if (std::shared_ptr<const Prepared> p = Find(r.host)) {
    Answer(*p, r, w);
    return;
  }
  net::Handler panel;
  {
    std::shared_lock lock(panel_mu_);
    // The handler is copied so it runs without panel_mu_ held.
    panel = panel_handler_;
  }
  if (panel)
    panel(r, w);
  else
    net::Error(w, 502, "No route for this hostname");
}

void Manager::Answer(const Prepared& p, net::Request& r, net::ResponseWriter& w) {
  // The bucket is charged first, so a 503 or 500 answer still spends a token.
  Outcome o = DecideFor(p);
  if (o == Outcome::kRateLimited) return net::Error(w, 429, "Rate limit exceeded");
  if (o == Outcome::kSocketMissing) return net::Error(w, 503, "Application socket not ready");
  // A null proxy means VMTarget refused the route's address.
  if (!p.proxy) return net::Error(w, 500, "Invalid route");
  p.proxy->Serve(r, w);
}

Manager::Entry Manager::MakeEntry(Route route) const {
  auto p = std::make_shared<Prepared>();
  p->rate_key = route.VMUsername;
  p->socket_path = route.SocketPath;
  net::ReverseProxyOptions po;
  if (route.SocketPath.empty()) {
    auto target = VMTarget(route.PrivateIP);
    // An unparsable address gets no proxy, and name stays false; its requests are answered on the
    // loop with a 500.
    if (!target) return {std::move(route), std::move(p)};
    std::string bare = Bare(*target);
    // A VM address that is a name is looked up when dialled, which blocks.
    p->name = !IsIPLiteral(bare);
    // IP literals share pooled connections; a named address is dialled fresh for each request.
    if (!p->name) {
      po.upstream = {.host = std::move(bare), .port = target->port};
      po.connect_timeout = opts_.dial_timeout;
      po.pool = upstreams_;
    } else {
      // A name needs a lookup, which blocks: that stays on the worker.
      po.dial = [t = std::move(*target), timeout = opts_.dial_timeout](const net::Request&) {
        return net::DialTCP(t.host, t.port, timeout);
      };
    }
  } else {
    po.upstream = {.unix_path = route.SocketPath};
    po.pool = upstreams_;
  }
  // Each Cookie header keeps only its other cookies and is dropped when none remain: "a=1;
  // tavrinx_auth=x" becomes "a=1".
  po.rewrite = [route](const net::Request& in, net::ProxyRequest& out) {
    for (const Header& h : ProxyHeaders(route, in.host, in.remote_addr)) out.headers.Set(h.name, h.value);
    std::vector<std::string> cookies = out.headers.Values("Cookie");
    if (cookies.empty()) return;
    out.headers.Del("Cookie");
    for (const std::string& c : cookies)
      if (std::string kept = StripSessionCookie(c); !kept.empty()) out.headers.Add("Cookie", kept);
  };
  po.log_prefix = "[gateway] proxy error: ";
  p->proxy = std::make_shared<const net::ReverseProxy>(std::move(po));
  return {std::move(route), std::move(p)};
}

base::Result<IdentityPtr> Manager::CertificateFor(const std::string& server_name,
                                                  const net::CertificateCallback& fallback) {
  // Routes hold only valid host names, so a strange server name finds none
  // and never becomes a path here.
  if (auto route = GetRoute(server_name); route && !route->TLSCert.empty()) {
    // A route certificate that fails to load fails the handshake; it does not fall back.
    auto id = LoadPair(route->TLSCert, KeyPathFor(route->TLSCert));
    if (!id) return base::Fail(id.error().Wrap(fmt::format("cert load {}", route->TLSCert)));
    return id;
  }
  // Names without a route certificate go to the fallback Start took and, without one, to the pair
  // in cert_dir.
  if (fallback) return fallback(server_name);
  auto id = LoadPair(opts_.cert_dir + "/fullchain.pem", opts_.cert_dir + "/privkey.pem");
  if (!id) return base::Fail(id.error().Wrap("fallback cert load"));
  return id;
}

base::Result<IdentityPtr> Manager::LoadPair(const std::string& cert_path, const std::string& key_path) {
  // Both files are read on every handshake, outside the lock.
  auto cert = base::ReadFile(cert_path);
  if (!cert) return base::Fail(cert.error());
  auto key = base::ReadFile(key_path);
  if (!key) return base::Fail(key.error());
  std::lock_guard lock(pairs_mu_);
  LoadedPair& p = pairs_[cert_path];
  // The cache is keyed by certificate path; the TLS context is reused only when both file contents
  // are unchanged.
  if (p.identity && p.cert_pem == *cert && p.key_pem == *key) return p.identity;
  auto id = net::TlsIdentity::FromPEM(*cert, *key);
  if (!id) {
    // A failed parse clears the entry, so the next handshake parses again.
    p = {};
    return base::Fail(id.error());
  }
  p = {std::move(*cert), std::move(*key), *id};
  return p.identity;
}

net::CertificateCallback CertificateManagerCallback(tlsmgr::Manager& certificates) {
  struct Cache {
    std::mutex mu;
    std::map<const tlsmgr::Certificate*, std::pair<std::weak_ptr<const tlsmgr::Certificate>, IdentityPtr>> ids;
  };
  auto cache = std::make_shared<Cache>();
  // The manager is captured by reference and must outlive the callback.
  return [&certificates, cache](const std::string& server_name) -> base::Result<IdentityPtr> {
    auto cert = certificates.GetCertificate(server_name);
    if (!cert) return base::Fail(cert.error());
    const tlsmgr::CertificatePtr& c = *cert;
    {
      std::lock_guard lock(cache->mu);
      auto it = cache->ids.find(c.get());
      // The weak_ptr check keeps a new certificate that reuses a freed one's address from getting
      // the old identity.
      if (it != cache->ids.end() && it->second.first.lock() == c) return it->second.second;
    }
    // Built outside the lock: two handshakes may both build, and the later store wins.
    auto id = net::TlsIdentity::FromPEM(c->cert_chain_pem, c->key_pem);
    if (!id) return base::Fail(id.error());
    std::lock_guard lock(cache->mu);
    // Certificates the manager no longer holds (renewed, replaced) go.
    std::erase_if(cache->ids, [](const auto& e) { return e.second.first.expired(); });
    cache->ids[c.get()] = {c, *id};
    return *id;
  };
}

void Configure(net::Handler panel_router, LoopHandler panel_loop) {
  Manager& m = GetManager();
  m.SetPanelHandler(std::move(panel_router));
  m.SetPanelLoopHandler(std::move(panel_loop));
  m.SetCertFallback(CertificateManagerCallback(tlsmgr::GetManager()));
  // Read from configuration at this call; later changes to the configured domain are not seen.
  m.SetPanelDomain(config::Get()->Domain);
}

base::Result<Target> VMTarget(std::string_view private_ip) {
  // ip_addresses is a comma-separated list; the first one serves the web.
  std::string addr(base::TrimView(private_ip.substr(0, private_ip.find(','))));
  in6_addr v6;
  // A bare IPv6 address is bracketed so that its colons are not read as a port.
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) addr = "[" + addr + "]";
  std::string text = "http://" + addr;  // the parsed view points into it
  auto url = boost::urls::parse_uri(text);
  if (!url || url->host().empty()) return base::Fail("invalid route address {}", private_ip);
  Target t{url->host(), 80};
  if (url->has_port()) {
    if (url->port_number() == 0) return base::Fail("invalid route address {}", private_ip);
    t.port = url->port_number();
  }
  return t;
}

}  // namespace gateway
