#include "panel/services/node/monitor/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "panel/buildinfo/buildinfo.h"
#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/handlers/apiv1/session_routes.h"
#include "panel/handlers/console.h"
#include "panel/handlers/events/streams.h"
#include "panel/router/router.h"
#include "panel/services/authops/tracker.h"
#include "panel/services/container/autoupdate.h"
#include "panel/services/container/deploy/deploy.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/events/hub.h"
#include "panel/services/gateway/gateway.h"
#include "panel/services/incusapi/incusapi.h"
#include "panel/services/logdigest/logdigest.h"
#include "panel/services/mail/mailer.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "panel/services/node/manager/servermgr.h"
#include "panel/services/node/monitor/health.h"
#include "panel/services/node/smart/smartmon.h"
#include "panel/services/stats/jobs.h"
#include "panel/services/stats/manager.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/store.h"
#include "panel/services/syslog/server.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/template_queue.h"
#include "panel/services/tlsmgr/manager.h"
#include "panel/services/vmops/vmops.h"
#include "panel/startup/startup.h"
#include "panel/static/static.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/net/server.h"

namespace startup {
namespace {

class CertificateService final : public Service {
 public:
  base::Status Start() override { return tlsmgr::GetManager().Start(); }
  void Stop() override { tlsmgr::GetManager().Stop(); }
};

class MailerService final : public Service {
 public:
  base::Status Start() override {
    mail::GetMailer().Start();
    return {};
  }
  void Stop() override { mail::GetMailer().Stop(); }
};

class GatewayService final : public Service {
 public:
  base::Status Start() override { return gateway::GetManager().Start(); }
  void Stop() override { gateway::GetManager().Stop(); }
};

// The process's task engine: without it the task routes and the task
// stream answer, but no task ever runs, not even the unfinished ones the
// engine would take up again at start.
class TaskEngineService final : public Service {
 public:
  base::Status Start() override { return tasks::GetManager().Start(); }
  void Stop() override { tasks::GetManager().Stop(); }
};

// The stats manager: node agents' sessions, compactor, checkpoints and the
// periodic metrics jobs.
class MetricsService final : public Service {
 public:
  base::Status Start() override {
    auto& m = stats::GetManager();
    m.SetJobs(stats::DefaultPeriodicJobs(m));
    return m.Start();
  }
  void Stop() override { stats::GetManager().Stop(); }
};

// One monitor per installed node.
class NodeMonitorService final : public Service {
 public:
  base::Status Start() override {
    // Crashed VMs come back through the same start as a user's.
    servermon::VMStartHook = vmops::RestartCrashed;
    return servermgr::GetManager().Start();
  }
  void Stop() override { servermgr::GetManager().Stop(); }
};

// The syslog intake; its live events go to the administrators' syslog
// streams through the event hub.
class SyslogService final : public Service {
 public:
  base::Status Start() override {
    syslog::GetServer().SetBroadcaster(events::BroadcastSSE);
    return syslog::GetServer().Start();
  }
  void Stop() override { syslog::GetServer().Stop(); }
};

class LogDigestService final : public Service {
 public:
  base::Status Start() override { return logdigest::GetManager().Start(); }
  void Stop() override { logdigest::GetManager().Stop(); }
};

class SmartMonitorService final : public Service {
 public:
  base::Status Start() override {
    smartmon::GetManager().Start();
    return {};
  }
  void Stop() override { smartmon::GetManager().Stop(); }
};

// The relays every container-proxy connection goes through, and the worker
// that rebuilds apps after a push.
class ContainerRelayService final : public Service {
 public:
  base::Status Start() override {
    incusapi::GetRelays().Start();
    deploy::GetDeployer().Start();
    return {};
  }
  void Stop() override {
    deploy::GetDeployer().Stop();
    incusapi::GetRelays().Stop();
  }
};

// The fleet's SSH and container-proxy probes, and the nightly image refresh.
class HealthCheckService final : public Service {
 public:
  base::Status Start() override {
    servermon::GetSSHHealthCheck().Start();
    servermon::GetIncusdHealthCheck().Start();
    container::StartAutoUpdateTicker(image_refresh_.get_token());
    return {};
  }
  void Stop() override {
    servermon::GetSSHHealthCheck().Stop();
    servermon::GetIncusdHealthCheck().Stop();
    image_refresh_.request_stop();
    image_refresh_ = {};
  }

 private:
  std::stop_source image_refresh_;
};

// Started once; it runs until the process ends, so Stop has nothing to do.
class AddressProberService final : public Service {
 public:
  base::Status Start() override {
    iphealth::GetManager().Start();
    return {};
  }
  void Stop() override {}
};

// The template download queue of the process's task engine.
class TemplateQueueService final : public Service {
 public:
  base::Status Start() override {
    tasks::GetTemplateQueue().Start();
    return {};
  }
  void Stop() override { tasks::GetTemplateQueue().Stop(); }
};

// Ends the process without running static destructors: service threads may
// still be running and must not meet torn-down globals.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// One pipe per signal queue: the handler may only write(2), and a pipe holds
// what arrives before the watcher reads it.
int g_stop_pipe[2] = {-1, -1};
int g_hup_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = sig == SIGHUP ? g_hup_pipe[1] : g_stop_pipe[1];
  [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  errno = saved;
}

void WaitFor(int fd) {
  unsigned char b;
  while (read(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

base::Status RegisterSignals() {
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(g_hup_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Fail("signal pipes: {}", std::strerror(errno));
  // Readers block; only the handler's end stays non-blocking (a full pipe
  // means a signal is already pending, and one is all a watcher acts on).
  fcntl(g_stop_pipe[0], F_SETFL, 0);
  fcntl(g_hup_pipe[0], F_SETFL, 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigaction(sig, &sa, nullptr) != 0) return base::Fail("sigaction: {}", std::strerror(errno));
  return {};
}

void StopServices(const Services& s) {
  for (const auto* svc : {&s.certificates, &s.metrics, &s.template_queue, &s.tasks, &s.node_monitor, &s.gateway, &s.syslog, &s.smart,
                          &s.log_digest, &s.mailer, &s.health_checks, &s.container_relays})
    (*svc)->Stop();
}

// A service's Start may wait (a certificate issuance, a first connect), so
// each runs on a thread of its own while the rest of start-up goes on.
std::jthread StartOnThread(std::shared_ptr<Service> svc, const char* failure) {
  return std::jthread([svc = std::move(svc), failure] {
    if (auto st = svc->Start(); !st) base::Logf("{}: {}", failure, st.error().message());
  });
}

}  // namespace

Services DefaultServices() {
  Services s;
  s.certificates = std::make_shared<CertificateService>();
  s.node_monitor = std::make_shared<NodeMonitorService>();
  s.container_relays = std::make_shared<ContainerRelayService>();
  s.health_checks = std::make_shared<HealthCheckService>();
  s.metrics = std::make_shared<MetricsService>();
  s.init_metrics_store = stats::InitializeFromConfig;
  s.tasks = std::make_shared<TaskEngineService>();
  s.gateway = std::make_shared<GatewayService>();
  // Configure must come before the gateway's Start: it names the panel's
  // own domain, which no VM route may take.
  s.set_panel_handler = gateway::Configure;
  s.syslog = std::make_shared<SyslogService>();
  s.smart = std::make_shared<SmartMonitorService>();
  s.log_digest = std::make_shared<LogDigestService>();
  s.mailer = std::make_shared<MailerService>();
  s.address_prober = std::make_shared<AddressProberService>();
  s.template_queue = std::make_shared<TemplateQueueService>();
  s.start_template_reverify = [] { tasks::GetManager().ReVerifyTemplates(); };
  // Browser consoles: no new ones, open ones closed.
  s.shutdown_consoles = handlers::Shutdown;
  // SIGINT/SIGTERM end every event stream.
  s.close_event_streams = events::CloseAllSSEClients;
  return s;
}

base::Status TakeLock(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path())
    if (auto s = base::MakeDirs(p.parent_path().string()); !s) return s;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open {}: {}", path, std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return base::Fail("another moxel server holds {}", path);
    return base::Fail("lock {}: {}", path, std::strerror(e));
  }
  std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(fd, 0) == 0) [[maybe_unused]]
    ssize_t n = write(fd, pid.data(), pid.size());
  return {};  // fd deliberately kept open: the lock lives as long as the process
}

int RunServer(const ServerOptions& o, Services services) {
  // Printed lines and logged lines go to different streams; line buffering
  // keeps them in the order they happened when both go to one journal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("// Tavrinx API Server\n");
  authops::Start();

  buildinfo::BuildInfo info = buildinfo::BuiltIn();
  info.build_hash = buildinfo::BuildHash(info.version, info.git_commit, base::UnixNow());
  buildinfo::SetInfo(info);
  apiv1::SetBuildVersion(
      {info.version, info.git_commit, info.build_time, std::string(buildinfo::BuildTag()), info.build_hash});
  fmt::print("Version: {} | Build hash: {}\n", info.version, info.build_hash);

  if (webstatic::OpenStaticFS()) fmt::print("Embedded static assets loaded\n");

  if (auto s = TakeLock(o.lock_path); !s) {
    base::Logf("Failed to take the server lock: {}", s.error().message());
    return 1;
  }
  std::fflush(stdout);
  if (auto s = dbupdate::Run({.config_path = o.config_path, .schema_path = o.schema_path}); !s) {
    base::Logf("Database initialization failed: {}", s.error().message());
    return 1;
  }

  config::SetPath(o.config_path);
  config::ConfigPtr cfg = config::Load();
  fmt::print("Domain: {}\n", cfg->Domain);

  if (auto s = db::Connect(); !s) {
    base::Logf("Failed to connect to database: {}", s.error().message());
    return 1;
  }
  fmt::print("Database connected\n");

  if (auto s = services.container_relays->Start(); !s)
    base::Logf("Failed to start the container-proxy relays: {}", s.error().message());
  if (auto s = services.health_checks->Start(); !s) base::Logf("Failed to start the fleet probes: {}", s.error().message());
  if (auto s = services.init_metrics_store(); !s)
    base::Logf("Warning: stats.InitializeFromConfig failed: {}", s.error().message());

  const char* dir_warnings[] = {"Warning: could not create ACME challenge directory: {}",
                                "Warning: could not create nginx sites-available: {}",
                                "Warning: could not create nginx sites-enabled: {}"};
  for (size_t i = 0; i < o.dirs.size() && i < 3; ++i)
    if (auto s = base::MakeDirs(o.dirs[i], 0755); !s) base::Logf(fmt::runtime(dir_warnings[i]), s.error().message());

  // Read once: later configuration changes do not reach the router. It
  // lives as long as the process; the servers' threads call it until _exit.
  const auto* panel_router = new router::Router(router::OptionsFromConfig(*cfg));
  net::Handler router = panel_router->Handler();

  // Every thread start-up starts is held here. RunServer never returns (the
  // process leaves through _exit), so none of them is joined or detached.
  std::vector<std::jthread> threads;
  threads.push_back(StartOnThread(services.certificates, "TLS Manager error"));
  services.set_panel_handler(router, panel_router->LoopHandler());

  // Live statistics go to the hub without waiting: a node's session must
  // not stall behind browsers while its frames queue up.
  stats::SetStatsBroadcastHook(events::TryBroadcastSSE);
  threads.push_back(StartOnThread(services.node_monitor, "Server Manager error"));
  threads.push_back(StartOnThread(services.metrics, "Stats Manager error"));
  // The task engine publishes through the event hub, and the task stream
  // hands watch requests to the engine: both ends are wired before it runs.
  events::InstallTaskHooks();
  threads.emplace_back([tasks = services.tasks, queue = services.template_queue,
                        reverify = services.start_template_reverify] {
    if (auto st = tasks->Start(); !st) base::Logf("Tasks Manager error: {}", st.error().message());
    (void)queue->Start();
    reverify();
  });
  for (const auto& quiet : {services.mailer, services.log_digest, services.smart})
    threads.emplace_back([quiet] { (void)quiet->Start(); });
  (void)services.address_prober->Start();
  threads.push_back(StartOnThread(services.syslog, "Syslog Server error"));

  if (auto s = services.gateway->Start(); !s) {
    base::Logf("Gateway Manager failed to start: {}", s.error().message());
    Exit(1);  // services are starting on their threads: leave as the stop sequences do
  }

  if (auto s = RegisterSignals(); !s) {
    base::Logf("{}", s.error().message());
    Exit(1);
  }
  net::ServerOptions port80_opts;
  port80_opts.read_timeout = std::chrono::seconds(10);
  port80_opts.write_timeout = std::chrono::seconds(10);
  port80_opts.idle_timeout = std::chrono::seconds(120);
  port80_opts.name = "HTTP:80";
  port80_opts.on_connection = [](const std::string& peer) {
    base::Logf("[HTTP:80] new connection from {}", peer);
    return true;
  };
  auto port80 = std::make_shared<net::Server>(Port80Handler(router), port80_opts);
  fmt::print("Starting HTTP server on :80 (ACME challenges + redirects)\n");
  std::fflush(stdout);
  // Started before either signal watcher runs: a stop must never meet the
  // server half started (its Shutdown and Start are not safe against each
  // other). A signal that comes meanwhile waits in its pipe. The server runs
  // on its own threads; a failure leaves the rest running without
  // challenges and redirects.
  base::Status port80_started = port80->Listen(o.port80_address);
  if (port80_started) port80_started = port80->Start();
  if (!port80_started) base::Logf("HTTP server error: {}", port80_started.error().message());

  threads.emplace_back([services, port80, limit = o.restart_stop_limit] {
    WaitFor(g_hup_pipe[0]);
    base::Logf("SIGHUP received, performing graceful restart...");
    services.shutdown_consoles();
    base::Logf("Stopping services...");
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    // A stop that outlives the limit is left running: Exit ends it.
    std::jthread stopping([services, state, done] {
      StopServices(services);
      std::lock_guard lock(state->first);
      *done = true;
      state->second.notify_all();
    });
    {
      std::unique_lock lock(state->first);
      if (state->second.wait_for(lock, limit, [&] { return *done; }))
        base::Logf("All services stopped");
      else
        base::Logf("Service stop timed out, continuing anyway");
    }
    base::Logf("Shutting down HTTP servers...");
    port80->Shutdown(std::chrono::seconds(2));
    base::Logf("HTTP servers stopped");
    base::Logf("Exiting for restart...");
    Exit(42);
  });

  threads.emplace_back([services, port80] {
    WaitFor(g_stop_pipe[0]);
    base::Logf("Shutdown signal received, stopping services...");
    services.shutdown_consoles();
    services.close_event_streams();
    StopServices(services);
    port80->Shutdown(std::chrono::seconds(3));
    base::Logf("Server stopped gracefully");
    Exit(0);
  });

  for (;;) pause();
}

}  // namespace startup
