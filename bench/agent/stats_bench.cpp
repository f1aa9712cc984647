// One collection cycle of the statistics sender on a node with many VMs:
// stand-in QEMU processes (`exec -a`, so the process listing finds their
// "-name"), a tap device each, and QMP stubs on unix sockets, first all
// answering, then with every second one accepting and never answering.
// Run it alone in fresh pid and network namespaces (stats.sh does), so the
// listing and the device table hold only its VMs.
//
//   agent_stats_bench [vms] [qmp_limit_ms]     (200 and 100 by default)
//
// A silent socket costs each of its two balloon paths the QMP limit (2 s on
// a node; smaller here so a run stays short), one VM after another: the
// cycle stretches by about silent x 2 x limit. Prints the cycle times,
// their ratio and that expectation, and the frame's size.
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/stats.h"
#include "pkg/base/time.h"

namespace {

using Clock = std::chrono::steady_clock;

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::exit(1);
  return fd;
}

// Every VM's QMP socket on one thread: answering ones reply to the three
// request lines with the balloon's figures, silent ones only read.
class QMPStubs {
 public:
  QMPStubs(const std::string& dir, int vms) {
    for (int i = 0; i < vms; ++i) listeners_.push_back(Listen(fmt::format("{}/vm{:03}.sock", dir, i)));
    loop_ = std::thread([this] { Run(); });
  }
  ~QMPStubs() {
    stop_ = true;
    loop_.join();
    for (int fd : listeners_) ::close(fd);
  }
  // From now on every second VM (odd numbers) stays silent.
  void SilenceHalf() { silent_half_ = true; }

 private:
  struct Conn {
    int fd;
    bool silent;
    std::string in;
  };
  void Run() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
      for (auto& c : conns) p.push_back({c.fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back({c, silent_half_ && i % 2 == 1, {}});
      }
      for (size_t j = 0; j < conns.size() && listeners_.size() + j < p.size(); ++j) {
        if (!(p[listeners_.size() + j].revents & (POLLIN | POLLHUP))) continue;
        auto& c = conns[j];
        char b[1024];
        ssize_t n = ::read(c.fd, b, sizeof b);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(b, size_t(n));
        if (!c.silent && std::count(c.in.begin(), c.in.end(), '\n') >= 3) {
          std::string reply = fmt::format(
              "{{\"QMP\": {{}}}}\r\n{{\"return\": {{}}}}\r\n{{\"return\": {{\"stats\": {{\"stat-total-memory\": "
              "2147483648, \"stat-free-memory\": 1, \"stat-available-memory\": 1073741824, \"stat-disk-caches\": "
              "65536}}, \"last-update\": {}}}}}\r\n",
              base::UnixNow());
          (void)!::write(c.fd, reply.data(), reply.size());
          ::close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (auto& c : conns) ::close(c.fd);
  }

  std::vector<int> listeners_;
  std::thread loop_;
  std::atomic<bool> stop_ = false, silent_half_ = false;
};

double CycleSeconds(const vm::StatsOptions& o, size_t& frame_bytes, size_t& ram_entries) {
  auto t0 = Clock::now();
  vm::StatsRecord d = vm::CollectCycle(o, std::chrono::system_clock::now());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  frame_bytes = agentwire::EncodeStatsRecord(d).size();
  ram_entries = d.RAM.size();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int vms = argc > 1 ? std::atoi(argv[1]) : 200;
  const int limit_ms = argc > 2 ? std::atoi(argv[2]) : 100;
  char tmpl[] = "/var/tmp/agent-stats-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  std::vector<pid_t> fakes;
  for (int i = 0; i < vms; ++i) {
    std::string name = fmt::format("vm{:03}", i);
    std::string cmd = fmt::format(
        "ip tuntap add mode tap name tap.{} && exec -a 'qemu-system-x86_64 -machine pc -name {} -m 2048' sleep 100000",
        name, name);
    pid_t p = ::fork();
    if (p == 0) {
      ::execlp("bash", "bash", "-c", cmd.c_str(), nullptr);
      std::_Exit(127);
    }
    fakes.push_back(p);
  }

  vm::StatsOptions o;
  o.qmp_dir = dir;
  o.incus_socket = dir + "/no-incus.socket";
  o.qmp_limit = std::chrono::milliseconds(limit_ms);
  QMPStubs stubs(dir, vms);
  // Until every stand-in shows in the listing with its device.
  size_t bytes = 0, ram = 0;
  for (int i = 0; i < 600; ++i) {
    vm::StatsRecord d;
    FILE* p = ::popen("ps -eo pid,cputime,args | grep '[ ]-name '", "r");
    std::string out;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    ::pclose(p);
    if (int(vm::ParseProcessListing(out, d).size()) == vms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  double answering = 1e9;
  for (int r = 0; r < 3; ++r) answering = std::min(answering, CycleSeconds(o, bytes, ram));
  fmt::print("{} VMs, all answering: cycle {:.3f} s, frame {} bytes ({:.0f} per VM), {} with memory figures\n", vms,
             answering, bytes, double(bytes) / vms, ram);
  stubs.SilenceHalf();
  double half = CycleSeconds(o, bytes, ram);
  const int silent = vms / 2;
  const double expected = silent * 2 * limit_ms / 1000.0;
  fmt::print("{} VMs, {} silent (QMP limit {} ms): cycle {:.3f} s, frame {} bytes, {} with memory figures\n", vms,
             silent, limit_ms, half, bytes, ram);
  fmt::print("ratio silent/answering {:.1f}; silent sockets' share: {:.3f} s of {:.3f} s expected ({:.2f})\n",
             half / answering, half - answering, expected, (half - answering) / expected);
  fmt::print("on a node (2 s limit) the silent half alone would take {:.0f} s per cycle\n", silent * 2 * 2.0);

  for (pid_t p : fakes) ::kill(p, SIGKILL);
  for (pid_t p : fakes) ::waitpid(p, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
