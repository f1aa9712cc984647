// Fan-out of the event hub on loopback: N open event streams read by epoll
// clients, E events published as fast as the hub takes them, every event
// addressed to every stream. Measured in one run:
//   1. reference: the same frames written with one write() per frame and
//      stream to N plain sockets by one thread (no hub, no buffers);
//   2. the hub and pkg/net's streams, all readers reading;
//   3. the same with one more stream whose reader never reads: the others
//      must receive as much, as fast.
// Usage: events_bench [events=100000] [streams=10000] [reference events=1000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "panel/handlers/events/hub.h"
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

// Reads every socket given to it on a few epoll threads and counts the
// frames each one received (occurrences of "data: {").
class Readers {
 public:
  Readers(const std::vector<int>& fds, int threads) : fds_(fds), counts_(fds.size()) {
    for (int t = 0; t < threads; t++) {
      threads_.emplace_back([this, t, threads] {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = t; i < fds_.size(); i += threads) {
          fcntl(fds_[i], F_SETFL, fcntl(fds_[i], F_GETFL) | O_NONBLOCK);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
        }
        std::vector<std::string> carry(fds_.size());
        std::vector<char> buf(1 << 18);
        epoll_event evs[256];
        while (!stop_) {
          int n = epoll_wait(ep, evs, 256, 50);
          for (int k = 0; k < n; k++) {
            size_t i = evs[k].data.u64;
            ssize_t got;
            while ((got = read(fds_[i], buf.data(), buf.size())) > 0) {
              std::string_view chunk(buf.data(), static_cast<size_t>(got));
              // A frame's mark may straddle two reads.
              std::string joined = carry[i] + std::string(chunk.substr(0, std::min<size_t>(chunk.size(), 6)));
              int64_t c = 0;
              for (size_t at = joined.find("data: {"); at != std::string::npos; at = joined.find("data: {", at + 1))
                if (at < carry[i].size()) c++;
              for (size_t at = chunk.find("data: {"); at != std::string::npos; at = chunk.find("data: {", at + 1)) c++;
              carry[i] = std::string(chunk.substr(chunk.size() > 6 ? chunk.size() - 6 : 0));
              counts_[i].fetch_add(c, std::memory_order_relaxed);
              total_.fetch_add(c, std::memory_order_relaxed);
              last_ = Clock::now().time_since_epoch().count();
            }
          }
        }
        close(ep);
      });
    }
  }
  ~Readers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int64_t Total() const { return total_.load(); }
  int64_t Count(size_t i) const { return counts_[i].load(); }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }
  // Waits until total reaches want or nothing arrived for quiet.
  void Wait(int64_t want, Clock::duration quiet = 3s) {
    int64_t seen = -1;
    auto since = Clock::now();
    while (Total() < want) {
      std::this_thread::sleep_for(20ms);
      if (Total() != seen) {
        seen = Total();
        since = Clock::now();
      } else if (Clock::now() - since > quiet) {
        break;
      }
    }
  }

 private:
  std::vector<int> fds_;
  std::vector<std::atomic<int64_t>> counts_;
  std::atomic<int64_t> total_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string Frame(int i) {
  auto f = events::EncodeFrame({"bench", boost::json::object{{"seq", i}, {"kind", "task_update"}}, ""});
  return *f;
}

// The reference: one thread, one write() per frame and socket.
double RawRate(int streams, int nevents, int reader_threads) {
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
  std::vector<int> clients, servers;
  for (int i = 0; i < streams; i++) {
    clients.push_back(Connect(ntohs(a.sin_port)));
    servers.push_back(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  double rate;
  {
    Readers r(clients, reader_threads);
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
    r.Wait(int64_t{streams} * nevents);
    rate = static_cast<double>(r.Total()) / Secs(r.Last() - t0);
  }
  for (int fd : clients) close(fd);
  for (int fd : servers) close(fd);
  close(lfd);
  return rate;
}

struct HubRun {
  double frames_per_s = 0, events_per_s = 0, secs = 0;
  int64_t delivered = 0, min_per_stream = 0, stalled_got = -1;
};

HubRun RunHub(int port, events::SSEHub& hub, int streams, int nevents, bool stalled, int reader_threads) {
  std::vector<int> fds;
  const std::string req = "GET /s HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < streams; i++) {
    fds.push_back(Connect(port));
    if (write(fds.back(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(3);
  }
  int slow = -1;
  if (stalled) {
    slow = Connect(port);
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (write(slow, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(3);
  }
  size_t want = static_cast<size_t>(streams) + (stalled ? 1 : 0);
  while (hub.ClientCount() < want) std::this_thread::sleep_for(10ms);

  HubRun out;
  {
    Readers r(fds, reader_threads);
    r.Wait(streams);  // every opening frame
    int64_t base = r.Total();
    auto t0 = Clock::now();
    for (int e = 0; e < nevents; e++) hub.Broadcast({"bench", boost::json::object{{"seq", e}, {"kind", "task_update"}}, ""});
    r.Wait(base + int64_t{streams} * nevents);
    out.secs = Secs(r.Last() - t0);
    out.delivered = r.Total() - base;
    out.frames_per_s = static_cast<double>(out.delivered) / out.secs;
    out.events_per_s = out.frames_per_s / streams;
    out.min_per_stream = INT64_MAX;
    for (size_t i = 0; i < fds.size(); i++) out.min_per_stream = std::min(out.min_per_stream, r.Count(i) - 1);
  }
  if (stalled) {
    // What the stalled client holds once it finally reads.
    std::vector<int> one = {slow};
    Readers r(one, 1);
    r.Wait(INT64_MAX, 1s);
    out.stalled_got = r.Total() - 1;
    close(slow);
  }
  for (int fd : fds) close(fd);
  while (hub.ClientCount() > 0) std::this_thread::sleep_for(10ms);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int nevents = argc > 1 ? std::atoi(argv[1]) : 100000;
  int streams = argc > 2 ? std::atoi(argv[2]) : 10000;
  int ref_events = argc > 3 ? std::atoi(argv[3]) : 1000;
  int reader_threads = 2;

  rlimit rl{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &rl);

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

  double raw = RawRate(streams, ref_events, reader_threads);
  std::printf("reference, one write() per frame and socket (%d events): %.0f frames/s\n", ref_events, raw);

  HubRun a = RunHub(server.Port(), hub, streams, nevents, false, reader_threads);
  std::printf("hub, every reader reading: %.2f s, %lld frames (%lld expected), %.0f frames/s = %.0f events/s per "
              "stream, fewest on one stream %lld; ratio to reference %.2f\n",
              a.secs, static_cast<long long>(a.delivered), static_cast<long long>(int64_t{streams} * nevents),
              a.frames_per_s, a.events_per_s, static_cast<long long>(a.min_per_stream), a.frames_per_s / raw);

  HubRun b = RunHub(server.Port(), hub, streams, nevents, true, reader_threads);
  std::printf("hub, one more reader stalled: %.2f s, %lld frames (%lld expected), %.0f frames/s = %.0f events/s per "
              "stream, fewest on one reading stream %lld; stalled stream got %lld of %d; rate against the run "
              "without it %.2f\n",
              b.secs, static_cast<long long>(b.delivered), static_cast<long long>(int64_t{streams} * nevents),
              b.frames_per_s, b.events_per_s, static_cast<long long>(b.min_per_stream),
              static_cast<long long>(b.stalled_got), nevents, b.frames_per_s / a.frames_per_s);
  server.Close();
  return 0;
}
