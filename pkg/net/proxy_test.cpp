#include "pkg/net/proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/net/client.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"
#include "tests/support/support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A keep-alive HTTP upstream that answers each request with the number of
// the connection it came on (or with what answer makes of the request's
// head), and hangs up without answering when a connection's request number
// close_at arrives (0: never). An answer saying "Connection: close" ends its
// connection once sent.
class Upstream {
 public:
  using Answer = std::function<std::string(const std::string& head, int id)>;
  explicit Upstream(int close_at, Answer answer = {}) : close_at_(close_at), answer_(std::move(answer)) {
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
  // Connections the proxy closed between requests.
  int HungUp() const { return hung_up_; }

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
        if (!ReadSome(fd, in)) {
          if (in.empty()) hung_up_++;
          return (void)::close(fd);
        }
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
      std::string out = answer_ ? answer_(head, id)
                                : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return (void)::close(fd);
      if (out.find("\r\nConnection: close\r\n") < out.find("\r\n\r\n")) break;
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
  const Answer answer_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hung_up_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // the accepter's alone until it is joined
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// One I/O loop: kept upstream connections stay on the loop that used them,
// and each request here comes on a new client connection, which a server
// with more loops would hand to another one.
struct Front {
  Front(uint16_t up_port, std::shared_ptr<UpstreamPool> pool, std::chrono::milliseconds head_limit = 0ms)
      : proxy({.response_header_timeout = head_limit,
               .upstream = {.host = "127.0.0.1", .port = up_port},
               .pool = std::move(pool)}),
        srv([this](Request& r, ResponseWriter& w) { proxy.Serve(r, w); }, {.io_threads = 1}) {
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

TEST(UpstreamKeepAlive, LoopClosesConnectionsIdlePastTheLimit) {
  Upstream up(0);
  auto pool = std::make_shared<UpstreamPool>(UpstreamPoolOptions{.idle_timeout = 100ms});
  Front front(up.Port(), pool);
  auto r = front.Send("GET", "/a");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // No request comes to find it stale: the loop's own timer closes it.
  ASSERT_TRUE(support::WaitUntil([&] { return up.HungUp() == 1; }));
  EXPECT_EQ(pool->Idle(), 0u);
  r = front.Send("GET", "/b");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "c2");
  EXPECT_EQ(up.Seen(), (std::vector<std::string>{"GET /a 1", "GET /b 2"}));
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

// An upstream slower than the answer-head limit gets a 502; the kept
// connection of one that answered in time still serves the next request
// (the limit's timer must not reach into a later exchange on it).
TEST(UpstreamKeepAlive, AnswerHeadPastItsLimitIsABadGateway) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Upstream up(0, [&](const std::string& head, int id) {
    if (head.starts_with("GET /slow ")) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    }
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nc{}", id);
  });
  // Lets the held answer go however the test ends, before up is joined.
  struct Release {
    std::function<void()> go;
    ~Release() { go(); }
  } release_at_end{[&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  }};
  auto pool = std::make_shared<UpstreamPool>();
  Front front(up.Port(), pool, 2s);
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/fast", 200}, {"/fast", 200}, {"/slow", 502}, {"/fast", 200}};
  for (auto& c : cases) {
    auto r = front.Send("GET", c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 200) {
      ASSERT_TRUE(support::WaitUntil([&] { return pool->Idle() == 1; }));
    }
  }
  // The two fast ones before the slow one shared a connection; the one
  // after it came on a new connection, as the slow one's was dropped.
  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "GET /fast 1");
  EXPECT_EQ(seen[1], "GET /fast 1");
  EXPECT_EQ(seen[2], "GET /slow 1");
  EXPECT_EQ(seen[3], "GET /fast 2");
}

// A client socket to the front, for exchanges on one connection.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    auto fd = DialTCP("127.0.0.1", port, 10s);
    EXPECT_TRUE(fd.has_value());
    fd_ = fd.value_or(-1);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Reads until done(what arrived so far) holds; false when the connection
  // ends or nothing comes for a long while first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    while (!done(in)) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      in.append(b, size_t(n));
    }
    return true;
  }
  std::string in;

 private:
  int fd_ = -1;
};

std::string Chunked(const std::vector<std::string>& pieces) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (auto& p : pieces) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

TEST(ReverseProxy, AnswerBodiesArriveWholeHoweverTheUpstreamFramesThem) {
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); i++) large[i] = char('a' + i % 26);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < large.size(); at += 7000) pieces.push_back(large.substr(at, 7000));
  struct Case {
    std::string path, answer, body;
  } cases[] = {
      {"/small", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"/large", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", large.size(), large), large},
      {"/chunked", Chunked({"abc", "de"}), "abcde"},
      {"/chunked-large", Chunked(pieces), large},
      {"/empty-chunked", Chunked({}), ""},
      {"/to-close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end"},
  };
  Upstream up(0, [&](const std::string& head, int) {
    for (auto& c : cases)
      if (head.starts_with("GET " + c.path + " ") || head.starts_with("HEAD " + c.path + " ")) return c.answer;
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  Front front(up.Port(), std::make_shared<UpstreamPool>());
  for (auto& c : cases) {
    auto r = front.Send("GET", c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_TRUE(r->body == c.body) << c.path << ": " << r->body.size() << " bytes, not " << c.body.size();
  }
  auto head = front.Send("HEAD", "/small");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->headers.Get("Content-Length"), "2");
  EXPECT_EQ(head->body, "");

  // A chunked answer ends exactly at its last chunk: the next answer on
  // the same client connection follows it directly.
  RawClient c(front.srv.Port());
  const std::string get = "GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n";
  auto ended = [](size_t answers) {
    return [answers](const std::string& in) {
      size_t n = 0;
      for (size_t at = in.find("\r\n0\r\n\r\n"); at != std::string::npos; at = in.find("\r\n0\r\n\r\n", at + 1)) n++;
      return n >= answers;
    };
  };
  c.Send(get);
  ASSERT_TRUE(c.ReadUntil(ended(1)));
  size_t first_end = c.in.find("\r\n0\r\n\r\n") + 7;
  c.Send(get);
  ASSERT_TRUE(c.ReadUntil(ended(2)));
  EXPECT_TRUE(c.in.substr(first_end).starts_with("HTTP/1.1 200 OK\r\n")) << c.in;
}

// Fields meant for one hop (so named, or listed in Connection in any case
// and spacing) go no further either way; the rest keep their order, with
// the proxy's own fields after them.
TEST(ReverseProxy, HopByHopFieldsStayOnTheirHop) {
  std::mutex mu;
  std::string seen;
  Upstream up(0, [&](const std::string& head, int) {
    std::lock_guard l(mu);
    seen = head;
    return std::string(
        "HTTP/1.1 200 OK\r\nConnection: keep-alive,X-Up-Hop\r\nx-up-hop: 1\r\nKeep-Alive: timeout=5\r\n"
        "X-Up-Kept: 2\r\nContent-Length: 2\r\nServer: up\r\n\r\nok");
  });
  Front front(up.Port(), std::make_shared<UpstreamPool>());
  RawClient c(front.srv.Port());
  c.Send(
      "GET /h HTTP/1.1\r\nX-Kept: 3\r\nConnection: keep-alive, X-Hop ,\tx-other\r\nX-Hop: 1\r\nX-Other: 2\r\n"
      "Keep-Alive: timeout=5\r\nTE: trailers\r\nProxy-Connection: keep-alive\r\nHost: a\r\nX-Hopper: 4\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil([](const std::string& in) { return in.ends_with("\r\n\r\nok"); })) << c.in;
  EXPECT_TRUE(c.in.starts_with("HTTP/1.1 200 OK\r\nX-Up-Kept: 2\r\nServer: up\r\nContent-Length: 2\r\nDate: ")) << c.in;
  std::lock_guard l(mu);
  EXPECT_EQ(seen, "GET /h HTTP/1.1\r\nHost: a\r\nX-Kept: 3\r\nX-Hopper: 4\r\nX-Forwarded-For: 127.0.0.1");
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
