// The panel server's entry point: the command line, the two one-shot
// commands, the start-up of every service in a fixed order, the port-80
// answers and the stop/restart on signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace startup {

// ---- command line --------------------------------------------------------

// Dispatches on the first argument; returns the exit status (the server only
// returns on a fatal start-up failure).
int Main(int argc, char** argv);

void PrintUsage(std::FILE* out);
void PrintBuildInfo(std::FILE* out);

// The password reset of an account; args are those after "resetpass".
// Returns the exit status.
struct ResetPassOptions {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
int RunResetPass(const std::vector<std::string>& args, const ResetPassOptions& options = {});
// 16 characters: exactly 10 digits, the rest letters.
base::Result<std::string> NewPassword();

// ---- port 80 --------------------------------------------------------------

inline constexpr const char* kChallengeDir = "/tmp/acme/.well-known/acme-challenge";
inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

struct Request {
  std::string path;          // decoded path
  std::string target;        // the request URI as sent (path and query)
  std::string host;          // the Host header as sent
  std::string peer_address;  // the socket's remote address, without port
};
struct Response {
  int status = 200;
  std::string location;  // for redirects
  std::string body;
  std::string file;  // a file to serve instead of body
};
using Handler = std::function<Response(const Request&)>;

// Whether the Host names the local machine and the socket peer is loopback.
bool IsLocalhost(const Request& request);
// The port-80 decisions around the router.
Handler CreateHTTPHandler(Handler router, std::string challenge_dir = kChallengeDir);
// The port-80 server's handler: CreateHTTPHandler's decisions over HTTP, a
// loopback request handed unchanged to the panel's router.
net::Handler Port80Handler(net::Handler router, std::string challenge_dir = kChallengeDir);

// ---- services of later subsystems ---------------------------------------

// What the start-up needs of a service: start it (its error is only logged)
// and stop it (returns once it has stopped).
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
};

// Stands in for a service whose subsystem has not been built yet.
class NoService final : public Service {
 public:
  base::Status Start() override { return {}; }
  void Stop() override {}
};

// The services the start-up starts and stops; each slot holds a do-nothing
// stand-in until its subsystem plugs its real service in.
struct Services {
  std::shared_ptr<Service> certificates;  // the certificate manager
  std::shared_ptr<Service> node_monitor;
  std::shared_ptr<Service> metrics;
  std::shared_ptr<Service> tasks;
  std::shared_ptr<Service> gateway;
  std::shared_ptr<Service> syslog;
  std::shared_ptr<Service> smart;
  std::shared_ptr<Service> log_digest;
  std::shared_ptr<Service> mailer;
  std::shared_ptr<Service> address_prober;  // starts its own thread, never stopped
  // The template download queue: started once the task engine runs, stopped
  // just before it (a queue pass waits for the engine's answers).
  std::shared_ptr<Service> template_queue = std::make_shared<NoService>();
  // The fleet probes: started once the database is connected, after the
  // relays their container-proxy connections go through.
  std::shared_ptr<Service> container_relays = std::make_shared<NoService>();
  std::shared_ptr<Service> health_checks = std::make_shared<NoService>();
  std::function<base::Status()> init_metrics_store = [] { return base::Status{}; };
  std::function<void()> start_template_reverify = [] {};
  std::function<void()> shutdown_consoles = [] {};
  std::function<void()> close_event_streams = [] {};
  // Hands the gateway the panel's router, for hosts without a route of
  // their own, and the router's loop handler, which answers the files it
  // holds on the I/O thread; called before the gateway starts.
  std::function<void(net::Handler, std::function<bool(net::Request&, net::ResponseWriter&)>)> set_panel_handler =
      [](net::Handler, std::function<bool(net::Request&, net::ResponseWriter&)>) {};
};
Services DefaultServices();

// ---- the server -----------------------------------------------------------

struct ServerOptions {
  std::string config_path = "/etc/tavrinx/config.ini";
  std::string schema_path = "/usr/lib/tavrinx/files/db_postgres.sql";
  // Held for the life of the process from before the database step, so a
  // second server on the host never touches the database.
  std::string lock_path = "/var/lib/tavrinx/moxel.lock";
  std::vector<std::string> dirs = {"/tmp/acme", "/etc/nginx/sites-available", "/etc/nginx/sites-enabled"};
  std::chrono::seconds restart_stop_limit{30};
  std::string port80_address = ":80";
};

// Runs the start-up and then blocks for ever; the signal watchers end the
// process. Returns 1 on a fatal start-up failure.
int RunServer(const ServerOptions& options, Services services);

// Takes an exclusive lock on the file (created when missing, parents too);
// the descriptor stays open for the life of the process.
base::Status TakeLock(const std::string& path);

}  // namespace startup
