// The panel's single request handler. ServeHTTP sets the five security
// headers on every answer before anything else, then dispatches by the
// decoded path: the REST API front, the captcha, event streams, node files,
// the deploy webhook, the statistics WebSocket, two loopback-only internal
// endpoints, the console WebSockets, and the web application (page routes
// with their optional redirects, everything else "index.html" or a file).
//
// A Router is built once by start-up and only read afterwards: ServeHTTP is
// safe from any number of request threads (the gateway's and port 80's).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "panel/config/config.h"
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/request_context.h"
#include "panel/middleware/session.h"
#include "pkg/net/http.h"

namespace router {

// Handlers of other subsystems that the router reaches. Each subsystem fills
// its own in its Register function (register_*.cpp); an empty slot answers a
// plain 501 until then.
struct Endpoints {
  handlers::StreamHandler SSEEvents, SSETasks, SSESyslog;  // general, task and syslog streams
  handlers::StreamHandler SSEVMStats, SSEContainerStats;   // live VM and container statistics
  handlers::StreamHandler SSEServerStats;                  // live node statistics
  handlers::StreamHandler StatsWebSocket;                  // node agents' statistics channel
  // Loopback only; the router has checked the socket's peer.
  std::function<void(net::Request&, net::ResponseWriter&, const std::string& domain)> InternalTaskNotify;
  net::Handler InternalConsoleConsume;
  net::Handler PTYWebSocket, ContainerPTYWebSocket;  // browser consoles
  net::Handler HandleDeployWebhook;
};

void RegisterEventStreams(Endpoints& e);
void RegisterConsoles(Endpoints& e);
void RegisterMetricsStreams(Endpoints& e);
void RegisterNodeStreams(Endpoints& e);
void RegisterContainerEndpoints(Endpoints& e);
// Every registration applied, built on first use.
const Endpoints& DefaultEndpoints();

struct Options {
  std::string domain;
  bool vmDetailV2Enabled = false;
  bool vmListsV2Enabled = false;
  bool nodeDetailV2Enabled = false;
  // Served under "/files/": the node agent's program files.
  std::string files_root = "/usr/lib/tavrinx/files";
  const apiv1::Routes* api = nullptr;         // null: apiv1::DefaultRoutes()
  const Endpoints* endpoints = nullptr;       // null: DefaultEndpoints()
  middleware::SessionOptions session;         // tests only
};

// domain and the three page flags from the configuration.
Options OptionsFromConfig(const config::Config& cfg);

// The values of the five security headers, in the order they are set.
extern const std::pair<std::string_view, std::string_view> kSecurityHeaders[5];

class Router {
 public:
  explicit Router(Options opts);

  void ServeHTTP(net::Request& r, net::ResponseWriter& w) const;
  // ServeHTTP as a server handler; the router must outlive it.
  net::Handler Handler() const;
  // For a server's I/O thread: answers what ServeHTTP would answer from
  // memory alone (files under "/files/" the file cache checked a moment
  // ago); false, with nothing written, leaves the request to ServeHTTP.
  bool ServeOnLoop(net::Request& r, net::ResponseWriter& w) const;
  // ServeOnLoop as a server's loop handler; the router must outlive it.
  std::function<bool(net::Request&, net::ResponseWriter&)> LoopHandler() const;

 private:
  void ServeAPIV1(net::Request& r, net::ResponseWriter& w) const;
  void ServeCaptcha(net::Request& r, net::ResponseWriter& w) const;
  void ServeCaptchaMedia(net::Request& r, net::ResponseWriter& w) const;
  void ServeEventStream(net::Request& r, net::ResponseWriter& w) const;
  void ServeStatic(net::Request& r, net::ResponseWriter& w) const;
  void ServeApp(net::Request& r, net::ResponseWriter& w) const;
  void ServePage(net::Request& r, net::ResponseWriter& w) const;
  void ServeStatsWebSocket(net::Request& r, net::ResponseWriter& w) const;
  void ServeInternalTaskNotify(net::Request& r, net::ResponseWriter& w) const;
  void ServeInternalConsoleConsume(net::Request& r, net::ResponseWriter& w) const;

  Options opts_;
  const apiv1::Routes& api_;
  const Endpoints& endpoints_;
  // Event stream paths to their slots; the page route set.
  std::map<std::string, handlers::StreamHandler Endpoints::*, std::less<>> streams_;
  std::set<std::string, std::less<>> pages_;
};

// "/vm/<name>" (a name without "/", not "/vm/create") -> "/vms/<name>" and
// "?query" when there is one; else empty.
std::string VMDetailV2Path(std::string_view path, std::string_view raw_query);
// "/node/<host>" (not "/node/add" or "/node/create") -> "/nodes/<host>".
std::string NodeDetailV2Path(std::string_view path, std::string_view raw_query);

}  // namespace router
