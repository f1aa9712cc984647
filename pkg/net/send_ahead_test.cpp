/*
 * Tests for WriteAhead. The first checks that its pieces reach the client whole and in order among
 * ordinary Write calls, with both a declared length and chunked framing, and that the connection
 * still serves the next request. The second checks that a client that leaves makes a later call
 * fail with a write error. A raw socket client parses each answer itself, so the exact framing is
 * what is checked.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/net/server.h"
#include "pkg/net/websocket.h"
#include "pkg/net/write_ahead.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// One kept-alive connection read byte by byte as the server sent it.
class Conn {
 public:
  explicit Conn(int port) {
    auto fd = DialTCP("127.0.0.1", uint16_t(port), 5s);
    EXPECT_TRUE(fd.has_value());
    fd_ = fd ? *fd : -1;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // One answer: its head and its body, chunks joined; empty head when the
  // connection ended or stalled first.
  std::pair<std::string, std::string> ReadAnswer() {
    // An empty pair means the connection closed or nothing came within the 20 second poll.
    if (!Fill("\r\n\r\n")) return {};
    size_t end = got_.find("\r\n\r\n") + 4;
    std::string head = got_.substr(0, end), body;
    got_.erase(0, end);
    // Exactly n body bytes are taken. Whatever follows stays in got_ as the start of the next
    // answer.
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
      size_t n = std::stoul(head.substr(cl + 16));
      if (!FillTo(n)) return {};
      body = got_.substr(0, n);
      got_.erase(0, n);
      return {head, body};
    }
    for (;;) {  // chunked
      if (!Fill("\r\n")) return {};
      size_t line = got_.find("\r\n");
      size_t n = std::stoul(got_.substr(0, line), nullptr, 16);
      if (!FillTo(line + 2 + n + 2)) return {};
      body += got_.substr(line + 2, n);
      got_.erase(0, line + 2 + n + 2);
      if (n == 0) return {head, body};
    }
  }

 private:
  bool Read() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    got_.append(b, size_t(n));
    return true;
  }
  bool Fill(std::string_view want) {
    while (got_.find(want) == std::string::npos)
      if (!Read()) return false;
    return true;
  }
  bool FillTo(size_t n) {
    while (got_.size() < n)
      if (!Read()) return false;
    return true;
  }

  int fd_ = -1;
  std::string got_;
};

std::unique_ptr<Server> StartWriteAheadServer(Handler h) {
  // Two I/O loops, so each connection's loop differs from the thread of the test.
  auto s = std::make_unique<Server>(std::move(h), ServerOptions{.io_threads = 2});
  EXPECT_TRUE(s->Listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(s->Start().has_value());
  return s;
}

TEST(WriteAhead, PiecesArriveWholeInOrderAmongWritesAndTheConnectionGoesOn) {
  // Bytes buffered by Write before and between the pieces must go out in
  // their place, both with a declared length and chunked.
  struct Step {
    bool ahead;
    std::string data;
  };
  // The ahead pieces include a 3 MiB one (3 << 20) and an empty one, between plain writes of "<",
  // "mid" and ">".
  const std::vector<Step> steps = {{false, "<"},
                                   {true, std::string(300000, 'a')},
                                   {true, "bb"},
                                   {false, "mid"},
                                   {true, std::string(3 << 20, 'c')},
                                   {true, ""},
                                   {false, ">"}};
  std::string want;
  for (auto& s : steps) want += s.data;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    auto srv = StartWriteAheadServer([&](Request& r, ResponseWriter& w) {
      // Any path but /long answers "next", which the second request on the same connection reads
      // to prove it stayed open.
      if (r.path != "/long") return (void)w.Write("next");
      if (declared) w.Header().Set("Content-Length", std::to_string(want.size()));
      // A failed ASSERT here only returns from the handler, not from the test.
      for (auto& s : steps) ASSERT_TRUE((s.ahead ? WriteAhead(w, s.data) : w.Write(s.data)).has_value());
    });
    Conn c(srv->Port());
    c.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [head, body] = c.ReadAnswer();
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().second, "next");
  }
}

TEST(WriteAhead, AClientThatLeavesFailsALaterCall) {
  std::promise<std::pair<int, std::string>> ended;
  auto srv = StartWriteAheadServer([&](Request&, ResponseWriter& w) {
    // Up to 4096 pieces of 1 MiB, far more than socket buffers hold, so a call must fail once the
    // client is gone.
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 4096; ++i)
      if (auto st = WriteAhead(w, piece); !st) return ended.set_value({i, st.error().message()});
    if (auto st = w.Flush(); !st) return ended.set_value({-1, st.error().message()});
    ended.set_value({-1, "all written"});
  });
  {
    Conn c(srv->Port());
    c.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [at, why] = f.get();
  EXPECT_NE(why, "all written");
  // Either a WriteAhead or the final Flush may report the failure; only its message is checked.
  EXPECT_NE(why.find("write"), std::string::npos) << why;
}

}  // namespace
}  // namespace net
