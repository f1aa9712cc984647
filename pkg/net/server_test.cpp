#include "pkg/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/net/client.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/file_body.h"
#include "pkg/net/proxy.h"
#include "pkg/net/websocket.h"
#include "tests/support/support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A raw client socket, to see exactly what the server sends and when.
class Raw {
 public:
  // receive_buffer set: the socket's receive buffer is cut to about that
  // size, so a client that does not read stalls the server soon.
  explicit Raw(int port, int receive_buffer = 0) {
    auto fd = DialTCP("127.0.0.1", uint16_t(port), 2s);
    EXPECT_TRUE(fd.has_value());
    fd_ = fd ? *fd : -1;
    if (receive_buffer > 0 && fd_ >= 0) {
      EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `want` appears in what was read, the peer closes, or the
  // time-out passes. Returns everything read so far.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds timeout) {
    auto until = SteadyClock::now() + timeout;
    while (got_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) != 1) break;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(b, size_t(n));
    }
    return got_;
  }
  // True when the server closed the connection within the time-out.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    ReadUntil("\x01never\x02", timeout);
    return closed_;
  }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

std::unique_ptr<Server> StartServer(Handler h, ServerOptions o = {}) {
  o.io_threads = o.io_threads ? o.io_threads : 2;
  auto s = std::make_unique<Server>(std::move(h), std::move(o));
  EXPECT_TRUE(s->Listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(s->Start().has_value());
  return s;
}

std::string Url(const Server& s, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", s.Port(), path); }

TEST(Server, AnswersWithRequestDetails) {
  auto s = StartServer([](Request& r, ResponseWriter& w) {
    auto form = r.Form();
    ASSERT_TRUE(form.has_value());
    w.Header().Set("Content-Type", "text/plain");
    SetCookie(w, Cookie{.name = "sid", .value = "abc", .path = "/", .http_only = true,
                        .same_site = Cookie::SameSite::kStrict});
    (void)w.Write(fmt::format("{} {} q={} f={} c={} peer={}", r.method, r.path, r.QueryValue("q"),
                              FirstValue(*form, "f"), r.CookieValue("a").value_or("-"), HostOfAddr(r.remote_addr)));
  });
  ClientRequest req{.method = "POST", .url = Url(*s, "/a%20b?q=x+y")};
  req.headers.Set("Cookie", "a=1; b=2");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "f=v%26w";
  auto res = Fetch(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /a b q=x y f=v&w c=1 peer=127.0.0.1");
  EXPECT_EQ(res->headers.Get("Set-Cookie"), "sid=abc; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(res->body.size()));
}

TEST(Server, MultipartFormFromCurl) {
  std::promise<MultipartForm> got;
  auto s = StartServer([&](Request& r, ResponseWriter& w) {
    auto m = r.Multipart();
    if (!m) {
      Error(w, 400, m.error().message());
      return;
    }
    got.set_value(*m);
  });
  auto dir = std::filesystem::temp_directory_path() / fmt::format("net-mp-{}", getpid());
  std::filesystem::create_directories(dir);
  { std::FILE* f = std::fopen((dir / "up.bin").c_str(), "w"); std::fputs("line1\r\n--not-a-boundary\r\nend", f); std::fclose(f); }
  std::string cmd = fmt::format("curl -s -o /dev/null -F name=alpha -F 'file=@{};type=application/x-test' {}",
                                (dir / "up.bin").string(), Url(*s, "/up"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto m = got.get_future().get();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(FirstValue(m.values, "name"), "alpha");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].filename, "up.bin");
  EXPECT_EQ(m.files[0].content_type, "application/x-test");
  EXPECT_EQ(m.files[0].data, "line1\r\n--not-a-boundary\r\nend");
}

TEST(Server, StreamedAnswerIsFlushedLineByLine) {
  // The handler writes the next line only once the client has seen the
  // previous one; without a real flush this would never finish.
  std::vector<std::promise<void>> seen(3);
  auto s = StartServer([&](Request&, ResponseWriter& w) {
    for (int i = 0; i < 3; i++) {
      (void)w.Write(fmt::format("line {}\n", i));
      ASSERT_TRUE(w.Flush().has_value());
      if (seen[i].get_future().wait_for(5s) != std::future_status::ready) return;
    }
  });
  Raw c(s->Port());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 3; i++) {
    auto got = c.ReadUntil(fmt::format("line {}\n", i), 3s);
    ASSERT_NE(got.find(fmt::format("line {}\n", i)), std::string::npos) << got;
    if (i == 0) {
      EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    }
    seen[i].set_value();
  }
  EXPECT_NE(c.ReadUntil("0\r\n\r\n", 3s).find("0\r\n\r\n"), std::string::npos);
}

TEST(Server, LimitsAreEnforced) {
  ServerOptions o;
  o.read_timeout = 400ms;
  o.write_timeout = 600ms;
  o.idle_timeout = 300ms;
  std::promise<std::string> body_err;
  auto s = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/upload") {
          auto b = r.Body();
          body_err.set_value(b ? "no error" : b.error().message());
          return;
        }
        if (r.path == "/slow") {
          for (int i = 0; i < 20; i++) {
            if (!w.Write("tick\n") || !w.Flush()) return;
            std::this_thread::sleep_for(100ms);
          }
        }
        (void)w.Write("ok");
      },
      o);

  {  // Headers that never finish: cut by the read limit.
    Raw c(s->Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_LT(SteadyClock::now() - t0, 1500ms);
  }
  {  // A body that stalls: the handler's read fails at the read limit.
    Raw c(s->Port());
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    auto f = body_err.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_NE(f.get().find("time limit"), std::string::npos);
  }
  {  // An idle kept-alive connection is closed after the idle limit.
    Raw c(s->Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("ok", 2s).find("ok"), std::string::npos);
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_LT(SteadyClock::now() - t0, 1500ms);
  }
  {  // An answer still being written after the write limit is cut.
    Raw c(s->Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(c.ClosedWithin(5s));
    EXPECT_LT(SteadyClock::now() - t0, 1800ms);
  }
}

TEST(Server, PerWriteLimitCutsOnlyAStalledClient) {
  ServerOptions o;
  o.write_timeout = 300ms;
  o.write_timeout_per_write = true;
  std::promise<std::pair<std::string, SteadyClock::duration>> stalled;
  auto s = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") {  // 1.2 s in all, never 300 ms on one write
          for (int i = 0; i < 12; i++) {
            if (!w.Write(fmt::format("tick {}\n", i)) || !w.Flush()) return;
            std::this_thread::sleep_for(100ms);
          }
          return;
        }
        std::string big(64 << 10, 'x');  // far more than the socket buffers hold
        auto t0 = SteadyClock::now();
        for (int i = 0; i < 4096; i++) {
          auto st = w.Write(big);
          if (!st) {
            stalled.set_value({st.error().message(), SteadyClock::now() - t0});
            return;
          }
        }
        stalled.set_value({"all written", SteadyClock::now() - t0});
      },
      o);

  {  // A client that keeps reading gets the whole answer past the limit.
    Raw c(s->Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = c.ReadUntil("0\r\n\r\n", 5s);
    EXPECT_NE(got.find("tick 11\n"), std::string::npos) << got;
    EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos);
  }
  {  // A client that stops reading is cut about one limit after it stalls.
    Raw c(s->Port());
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto f = stalled.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [msg, took] = f.get();
    EXPECT_NE(msg.find("time limit"), std::string::npos) << msg;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST(Server, ShutdownWaitsForRequestsWithinItsDeadline) {
  std::atomic<int> started{0};
  auto s = StartServer([&](Request& r, ResponseWriter& w) {
    started++;
    std::this_thread::sleep_for(r.path == "/long" ? 5s : 300ms);
    (void)w.Write("done");
  });
  Raw idle(s->Port());  // an idle connection must not hold the shutdown up
  std::promise<base::Result<ClientResponse>> res;
  std::thread t([&] { res.set_value(Fetch({.url = Url(*s, "/short")})); });
  while (started == 0) std::this_thread::sleep_for(5ms);
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(s->Shutdown(3s));
  EXPECT_LT(SteadyClock::now() - t0, 1500ms);
  t.join();
  auto r = res.get_future().get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "done");

  auto s2 = StartServer([&](Request& r, ResponseWriter& w) {
    started++;
    std::this_thread::sleep_for(r.path == "/long" ? 3s : 0ms);
    (void)w.Write("done");
  });
  int before = started;
  std::thread t2([&] { (void)Fetch({.url = Url(*s2, "/long"), .body = {}}, {.timeout = 10s}); });
  while (started == before) std::this_thread::sleep_for(5ms);
  t0 = SteadyClock::now();
  EXPECT_FALSE(s2->Shutdown(400ms));
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  t2.join();
}

// A server stopped before (or while) it starts must not start threads that
// nothing joins any more: its destruction would end the process.
TEST(Server, StartAfterOrDuringStopIsRefusedOrJoined) {
  const std::vector<std::pair<const char*, std::function<void(Server&)>>> stops = {
      {"Shutdown", [](Server& s) { s.Shutdown(1s); }},
      {"Close", [](Server& s) { s.Close(); }},
  };
  for (auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    {
      Server s([](Request&, ResponseWriter& w) { w.Write("x"); }, {.io_threads = 2});
      ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
      stop(s);
      EXPECT_FALSE(s.Start().has_value());
    }
    for (int i = 0; i < 50; i++) {
      Server s([](Request&, ResponseWriter& w) { w.Write("x"); }, {.io_threads = 2});
      ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
      std::promise<void> go;
      auto ready = go.get_future().share();
      std::thread starter([&] {
        ready.wait();
        (void)s.Start();
      });
      std::thread stopper([&] {
        ready.wait();
        stop(s);
      });
      go.set_value();
      starter.join();
      stopper.join();
      EXPECT_FALSE(s.Start().has_value());
    }
  }
}

TEST(Server, EventStreamHoldsNoWorkerAndReportsClose) {
  std::promise<std::shared_ptr<EventStream>> got;
  auto s = StartServer(
      [&](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/event-stream");
        auto es = w.StartEventStream({.buffer_frames = 4, .keepalive_interval = 200ms, .keepalive_frame = ": ping\n\n"});
        ASSERT_TRUE(es.has_value());
        got.set_value(*es);
      },
      {.max_workers = 1});
  auto c = std::make_unique<Raw>(s->Port());
  c->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto es = got.get_future().get();
  // The one worker is free again: a plain request still gets answered.
  std::promise<void> closed;
  es->OnClose([&] { closed.set_value(); });
  EXPECT_TRUE(es->Write("data: one\n\n"));
  auto out = c->ReadUntil("data: one", 2s);
  EXPECT_NE(out.find("text/event-stream"), std::string::npos);
  EXPECT_NE(out.find("data: one"), std::string::npos);
  EXPECT_NE(c->ReadUntil(": ping", 2s).find(": ping"), std::string::npos);
  c.reset();  // the browser goes away
  EXPECT_EQ(closed.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(es->Closed());
  EXPECT_FALSE(es->Write("data: two\n\n"));
}

TEST(Server, EventStreamDropsFramesWhenFull) {
  std::promise<std::shared_ptr<EventStream>> got;
  auto s = StartServer([&](Request&, ResponseWriter& w) { got.set_value(*w.StartEventStream({.buffer_frames = 2})); });
  Raw c(s->Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto es = got.get_future().get();
  // A client that never reads: the socket buffers fill, then the stream's.
  std::string big(64 << 10, 'x');
  int accepted = 0;
  for (int i = 0; i < 200; i++) accepted += es->Write(big) ? 1 : 0;
  EXPECT_LT(accepted, 200);
  EXPECT_FALSE(es->Closed());
  es->Close();
}

// A stream has no end to hold a whole answer's limit against: the write
// limit holds for each write, so a client that keeps reading keeps its
// stream for many times the limit, while one that stops reading is cut once
// a write waits out the limit.
TEST(Server, EventStreamOutlivesTheWriteLimitUntilItsClientStopsReading) {
  ServerOptions o;
  o.write_timeout = 1s;
  std::mutex mu;
  std::vector<std::shared_ptr<EventStream>> streams;
  auto s = StartServer(
      [&](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/event-stream");
        auto es =
            w.StartEventStream({.buffer_frames = 8, .keepalive_interval = 100ms, .keepalive_frame = ": ping\n\n"});
        ASSERT_TRUE(es.has_value());
        std::lock_guard l(mu);
        streams.push_back(*es);
      },
      o);
  auto stream = [&](size_t i) {
    std::lock_guard l(mu);
    return i < streams.size() ? streams[i] : nullptr;
  };

  Raw reader(s->Port());
  reader.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(reader.ReadUntil(": ping", 10s).find(": ping"), std::string::npos);
  EXPECT_FALSE(reader.ClosedWithin(3500ms));
  ASSERT_TRUE(stream(0));
  EXPECT_TRUE(stream(0)->Write("data: still here\n\n"));
  EXPECT_NE(reader.ReadUntil("data: still here", 10s).find("data: still here"), std::string::npos);

  Raw stalled(s->Port(), 4096);
  stalled.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(support::WaitUntil([&] { return stream(1) != nullptr; }));
  auto es = stream(1);
  auto closed = std::make_shared<std::promise<void>>();
  es->OnClose([closed] { closed->set_value(); });
  // Frames far larger than the socket buffers hold, until one write stalls
  // past the limit.
  std::string big(256 << 10, 'x');
  EXPECT_TRUE(support::WaitUntil([&] {
    (void)es->Write(big);
    return es->Closed();
  }));
  EXPECT_EQ(closed->get_future().wait_for(10s), std::future_status::ready);
  // Its connection is let go; the reader's stays.
  EXPECT_TRUE(support::WaitUntil([&] { return s->Connections() == 1; })) << s->Connections();
  EXPECT_FALSE(stream(0)->Closed());
}

TEST(Server, LoopHandlerAnswersWithoutAWorker) {
  // The only worker is held until the end, so whatever needs one waits.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::atomic<int> workers{0};
  ServerOptions o;
  o.max_workers = 1;
  o.loop_handler = [](Request& r, ResponseWriter& w) {
    if (r.path == "/worker") return false;
    if (r.path == "/big") {
      // More than one flush's worth, all sent when the handler returns.
      w.Header().Set("Content-Type", "text/plain");
      EXPECT_TRUE(w.Write(std::string(100000, 'x')).has_value());
      EXPECT_TRUE(w.Flush().has_value());
      return true;
    }
    if (r.path == "/body") {
      // Reading the body would wait for this very thread.
      char b[16];
      auto n = r.ReadBody(b, sizeof b);
      EXPECT_FALSE(n.has_value());
      auto es = w.StartEventStream({});
      EXPECT_FALSE(es.has_value());
      Error(w, 413, "no body here");
      return true;
    }
    if (r.path == "/throws") throw std::runtime_error("boom");
    (void)w.Write("loop " + r.path);
    return true;
  };
  auto s = StartServer(
      [&](Request& r, ResponseWriter& w) {
        workers++;
        held.wait();
        (void)w.Write("worker " + r.path);
      },
      o);
  auto blocked = std::async(std::launch::async, [&] { return Fetch({.url = Url(*s, "/worker")}); });
  ASSERT_TRUE(support::WaitUntil([&] { return workers == 1; }));

  struct Case {
    std::string method, path, body;
    int status;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/a", "", 200, 7},
                                         {"GET", "/big", "", 200, 100000},
                                         {"POST", "/body", "some body", 413, 13},
                                         {"GET", "/throws", "", 500, 22}}) {
    auto r = Fetch({.method = c.method, .url = Url(*s, c.path), .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body.size(), c.size) << c.path << ": " << r->body.substr(0, 40);
  }
  release.set_value();
  auto w = blocked.get();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->body, "worker /worker");
}

// The process's threads, as the kernel counts them.
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(Server, LoopsFollowTheCpuAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (size_t held = 1; held <= cpus.size(); held++) {
    // A thread of its own holds the affinity, as taskset would hold the process.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < held; i++) CPU_SET(cpus[i], &some);
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      Server s([](Request&, ResponseWriter&) {});
      ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
      int before = Threads();
      ASSERT_TRUE(s.Start().has_value());
      EXPECT_EQ(Threads() - before, int(held)) << held << " processors";
      s.Close();
    }).join();
  }
}

// A sparse file of that size: zeros but for a marker every MiB, so a byte
// out of place shows.
std::string SparseFile(const support::TempDir& dir, uint64_t size) {
  std::string path = dir.File("body.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
  for (uint64_t at = 0; at + 8 <= size; at += 1 << 20) {
    std::string mark = fmt::format("{:08x}", at >> 20);
    EXPECT_EQ(::pwrite(fd, mark.data(), 8, off_t(at)), 8);
  }
  ::close(fd);
  return path;
}

std::string Slice(const std::string& path, uint64_t offset, uint64_t len) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(std::streamoff(offset));
  std::string out(len, '\0');
  f.read(out.data(), std::streamsize(len));
  out.resize(size_t(f.gcount()));
  return out;
}

TEST(Server, FileBodiesArriveWhole) {
  support::TempDir dir;
  const uint64_t size = 9 << 20;
  std::string path = SparseFile(dir, size);
  struct Case {
    std::string name;
    uint64_t offset, len;
    bool sized;  // Content-Length set: sent by the kernel; else chunked
    std::string prefix;  // of the body written first
  } cases[] = {
      {"whole", 0, size, true, ""},
      {"middle", (1 << 20) - 3, (5 << 20) + 7, true, ""},
      {"after-bytes", 4096, 100000, true, "head:"},
      {"chunked", 1 << 20, 3 << 20, false, "head:"},
  };
  std::map<std::string, const Case*> by_path;
  for (const auto& c : cases) by_path["/" + c.name] = &c;
  std::atomic<int> failures{0};
  auto s = StartServer([&](Request& r, ResponseWriter& w) {
    const Case& c = *by_path.at(r.path);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (c.sized) w.Header().Set("Content-Length", std::to_string(c.prefix.size() + c.len));
    if (!c.prefix.empty()) (void)w.Write(c.prefix);
    if (!WriteFile(w, fd, int64_t(c.offset), c.len)) failures++;
    ::close(fd);
  });
  for (const auto& c : cases) {
    auto res = Fetch({.url = Url(*s, "/" + c.name)});
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->headers.Get("Transfer-Encoding"), c.sized ? "" : "chunked") << c.name;
    std::string want = c.prefix + Slice(path, c.offset, c.len);
    EXPECT_EQ(res->body.size(), want.size()) << c.name;
    EXPECT_TRUE(res->body == want) << c.name;
  }
  EXPECT_EQ(failures, 0);
}

TEST(Server, FileBodyEndsTheConnectionWhenItCannotComplete) {
  support::TempDir dir;
  std::string path = SparseFile(dir, 64 << 20);
  std::mutex mu;
  std::map<std::string, std::string> errors;
  ServerOptions o;
  o.write_timeout = 1s;
  o.write_timeout_per_write = true;
  auto s = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/small") {
          (void)w.Write("still here");
          return;
        }
        int fd = ::open(path.c_str(), O_RDONLY);
        // "/short" promises more than the file holds.
        bool shorter = r.path == "/short";
        uint64_t len = shorter ? 1000 : 64 << 20;
        w.Header().Set("Content-Length", std::to_string(len));
        auto st = WriteFile(w, fd, shorter ? (64 << 20) - 100 : 0, len);
        ::close(fd);
        std::lock_guard l(mu);
        errors[r.path] = st ? "" : st.error().message();
      },
      o);
  auto failed = [&](const std::string& p) {
    std::lock_guard l(mu);
    return errors.contains(p) && !errors[p].empty();
  };
  // A client that never reads: the write limit ends the transfer.
  Raw stalled(s->Port());
  stalled.Send("GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(support::WaitUntil([&] { return failed("/stalled"); }, 60s)) << errors["/stalled"];
  EXPECT_TRUE(stalled.ClosedWithin(60s));
  // The file runs out: the client sees the connection end, not a wait.
  auto res = Fetch({.url = Url(*s, "/short")});
  EXPECT_FALSE(res.has_value());
  ASSERT_TRUE(support::WaitUntil([&] { return failed("/short"); }, 60s));
  // A client gone mid-transfer costs the server nothing but that answer.
  {
    Raw gone(s->Port());
    gone.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
    gone.ReadUntil("\r\n\r\n", 30s);
  }
  ASSERT_TRUE(support::WaitUntil([&] { return failed("/gone"); }, 60s));
  auto after = Fetch({.url = Url(*s, "/small")});
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "still here");
}

}  // namespace
}  // namespace net
