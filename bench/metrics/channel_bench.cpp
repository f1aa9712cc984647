// Node agents connected to the panel's statistics channel over TLS: CPU time
// and resident memory of the panel's side (TLS server, one session and one
// reader thread per agent, frame decoding and sample processing) while the
// agents send one frame a minute and answer the 30 s pings. Beside it, from
// the same run: the CPU time of the same frames decoded and processed on one
// thread with no connection at all, and the memory before the agents came.
// Admission is left out (it is one request per connection, not the steady
// state); the agents run in a child process so only the panel is measured.
//   metrics_channel_bench [seconds=600] [agents=1000] [VMs per agent=5]
#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/stats/dispatch.h"
#include "panel/services/stats/manager.h"
#include "pkg/agentwire/encode_test.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/crypto/x509.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"

namespace {

using namespace std::chrono_literals;

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// "VmRSS" or "VmHWM" of this process, KiB.
long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size() + 1);
  return 0;
}

// The frame agent a sends in round r: counters that move on, as a node's do.
std::string Frame(int a, int vms, int64_t r) {
  agentwire::testing::FrameValues fv;
  for (int v = 0; v < vms; ++v) agentwire::testing::AddBusyVM(fv, fmt::format("a{}vm{}", a, v), r);
  return agentwire::testing::EncodeFrame(base::UnixNowNanos(), fv);
}

// The child: the agents connect one after another and each sends a frame a
// minute from then on, until the parent closes the pipe.
[[noreturn]] void RunAgents(int port_fd, int stop_fd, int agents, int vms) {
  int port = 0;
  if (read(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  struct Conn {
    std::shared_ptr<net::WebSocket> ws;
    std::chrono::steady_clock::time_point next;
    int64_t round = 1;
  };
  std::mutex mu;
  std::vector<Conn> conns;
  std::atomic<bool> done{false};
  // An agent sends its first frame as soon as it is connected, as the
  // node's does on its first cycle, then one a minute.
  std::thread sender([&] {
    while (!done) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard l(mu);
      auto now = std::chrono::steady_clock::now();
      for (size_t a = 0; a < conns.size(); ++a)
        if (conns[a].next <= now) {
          (void)conns[a].ws->Write(Frame(int(a), vms, conns[a].round++), net::MessageType::kBinary, 10s);
          conns[a].next += 60s;
        }
    }
  });
  net::WsDialOptions d;
  d.subprotocols = {"vm-stats"};
  d.tls.use_system_roots = false;
  d.tls.insecure_skip_verify = true;
  for (int a = 0; a < agents; ++a) {
    d.headers.Set("X-Tavrinx-Hostname", fmt::format("node{}", a));
    auto ws = net::DialWebSocket(fmt::format("wss://127.0.0.1:{}/stats", port), d);
    if (!ws) {
      fmt::print(stderr, "agent {}: {}\n", a, ws.error().message());
      _exit(1);
    }
    (*ws)->Start([](net::WsMessage) {}, [](net::CloseInfo) {});  // reading answers the pings
    std::lock_guard l(mu);
    conns.push_back({*ws, std::chrono::steady_clock::now()});
  }
  char b;
  (void)read(stop_fd, &b, 1);
  done = true;
  std::lock_guard l(mu);
  for (auto& c : conns) c.ws->Abort();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  int agents = argc > 2 ? std::atoi(argv[2]) : 1000;
  int vms = argc > 3 ? std::atoi(argv[3]) : 5;

  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(port_pipe[1]);
    close(stop_pipe[1]);
    RunAgents(port_pipe[0], stop_pipe[0], agents, vms);
  }
  close(port_pipe[0]);
  close(stop_pipe[0]);

  // Each frame is checked against its node's VMs and containers: the
  // panel's tables hold every agent's VMs.
  std::string dir = fmt::format("/var/tmp/channel-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  if (!db::Connect("sqlite", dir + "/panel.db")) return 1;
  for (const char* sql :
       {"CREATE TABLE nodes (id INTEGER PRIMARY KEY, hostname TEXT)",
        "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT)", "CREATE TABLE vm (username TEXT, node TEXT)",
        "CREATE TABLE containers (name TEXT, incus_name TEXT, node_id INTEGER, user_id INTEGER)"})
    if (!db::Exec(sql)) return 1;
  std::vector<stats::NodeMembers> members(size_t(std::max(agents, 0)));
  for (int a = 0; a < agents; ++a)
    for (int v = 0; v < vms; ++v) {
      std::string name = fmt::format("a{}vm{}", a, v);
      if (!db::Exec("INSERT INTO vm (username, node) VALUES (?, ?)", name, fmt::format("node{}", a))) return 1;
      members[size_t(a)].vms.insert(name);
    }

  stats::SamplesOptions so;
  so.Store = [] { return std::shared_ptr<stats::FileStore>(); };
  so.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
  so.CheckpointPath = dir + "/checkpoint.json";
  stats::Samples samples(so);
  std::atomic<int64_t> events{0};
  samples.SetHook(
      [&](const std::string&, const boost::json::value&, const std::string&, const acl::EventSubject&) { ++events; });
  stats::ManagerOptions mo;
  mo.samples = &samples;
  mo.store = [] { return std::shared_ptr<stats::FileStore>(); };
  stats::Manager manager(mo);
  (void)manager.Start();

  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  crypto::SelfSignedSpec spec;
  spec.common_name = "panel.test";
  spec.ip_addresses = {"127.0.0.1"};
  spec.not_before = base::UnixNow() - 3600;
  spec.not_after = base::UnixNow() + 86400;
  auto id = net::TlsIdentity::FromPEM(*crypto::SelfSignedCertificate(*key, spec), *key->ToPem());
  net::ServerOptions opts;
  opts.certificate = [id = *id](const std::string&) {
    return base::Result<std::shared_ptr<const net::TlsIdentity>>(id);
  };
  net::Server server(
      [&](net::Request& r, net::ResponseWriter& w) {
        net::UpgradeOptions up;
        up.subprotocols = {"vm-stats"};
        if (auto ws = w.UpgradeWebSocket(r, up))
          manager.RegisterServerSession(r.Header("X-Tavrinx-Hostname"), "127.0.0.1", std::move(*ws));
      },
      opts);
  if (!server.Listen("127.0.0.1:0") || !server.Start()) return 1;

  long rss_base = StatusKiB("VmRSS");
  double cpu0 = CPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  int port = server.Port();
  (void)write(port_pipe[1], &port, sizeof port);
  while (manager.SessionCount() < size_t(agents) && std::chrono::steady_clock::now() - t0 < 30min)
    std::this_thread::sleep_for(100ms);
  double connect_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu1 = CPUSeconds();
  int64_t events1 = events.load();
  fmt::print("cores: {}\nagents connected: {} of {} in {:.1f} s ({:.1f} s CPU)\n", std::thread::hardware_concurrency(),
             manager.SessionCount(), agents, connect_secs, cpu1 - cpu0);
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu2 = CPUSeconds();
  long rss = StatusKiB("VmRSS"), hwm = StatusKiB("VmHWM");
  int64_t samples_seen = events.load() - events1;
  size_t connected = manager.SessionCount();
  (void)write(stop_pipe[1], "x", 1);
  close(stop_pipe[1]);
  waitpid(child, nullptr, 0);
  manager.Stop();

  // The same number of VM samples, in frames of the same size, straight into
  // decoding and sample processing.
  int64_t frames = samples_seen / std::max(vms, 1);
  double ref0 = ThreadCPUSeconds();
  for (int64_t i = 0; i < frames; ++i) {
    int a = int(i % agents);
    auto f = agentwire::DecodeStatsRecord(Frame(a, vms, 1 + i / agents));
    if (f) stats::DispatchFrame(samples, *f, fmt::format("node{}", a), members[size_t(a)]);
  }
  double ref_cpu = ThreadCPUSeconds() - ref0;
  double chan_cpu = cpu2 - cpu1;

  fmt::print("steady state: {} s, {} agents still connected, {} VM samples ({} frames)\n", seconds, connected,
             samples_seen, frames);
  fmt::print("panel CPU: {:.2f} s ({:.2f}% of one core)\n", chan_cpu, 100 * chan_cpu / seconds);
  fmt::print("reference, the same frames without connections: {:.2f} s CPU\n", ref_cpu);
  fmt::print("ratio panel / reference CPU: {:.1f}\n", ref_cpu > 0 ? chan_cpu / ref_cpu : 0.0);
  fmt::print(
      "memory: {:.1f} MiB before the agents, {:.1f} MiB with them (peak {:.1f} MiB): {:.0f} KiB per agent, "
      "ratio {:.2f}\n",
      rss_base / 1024.0, rss / 1024.0, hwm / 1024.0, double(rss - rss_base) / agents,
      rss_base > 0 ? double(rss) / double(rss_base) : 0.0);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  _exit(0);  // sessions' sockets belong to the server; leave without tearing down
}
