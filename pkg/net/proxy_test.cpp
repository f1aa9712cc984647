#include "pkg/net/proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/net/client.h"
#include "pkg/net/server.h"
#include "tests/support/support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A keep-alive HTTP upstream that answers each request with the number of
// the connection it came on, and hangs up without answering when a
// connection's request number close_at arrives (0: never).
class Upstream {
 public:
  explicit Upstream(int close_at) : close_at_(close_at) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(lfd_, 16), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~Upstream() {
    stop_ = true;
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  // "METHOD path connection" for each request that arrived, in order.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void AcceptLoop() {
    int n = 0;
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd, id = ++n] { Serve(fd, id); });
    }
  }
  void Serve(int fd, int id) {
    std::string in;
    for (int nth = 1; !stop_; nth++) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(fd, in)) return (void)::close(fd);
      }
      std::string head = in.substr(0, end);
      size_t body = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) body = std::stoul(head.substr(cl + 16));
      while (in.size() < end + 4 + body)
        if (!ReadSome(fd, in)) return (void)::close(fd);
      in.erase(0, end + 4 + body);
      {
        std::lock_guard l(mu_);
        seen_.push_back(fmt::format("{} {}", head.substr(0, head.find(" HTTP/")), id));
      }
      if (nth == close_at_) return (void)::close(fd);
      std::string text = fmt::format("c{}", id);
      std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return (void)::close(fd);
    }
    ::close(fd);
  }
  bool ReadSome(int fd, std::string& in) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      in.append(b, size_t(n));
      return true;
    }
    return false;
  }

  const int close_at_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // the accepter's alone until it is joined
  std::mutex mu_;
  std::vector<std::string> seen_;
};

struct Front {
  Front(uint16_t up_port, std::shared_ptr<UpstreamPool> pool)
      : proxy({.upstream = {.host = "127.0.0.1", .port = up_port}, .pool = std::move(pool)}),
        srv([this](Request& r, ResponseWriter& w) { proxy.Serve(r, w); }, {.io_threads = 2}) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0").has_value());
    EXPECT_TRUE(srv.Start().has_value());
  }
  base::Result<ClientResponse> Send(std::string method, std::string path, std::string body = {}) {
    return Fetch({.method = std::move(method), .url = fmt::format("http://127.0.0.1:{}{}", srv.Port(), path),
                  .body = std::move(body)});
  }
  ReverseProxy proxy;
  Server srv;
};

TEST(UpstreamKeepAlive, RequestsShareOneUpstreamConnection) {
  Upstream up(0);
  auto pool = std::make_shared<UpstreamPool>();
  Front front(up.Port(), pool);
  for (auto path : {"/a", "/b", "/c"}) {
    auto r = front.Send("GET", path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "c1");
    // The answer reaches the client a moment before the connection is back.
    ASSERT_TRUE(support::WaitUntil([&] { return pool->Idle() == 1; }));
  }
  EXPECT_EQ(up.Seen(), (std::vector<std::string>{"GET /a 1", "GET /b 1", "GET /c 1"}));
}

TEST(UpstreamKeepAlive, ClosedReusedConnectionIsRetriedOnceForGetNeverForPost) {
  Upstream up(2);  // every connection hangs up on its second request
  auto pool = std::make_shared<UpstreamPool>();
  Front front(up.Port(), pool);

  auto r = front.Send("GET", "/one");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "c1");
  ASSERT_TRUE(support::WaitUntil([&] { return pool->Idle() == 1; }));

  r = front.Send("GET", "/two");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "c2");
  ASSERT_TRUE(support::WaitUntil([&] { return pool->Idle() == 1; }));

  r = front.Send("POST", "/three", "x");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(up.Seen(), (std::vector<std::string>{"GET /one 1", "GET /two 1", "GET /two 2", "POST /three 2"}));
  EXPECT_EQ(pool->Idle(), 0u);
}

// Both ends of a connected socket pair: the pool keeps a, b shows whether
// the pool closed a.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    if (fd[1] >= 0) ::close(fd[1]);
  }
  bool ClosedByPool(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd[1], POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) != 1) return false;
    char c;
    return ::recv(fd[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  int fd[2] = {-1, -1};
};

TEST(UpstreamPool, KeepsNewestWithinCapAndDropsClosedOrExpired) {
  {
    UpstreamPool pool({.max_idle_per_upstream = 2});
    Pair p1, p2, p3, other;
    pool.Put("k", p1.fd[0]);
    pool.Put("k", p2.fd[0]);
    pool.Put("k", p3.fd[0]);  // over the cap
    pool.Put("j", other.fd[0]);
    EXPECT_TRUE(p3.ClosedByPool());
    EXPECT_EQ(pool.Idle(), 3u);
    EXPECT_EQ(pool.Take("k"), p2.fd[0]);
    ::close(p2.fd[0]);
    ::close(p1.fd[1]);  // the upstream hangs up while p1 is idle
    p1.fd[1] = -1;
    EXPECT_EQ(pool.Take("k"), -1);
    EXPECT_EQ(pool.Take("none"), -1);
    EXPECT_EQ(pool.Idle(), 1u);
  }
  UpstreamPool pool({.idle_timeout = 50ms});
  Pair p;
  pool.Put("k", p.fd[0]);
  // Nobody asks for it: the pool's own timer closes it.
  EXPECT_TRUE(p.ClosedByPool());
  EXPECT_EQ(pool.Idle(), 0u);
}

}  // namespace
}  // namespace net
