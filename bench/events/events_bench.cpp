// Fan-out of the event hub on loopback: N open event streams read by epoll
// clients, E events published as fast as the hub takes them, every event
// addressed to every stream. Measured in one run:
//   1. reference: the same frames written with one write() per frame and
//      stream to N plain sockets by one thread (no hub, no buffers);
//   2. the hub and pkg/net's streams, all readers reading;
//   3. the same with one of the streams stalled (its reader never reads):
//      the others must receive as much, as fast;
//   4. paced: bursts of 32 events, each once the readers have the last one,
//      so nothing is dropped.
// Usage: events_bench [events=100000] [streams=10000] [reference events=1000]
//                     [paced events=1000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/events/hub.h"
#include "panel/handlers/events/streams.h"
#include "pkg/net/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  return fd;
}

// What the client process reports, in memory shared with it.
struct Shared {
  std::atomic<int64_t> total{0};
  std::atomic<Clock::rep> last{0};  // when the last frame arrived
  std::atomic<int> ready{0}, stop{0}, done{0};
  std::atomic<int64_t> counts[1];  // one per stream (and the stalled one), allocated beyond
};
Shared* g_shared = nullptr;

Shared* MakeShared(size_t streams) {
  size_t bytes = sizeof(Shared) + (streams + 2) * sizeof(std::atomic<int64_t>);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::exit(4);
  std::memset(p, 0, bytes);
  return static_cast<Shared*>(p);
}

// Client side: reads every socket given to it on a few epoll threads and
// counts the frames each one received (occurrences of "data: {").
void ReadAll(const std::vector<int>& fds, int threads, size_t first_slot, const std::atomic<int>& stop) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      for (size_t i = t; i < fds.size(); i += threads) {
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
      }
      std::vector<std::string> carry(fds.size());
      std::vector<char> buf(1 << 18);
      epoll_event evs[256];
      while (!stop) {
        int n = epoll_wait(ep, evs, 256, 50);
        for (int k = 0; k < n; k++) {
          size_t i = evs[k].data.u64;
          ssize_t got;
          while ((got = read(fds[i], buf.data(), buf.size())) > 0) {
            std::string_view chunk(buf.data(), static_cast<size_t>(got));
            // A frame's mark may straddle two reads.
            std::string joined = carry[i] + std::string(chunk.substr(0, std::min<size_t>(chunk.size(), 6)));
            int64_t c = 0;
            for (size_t at = joined.find("data: {"); at != std::string::npos; at = joined.find("data: {", at + 1))
              if (at < carry[i].size()) c++;
            for (size_t at = chunk.find("data: {"); at != std::string::npos; at = chunk.find("data: {", at + 1)) c++;
            carry[i] = std::string(chunk.substr(chunk.size() > 6 ? chunk.size() - 6 : 0));
            g_shared->counts[first_slot + i].fetch_add(c, std::memory_order_relaxed);
            g_shared->total.fetch_add(c, std::memory_order_relaxed);
            g_shared->last = Clock::now().time_since_epoch().count();
          }
        }
      }
      close(ep);
    });
  }
  for (auto& t : ts) t.join();
}

// The client process: one command a line from the parent, "<port> <streams>
// <send request 0/1> <stalled 0/1>"; connects, reads until told to stop.
void ClientLoop(int cmd_fd, int reader_threads) {
  FILE* in = fdopen(cmd_fd, "r");
  int port, n, request, stalled;
  const std::string req = "GET /s HTTP/1.1\r\nHost: bench\r\n\r\n";
  while (std::fscanf(in, "%d %d %d %d", &port, &n, &request, &stalled) == 4) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      fds.push_back(Connect(port));
      if (request && write(fds.back(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) _exit(3);
    }
    int slow = -1;
    if (stalled) {
      slow = Connect(port);
      int small = 4096;
      setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (write(slow, req.data(), req.size()) != static_cast<ssize_t>(req.size())) _exit(3);
    }
    g_shared->ready = 1;
    ReadAll(fds, reader_threads, 0, g_shared->stop);
    if (stalled) {
      // What the stalled client holds once it finally reads.
      std::atomic<int> later{0};
      std::thread t([&] {
        std::this_thread::sleep_for(1s);
        later = 1;
      });
      std::vector<int> one = {slow};
      ReadAll(one, 1, static_cast<size_t>(n), later);
      t.join();
      close(slow);
    }
    for (int fd : fds) close(fd);
    g_shared->done = 1;
  }
  _exit(0);
}

struct Client {
  int cmd = -1;
  pid_t pid = -1;
  void Run(int port, int n, bool request, bool stalled) {
    g_shared->total = 0;
    g_shared->last = 0;
    g_shared->ready = g_shared->stop = g_shared->done = 0;
    for (int i = 0; i < n + 2; i++) g_shared->counts[i] = 0;
    std::string line = fmt::format("{} {} {} {}\n", port, n, request ? 1 : 0, stalled ? 1 : 0);
    if (write(cmd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(5);
  }
  void WaitReady() {
    while (!g_shared->ready) std::this_thread::sleep_for(10ms);
  }
  void Finish() {
    g_shared->stop = 1;
    while (!g_shared->done) std::this_thread::sleep_for(10ms);
  }
};

// Waits until the client's total reaches want or nothing arrived for quiet.
void WaitTotal(int64_t want, Clock::duration quiet = 3s) {
  int64_t seen = -1;
  auto since = Clock::now();
  while (g_shared->total < want) {
    std::this_thread::sleep_for(20ms);
    if (g_shared->total != seen) {
      seen = g_shared->total;
      since = Clock::now();
    } else if (Clock::now() - since > quiet) {
      break;
    }
  }
}
Clock::time_point LastFrame() { return Clock::time_point(Clock::duration(g_shared->last.load())); }

std::string Frame(int i) {
  auto f = events::EncodeFrame({"bench", boost::json::object{{"seq", i}, {"kind", "task_update"}}, ""});
  return *f;
}

// The reference: one thread, one write() per frame and socket.
double RawRate(Client& client, int streams, int nevents) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 4096);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  client.Run(ntohs(a.sin_port), streams, false, false);
  std::vector<int> servers;
  for (int i = 0; i < streams; i++) {
    servers.push_back(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  client.WaitReady();
  auto t0 = Clock::now();
  for (int e = 0; e < nevents; e++) {
    std::string f = Frame(e);
    for (int fd : servers) {
      size_t off = 0;
      while (off < f.size()) {
        ssize_t n = write(fd, f.data() + off, f.size() - off);
        if (n <= 0) std::exit(2);
        off += static_cast<size_t>(n);
      }
    }
  }
  WaitTotal(int64_t{streams} * nevents);
  double rate = static_cast<double>(g_shared->total) / Secs(LastFrame() - t0);
  client.Finish();
  for (int fd : servers) close(fd);
  close(lfd);
  return rate;
}

struct HubRun {
  double frames_per_s = 0, events_per_s = 0, secs = 0, published_per_s = 0;
  int64_t delivered = 0, min_per_stream = 0, stalled_got = -1;
};

// burst 0: every event at once (the hub drops what a stream cannot take);
// otherwise bursts of that many events, each published once the readers
// have every frame of the one before (nothing is dropped).
// With stalled, one of the streams is the stalled one, so the hub holds as
// many streams as without it (its limit is 10,000).
HubRun RunHub(Client& client, int port, events::SSEHub& hub, int streams, int nevents, bool stalled,
              int burst = 0) {
  if (stalled) streams--;
  client.Run(port, streams, true, stalled);
  client.WaitReady();
  size_t want = static_cast<size_t>(streams) + (stalled ? 1 : 0);
  while (hub.ClientCount() < want) std::this_thread::sleep_for(10ms);
  WaitTotal(streams);  // every opening frame
  HubRun out;
  int64_t base = g_shared->total;
  auto t0 = Clock::now();
  for (int e = 0; e < nevents; e++) {
    if (burst > 0 && e > 0 && e % burst == 0) WaitTotal(base + int64_t{streams} * e);
    hub.Broadcast({"bench", boost::json::object{{"seq", e}, {"kind", "task_update"}}, ""});
  }
  out.published_per_s = nevents / Secs(Clock::now() - t0);
  WaitTotal(base + int64_t{streams} * nevents);
  out.secs = Secs(LastFrame() - t0);
  out.delivered = g_shared->total - base;
  out.frames_per_s = static_cast<double>(out.delivered) / out.secs;
  out.events_per_s = out.frames_per_s / streams;
  out.min_per_stream = INT64_MAX;
  for (int i = 0; i < streams; i++) out.min_per_stream = std::min<int64_t>(out.min_per_stream, g_shared->counts[i] - 1);
  client.Finish();
  if (stalled) out.stalled_got = g_shared->counts[streams] - 1;
  while (hub.ClientCount() > 0) std::this_thread::sleep_for(10ms);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int nevents = argc > 1 ? std::atoi(argv[1]) : 100000;
  int streams = argc > 2 ? std::atoi(argv[2]) : 10000;
  int ref_events = argc > 3 ? std::atoi(argv[3]) : 1000;
  int paced_events = argc > 4 ? std::atoi(argv[4]) : 1000;
  int reader_threads = 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The clients live in a process of their own (as browsers would), forked
  // before any thread exists; they report through shared memory.
  g_shared = MakeShared(static_cast<size_t>(streams));
  int cmd[2];
  if (pipe(cmd) != 0) return 1;
  Client client;
  client.pid = fork();
  if (client.pid == 0) {
    close(cmd[1]);
    ClientLoop(cmd[0], reader_threads);
  }
  close(cmd[0]);
  client.cmd = cmd[1];

  events::SSEHub hub;
  net::Server server(
      [&hub](net::Request&, net::ResponseWriter& w) {
        events::ServeStream(w,
                            {.id = std::to_string(events::UniqueNanos()),
                             .filter = "",
                             .capacity = 64,
                             .opening = boost::json::object{{"type", "bench"}},
                             .before_open = nullptr},
                            {.hub = &hub, .ping_interval = std::chrono::milliseconds(0), .watch = std::nullopt});
      },
      {.io_threads = 4});
  if (!server.Listen("127.0.0.1:0") || !server.Start()) return 1;

  std::printf("frame: %zu bytes; %d streams; %d events; %d reader threads; %u processors\n", Frame(0).size(), streams,
              nevents, reader_threads, std::thread::hardware_concurrency());

  double raw = RawRate(client, streams, ref_events);
  std::printf("reference, one write() per frame and socket (%d events): %.0f frames/s\n", ref_events, raw);

  HubRun a = RunHub(client, server.Port(), hub, streams, nevents, false);
  std::printf("hub, every reader reading: published %.0f events/s; %.2f s, %lld frames delivered (%lld addressed), "
              "%.0f frames/s = %.0f events/s per stream, fewest on one stream %lld; ratio to reference %.2f\n",
              a.published_per_s, a.secs, static_cast<long long>(a.delivered), static_cast<long long>(int64_t{streams} * nevents),
              a.frames_per_s, a.events_per_s, static_cast<long long>(a.min_per_stream), a.frames_per_s / raw);

  HubRun b = RunHub(client, server.Port(), hub, streams, nevents, true);
  std::printf("hub, one of the streams stalled: published %.0f events/s; %.2f s, %lld frames delivered (%lld "
              "addressed), %.0f frames/s = %.0f events/s per stream, fewest on one reading stream %lld; stalled stream "
              "got %lld of %d; delivery rate against the run without it %.2f, publishing rate %.2f\n",
              b.published_per_s, b.secs, static_cast<long long>(b.delivered),
              static_cast<long long>(int64_t{streams - 1} * nevents),
              b.frames_per_s, b.events_per_s, static_cast<long long>(b.min_per_stream),
              static_cast<long long>(b.stalled_got), nevents, b.frames_per_s / a.frames_per_s,
              b.published_per_s / a.published_per_s);
  HubRun c = RunHub(client, server.Port(), hub, streams, paced_events, false, 32);
  std::printf("hub, paced in bursts of 32 (%d events): %.2f s, %lld frames delivered (%lld addressed), %.0f frames/s "
              "= %.0f events/s per stream, fewest on one stream %lld; ratio to reference %.2f\n",
              paced_events, c.secs, static_cast<long long>(c.delivered),
              static_cast<long long>(int64_t{streams} * paced_events), c.frames_per_s, c.events_per_s,
              static_cast<long long>(c.min_per_stream), c.frames_per_s / raw);
  server.Close();
  close(client.cmd);
  waitpid(client.pid, nullptr, 0);
  return 0;
}
