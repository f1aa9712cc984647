// The syslog intake under load: 50 TCP connections and one UDP sender push
// lines carrying a valid node token as fast as the loopback takes them.
// Measured in one run:
//   1. reference: the same bytes read and cut into lines by one epoll thread
//      (no parsing, no token check, no database);
//   2. the receiver with the database free: intake rate, and rows/s until
//      every accepted record is stored;
//   3. the receiver while another connection holds the database's write
//      lock: the intake must go as fast as in 2 (it never waits for the
//      database), the queue sheds its oldest records and counts them.
// Usage: syslog_bench [lines per connection=2000] [datagrams=20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/tables.h"
#include "panel/services/syslog/server.h"
#include "panel/services/syslog/token.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnections = 50;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends `lines` lines on each of 50 connections (five threads) and the
// datagrams from one more; returns once everything is written.
void Send(int tcp_port, int udp_port, const std::string& line, int lines, int datagrams) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 5; ++t)
    ts.emplace_back([&] {
      std::vector<int> fds;
      for (int i = 0; i < kConnections / 5; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        auto a = Loopback(tcp_port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::exit(2);
        fds.push_back(fd);
      }
      std::string chunk;
      for (int i = 0; i < 16; ++i) chunk += line + "\n";
      for (int sent = 0; sent < lines; sent += 16)
        for (int fd : fds)
          for (std::string_view rest = chunk; !rest.empty();) {
            ssize_t n = write(fd, rest.data(), rest.size());
            if (n <= 0) std::exit(3);
            rest.remove_prefix(static_cast<size_t>(n));
          }
      for (int fd : fds) close(fd);
    });
  ts.emplace_back([&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = Loopback(udp_port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    for (int i = 0; i < datagrams; ++i) {
      (void)send(fd, line.data(), line.size(), 0);
      // The kernel's buffer is small: pace so that loss measures the
      // receiver, not the sender outrunning any reader.
      if (i % 64 == 63) std::this_thread::sleep_for(1ms);
    }
    close(fd);
  });
  for (auto& t : ts) t.join();
}

// Waits until count() reaches want or stops growing for two seconds; the
// count, and when it last grew.
std::pair<int64_t, Clock::time_point> Settle(const std::function<int64_t()>& count, int64_t want) {
  int64_t last = -1;
  auto grew = Clock::now();
  for (;;) {
    int64_t now = count();
    if (now != last) {
      last = now;
      grew = Clock::now();
    }
    if (now >= want || Clock::now() - grew > 2s) return {now, grew};
    std::this_thread::sleep_for(5ms);
  }
}

// The reference reader: accepts, reads and counts lines; nothing else.
struct Reference {
  int tcp = -1, udp = -1, tcp_port = 0, udp_port = 0;
  std::atomic<int64_t> lines{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  Reference() {
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    auto a = Loopback(0);
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(tcp, SOMAXCONN);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    tcp_port = ntohs(a.sin_port);
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port = ntohs(a.sin_port);
    thread = std::thread([this] { Run(); });
  }
  ~Reference() {
    stop = true;
    thread.join();
    close(tcp);
    close(udp);
  }
  void Run() {
    int ep = epoll_create1(0);
    for (int fd : {tcp, udp}) {
      epoll_event ev{EPOLLIN, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<std::string> bufs(65536);
    char chunk[65536];
    epoll_event evs[64];
    while (!stop) {
      int n = epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == tcp) {
          for (int c; (c = accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            epoll_event ev{EPOLLIN, {.fd = c}};
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          }
        } else if (fd == udp) {
          while (recv(udp, chunk, sizeof(chunk), 0) > 0) ++lines;
        } else {
          ssize_t r = read(fd, chunk, sizeof(chunk));
          if (r <= 0) {
            if (r == 0) close(fd);
            continue;
          }
          std::string& b = bufs[static_cast<size_t>(fd)];
          b.append(chunk, static_cast<size_t>(r));
          size_t start = 0;
          for (size_t nl; (nl = b.find('\n', start)) != std::string::npos; start = nl + 1) ++lines;
          b.erase(0, start);
        }
      }
    }
    close(ep);
  }
};

struct Result {
  double intake_secs = 0;
  int64_t accepted = 0;
  syslog::Writer::Counts writer;
  double store_secs = 0;
  int64_t slowest_ns = 0;
};

// before_stop runs once the intake has settled, before the writer's last
// batches are stored.
Result Receive(const std::string& line, int lines, int datagrams, const std::function<void()>& before_stop = [] {}) {
  syslog::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  syslog::Server server(o);
  (void)server.Start();
  int64_t want = int64_t{kConnections} * lines + datagrams;
  auto t0 = Clock::now();
  Send(server.TCPPort(), server.UDPPort(), line, lines, datagrams);
  Result r;
  auto [accepted, last] = Settle([&] { return static_cast<int64_t>(server.GetCounts().accepted); }, want);
  r.accepted = accepted;
  r.intake_secs = Secs(last - t0);
  before_stop();
  server.Stop();  // returns once everything queued is stored (or its batch failed)
  r.store_secs = Secs(Clock::now() - t0);
  r.writer = server.GetWriter().GetCounts();
  r.slowest_ns = server.GetCounts().slowest_record_ns;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  int datagrams = argc > 2 ? std::atoi(argv[2]) : 20000;
  base::CaptureLog(true);  // the receiver's own lines would only add noise

  std::string dir = std::filesystem::temp_directory_path() / fmt::format("syslog-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string db_path = dir + "/panel.db";
  (void)base::WriteFileAtomic(dir + "/config.ini", fmt::format("db_path = {}\nencryption_key = bench\n", db_path), 0600);
  config::SetPath(dir + "/config.ini");
  (void)config::Load();
  if (auto s = db::Connect("sqlite3", db_path); !s) {
    fmt::print(stderr, "database: {}\n", s.error().message());
    return 1;
  }
  (void)db::Exec("CREATE TABLE nodes (id INTEGER PRIMARY KEY, hostname TEXT, secret TEXT)");
  (void)db::Exec(dbupdate::tables::kSyslog);
  for (const char* index : {"CREATE INDEX a ON syslog(server_id)", "CREATE INDEX b ON syslog(severity)",
                            "CREATE INDEX c ON syslog(subsystem)", "CREATE INDEX d ON syslog(\"time\" DESC)"})
    (void)db::Exec(index);
  std::string token = syslog::MakeNodeToken("node1", "aB3dE5gH7jK9mN1p", 1781524800);
  (void)db::Exec("INSERT INTO nodes (hostname, secret) VALUES ('node1', ?)", syslog::StoredTokenForm(token));
  std::string line = "<28>1 2026-06-15T14:00:00.123456+02:00 node1 qemu-system-x86_64 4242 - [tavrinx secret=\"" +
                     token + "\"] guest disk usage above ninety per cent on vda";
  const int64_t total = int64_t{kConnections} * lines + datagrams;

  double ref_secs;
  int64_t ref_lines;
  {
    Reference ref;
    auto t0 = Clock::now();
    Send(ref.tcp_port, ref.udp_port, line, lines, datagrams);
    auto [n, last] = Settle([&] { return ref.lines.load(); }, total);
    ref_lines = n;
    ref_secs = Secs(last - t0);
  }

  Result free_db = Receive(line, lines, datagrams);

  // Another connection takes the write lock and keeps it for the whole
  // intake: every insert meanwhile waits out the busy timeout and fails.
  auto holder = db::Conn::Open(db_path, {});
  if (!holder || !(*holder)->Exec("BEGIN IMMEDIATE") || !(*holder)->Exec("DELETE FROM nodes WHERE id = -1")) {
    fmt::print(stderr, "could not hold the database\n");
    return 1;
  }
  Result busy_db = Receive(line, lines, datagrams, [&] { (void)(*holder)->Exec("ROLLBACK"); });

  auto rate = [](double n, double s) { return s > 0 ? n / s : 0; };
  fmt::print("syslog intake: {} TCP lines on {} connections + {} datagrams ({} in all)\n",
             int64_t{kConnections} * lines, kConnections, datagrams, total);
  fmt::print("reference (read and cut into lines only): {} lines in {:.2f} s = {:.0f} lines/s\n", ref_lines, ref_secs,
             rate(ref_lines, ref_secs));
  for (auto [name, r] : {std::pair{"database free", free_db}, std::pair{"database held busy", busy_db}}) {
    fmt::print(
        "{}: accepted {} in {:.2f} s = {:.0f} records/s ({:.2f}x the reference); rows written {} ({:.0f} rows/s "
        "until stored), dropped by the full queue {}, lost with failed batches {}; slowest record held its intake "
        "thread {:.1f} ms\n",
        name, r.accepted, r.intake_secs, rate(r.accepted, r.intake_secs),
        rate(r.accepted, r.intake_secs) / rate(ref_lines, ref_secs), r.writer.written, rate(r.writer.written, r.store_secs),
        r.writer.dropped, r.writer.failed, r.slowest_ns / 1e6);
  }
  fmt::print("intake with the database held busy ran at {:.2f}x its rate with the database free\n",
             rate(busy_db.accepted, busy_db.intake_secs) / rate(free_db.accepted, free_db.intake_secs));
  std::filesystem::remove_all(dir);
  return 0;
}
