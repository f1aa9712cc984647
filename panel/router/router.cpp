/*
 * Routes every panel request to the handler for its path. A Router takes its options, the API
 * route table and the endpoint slots at construction, falling back to apiv1::DefaultRoutes and
 * DefaultEndpoints when the options leave them null, so whatever opts.api and opts.endpoints point
 * at must outlive it. ServeHTTP sets the security headers first, then tests the decoded path
 * against exact paths and prefixes in a fixed order, the first match winning, and hands each
 * family to one private Serve method. ServeOnLoop is a narrower front for node files already in
 * the file cache, and it restores the writer whenever it declines.
 */
#include "panel/router/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/front.h"
#include "panel/handlers/apiv1/origin.h"
#include "panel/handlers/apiv1/json.h"
#include "panel/middleware/caller.h"
#include "panel/middleware/remote_addr.h"
#include "panel/services/authops/captcha.h"
#include "panel/static/static.h"

namespace router {

// Iterated in this order by ServeHTTP, ServeOnLoop and the tests, which compare every pair on each
// answer, so a changed value changes every response.
const std::pair<std::string_view, std::string_view> kSecurityHeaders[5] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
     "connect-src 'self' wss: https:; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
     "form-action 'self'"},
};

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The answer of an Endpoints slot that no Register function filled.
void NotBuilt(net::ResponseWriter& w) { net::Error(w, 501, "Not Implemented"); }

// "/<prefix>/<name>" with a name that is not empty and holds no "/": the name.
std::optional<std::string_view> SingleSegment(std::string_view path, std::string_view prefix) {
  // For example "/vm/web1" with prefix "/vm/" gives "web1", while "/vms" gives nothing.
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view name = path.substr(prefix.size());
  // "/vm/" leaves an empty name and "/vm/web1/disks" holds a slash, so neither is a detail page.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

// The path is decoded; whatever it holds goes back out escaped, so it can
// never break the Location header.
std::string DetailTarget(std::string_view base, std::string_view name, std::string_view raw_query) {
  // A decoded CR LF in the name comes back as "%0D%0A", so "/vm/a%0d%0aSet-Cookie:..." redirects
  // to one escaped segment under "/vms/".
  std::string target = std::string(base) + boost::urls::encode(name, boost::urls::pchars);
  // The query is appended exactly as the request carried it, behind a single "?".
  if (!raw_query.empty()) target += "?" + std::string(raw_query);
  return target;
}

}  // namespace

std::string VMDetailV2Path(std::string_view path, std::string_view raw_query) {
  auto name = SingleSegment(path, "/vm/");
  // "/vm/create" is itself a page route, so it stays with the application instead of redirecting
  // to a VM named "create".
  if (!name || path == "/vm/create") return "";
  return DetailTarget("/vms/", *name, raw_query);
}

std::string NodeDetailV2Path(std::string_view path, std::string_view raw_query) {
  auto host = SingleSegment(path, "/node/");
  // Both "/node/add" and "/node/create" keep their own pages.
  if (!host || path == "/node/add" || path == "/node/create") return "";
  return DetailTarget("/nodes/", *host, raw_query);
}

// files_root, api, endpoints and session keep their defaults from Options.
Options OptionsFromConfig(const config::Config& cfg) {
  Options o;
  o.domain = cfg.Domain;
  o.vmDetailV2Enabled = cfg.VMDetailV2Enabled;
  o.vmListsV2Enabled = cfg.VMListsV2Enabled;
  o.nodeDetailV2Enabled = cfg.NodeDetailV2Enabled;
  return o;
}

const Endpoints& DefaultEndpoints() {
  // A function-local static, so the five Register functions run once, on the first call, and the
  // language makes that first initialisation safe across threads.
  static const Endpoints kEndpoints = [] {
    Endpoints e;
    RegisterEventStreams(e);
    RegisterConsoles(e);
    RegisterMetricsStreams(e);
    RegisterNodeStreams(e);
    RegisterContainerEndpoints(e);
    return e;
  }();
  return kEndpoints;
}

// opts_ is declared before api_ and endpoints_, so it is already moved in when their initialisers
// read it; reordering the members would read a moved-from Options.
Router::Router(Options opts)
    : opts_(std::move(opts)),
      api_(opts_.api ? *opts_.api : apiv1::DefaultRoutes()),
      endpoints_(opts_.endpoints ? *opts_.endpoints : DefaultEndpoints()),
      streams_{
          {"/events", &Endpoints::SSEEvents},
          {"/events/vm", &Endpoints::SSEVMStats},
          {"/events/vms", &Endpoints::SSEVMStats},
          {"/events/container", &Endpoints::SSEContainerStats},
          {"/events/nodes", &Endpoints::SSEServerStats},
          {"/events/tasks", &Endpoints::SSETasks},
          {"/events/syslog", &Endpoints::SSESyslog},
      },
      pages_{"/nodes", "/node/add", "/vms",     "/vm/create", "/users",      "/settings",
             "/profile", "/syslog", "/isos", "/containers", "/containers/new", "/tasks"} {}

// Captures this, so the returned handler is only valid while the Router lives.
net::Handler Router::Handler() const {
  return [this](net::Request& r, net::ResponseWriter& w) { ServeHTTP(r, w); };
}

std::function<bool(net::Request&, net::ResponseWriter&)> Router::LoopHandler() const {
  return [this](net::Request& r, net::ResponseWriter& w) { return ServeOnLoop(r, w); };
}

bool Router::ServeOnLoop(net::Request& r, net::ResponseWriter& w) const {
  std::string_view p = r.path;
  // A ".go" path is declined, so a worker's ServeStatic answers it with 403.
  if (!p.starts_with("/files/") || p.ends_with(".go")) return false;
  for (const auto& [name, value] : kSecurityHeaders) w.Header().Set(name, value);
  // "/files/vm" looks up "/vm" under files_root.
  if (webstatic::ServeCachedFile(w, r, opts_.files_root, p.substr(std::string_view("/files").size()))) return true;
  // Left to a worker: the writer must be as the server handed it over.
  for (const auto& [name, value] : kSecurityHeaders) w.Header().Del(name);
  // Returns false, so the request goes to a worker's ServeHTTP.
  return false;
}

void Router::ServeHTTP(net::Request& r, net::ResponseWriter& w) const {
  for (const auto& [name, value] : kSecurityHeaders) w.Header().Set(name, value);

  const std::string_view p = r.path;
  // An empty slot answers 501 through NotBuilt.
  auto run = [&](const net::Handler& h) { h ? h(r, w) : NotBuilt(w); };

  // "/api/v1x" matches neither test and ends up at ServeApp.
  if (p == "/api/v1" || p.starts_with("/api/v1/")) return ServeAPIV1(r, w);
  if (p == "/captcha") return ServeCaptcha(r, w);
  if (p.starts_with("/captcha/")) return ServeCaptchaMedia(r, w);
  if (p.starts_with("/pages/") || p.starts_with("/partials/")) return net::Error(w, 404, kNotFound);
  // Any "/events" prefix, "/eventsource" too; ServeEventStream answers 404 for those not in
  // streams_.
  if (p.starts_with("/events")) return ServeEventStream(r, w);
  if (p.starts_with("/files/")) return ServeStatic(r, w);
  if (p.starts_with("/api/vm/")) {
    // Other "/api/vm/" paths get an empty 200.
    if (p.ends_with("/deploy")) return run(endpoints_.HandleDeployWebhook);
    return w.WriteHeader(200);
  }
  if (p == "/ws/stats" || p == "/stats") return ServeStatsWebSocket(r, w);
  if (p == "/internal/task-notify") return ServeInternalTaskNotify(r, w);
  if (p == "/internal/console/consume") return ServeInternalConsoleConsume(r, w);
  if (p == "/pty") return run(endpoints_.PTYWebSocket);
  if (p == "/pty-container") return run(endpoints_.ContainerPTYWebSocket);
  if (pages_.contains(p) || p.starts_with("/vm/") || p.starts_with("/node/") || p.starts_with("/user/"))
    return ServePage(r, w);
  // Every remaining absolute path gets the application, so the ServeStatic below only sees paths
  // without a leading slash.
  if (p.starts_with("/")) return ServeApp(r, w);
  ServeStatic(r, w);
}

void Router::ServeAPIV1(net::Request& r, net::ResponseWriter& w) const {
  // Refused before the API table or any session is touched.
  if (!apiv1::OriginAllowed(r, opts_.domain))
    return apiv1::WriteError(w, 403, apiv1::code::kForbidden, "Cross-site request refused");
  apiv1::ServeAPI(r, w, opts_.domain, api_, opts_.session);
}

void Router::ServeCaptcha(net::Request&, net::ResponseWriter& w) const {
  // Created for any method; the tests get fresh ids for GET and POST alike.
  auto id = authops::GetCaptchas().New();
  if (!id) return net::Error(w, 500, "Internal Server Error");
  boost::json::object body;
  body.emplace("captcha_id", *id);
  auto text = apiv1::MarshalJSON(body);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*text + "\n");
}

void Router::ServeCaptchaMedia(net::Request& r, net::ResponseWriter& w) const {
  // The media name is everything after "/captcha/", such as "<id>.png"; an unknown name is a plain
  // 404.
  auto media = authops::GetCaptchas().Media(std::string_view(r.path).substr(std::string_view("/captcha/").size()));
  if (!media) return net::Error(w, 404, kNotFound);
  w.Header().Set("Content-Type", media->content_type);
  w.Header().Set("Content-Length", std::to_string(media->body.size()));
  w.WriteHeader(200);
  (void)w.Write(media->body);
}

void Router::ServeEventStream(net::Request& r, net::ResponseWriter& w) const {
  // In stream mode only a gate refusal ends the request; other callers, a suspended or deleted
  // account among them, still open the stream with the identity IdentifyCaller left, and their
  // session rows are kept.
  middleware::Caller caller = middleware::IdentifyCaller(r, middleware::CallerMode::kStream, opts_.session);
  if (caller.Refused == middleware::Refusal::kGate) return net::Error(w, 403, caller.RefusalDetail);
  handlers::RequestContext ctx;
  ctx.Domain = opts_.domain;
  ctx.Module = "sse";
  ctx.RemoteAddr = std::move(caller.RemoteAddr);
  ctx.SessionData = std::move(caller.SessionData);
  ctx.User = std::move(caller.User);
  ctx.Session = std::move(caller.Session);

  std::string_view p = r.path;
  auto it = streams_.end();
  // "/events/tasks/" is tried as "/events/tasks" first, then as given.
  if (p.ends_with('/')) it = streams_.find(p.substr(0, p.size() - 1));
  if (it == streams_.end()) it = streams_.find(p);
  if (it == streams_.end()) return net::Error(w, 404, kNotFound);
  // streams_ maps the path to a member pointer, which selects the slot within endpoints_.
  const handlers::StreamHandler& h = endpoints_.*(it->second);
  if (!h) return NotBuilt(w);
  h(r, w, ctx);
}

void Router::ServeStatic(net::Request& r, net::ResponseWriter& w) const {
  std::string_view p = r.path;
  // Checked before any file lookup, so the 403 answers for ".go" files that do exist.
  if (p.ends_with(".go")) return net::Error(w, 403, "Forbidden");
  if (p.starts_with("/files/")) return webstatic::ServeFile(w, r, opts_.files_root, p.substr(std::string_view("/files").size()));
  webstatic::ServeStatic(w, r, p);
}

void Router::ServeApp(net::Request& r, net::ResponseWriter& w) const {
  // Asset paths are served as they are and may 404; only non-asset paths fall back to
  // "index.html".
  if (std::string_view(r.path).starts_with("/assets/")) return webstatic::ServeStatic(w, r, r.path);
  webstatic::ServeStatic(w, r, "/index.html");
}

void Router::ServePage(net::Request& r, net::ResponseWriter& w) const {
  std::string target;
  // The VM redirect is tried before the node one; a path can only match one prefix, so the order
  // never picks between two targets.
  if (opts_.vmDetailV2Enabled) target = VMDetailV2Path(r.path, r.raw_query);
  // The VM list stage would only send "/vms" to itself; it leaves every path
  // to the application.
  if (target.empty() && opts_.nodeDetailV2Enabled) target = NodeDetailV2Path(r.path, r.raw_query);
  // A 302 carries no Set-Cookie, because no session is read on this path.
  if (!target.empty()) return net::Redirect(w, r, target, 302);
  ServeApp(r, w);
}

void Router::ServeStatsWebSocket(net::Request& r, net::ResponseWriter& w) const {
  // No session is identified here: the context holds the domain, the module and the client address
  // only.
  handlers::RequestContext ctx;
  ctx.Domain = opts_.domain;
  ctx.Module = "stats_ws";
  ctx.RemoteAddr = middleware::GetRemoteAddr(r);
  if (!endpoints_.StatsWebSocket) return NotBuilt(w);
  endpoints_.StatsWebSocket(r, w, ctx);
}

void Router::ServeInternalTaskNotify(net::Request& r, net::ResponseWriter& w) const {
  // The socket's peer is checked, not forwarded headers, so a forwarded loopback address from
  // outside is still refused.
  if (!middleware::IsLoopbackPeer(r)) return net::Error(w, 403, "Forbidden");
  if (!endpoints_.InternalTaskNotify) return NotBuilt(w);
  endpoints_.InternalTaskNotify(r, w, opts_.domain);
}

void Router::ServeInternalConsoleConsume(net::Request& r, net::ResponseWriter& w) const {
  if (!middleware::IsLoopbackPeer(r)) return net::Error(w, 403, "Forbidden");
  if (!endpoints_.InternalConsoleConsume) return NotBuilt(w);
  endpoints_.InternalConsoleConsume(r, w);
}

}  // namespace router
