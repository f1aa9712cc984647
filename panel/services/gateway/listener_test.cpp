// The gateway on a real TLS listener, in front of real upstreams started
// here: a header-echo web server (a VM), a unix-socket server (an
// application) and a WebSocket echo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/gateway/gateway.h"
#include "panel/services/tlsmgr/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/net/client.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Per-process scratch directory, set once by Env::SetUp and shared by every test. It holds the
// certificate pairs, the unix socket and the openssl session files.
fs::path g_dir;

// Generates a self-signed pair for `name` with a 2048-bit key. It writes the certificate as 0644
// and the key as 0600, each through an atomic write, creating `dir` first if needed.
void WritePair(const fs::path& dir, const std::string& name, const std::string& cert_file,
               const std::string& key_file) {
  fs::create_directories(dir);
  auto pair = tlsmgr::GenerateSelfSigned(name, 2048);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(base::WriteFileAtomic((dir / cert_file).string(), pair->cert_pem, 0644));
  ASSERT_TRUE(base::WriteFileAtomic((dir / key_file).string(), pair->key_pem, 0600));
}

// Runs once around the whole test binary. SetUp starts a database install and writes three pairs.
// "ssl" becomes every gateway's cert_dir (the last-resort pair, CN last.example.org). "route" is a
// per-route pair. "single" ends up as one combined file.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The pid in the name keeps concurrent runs of this binary apart. remove_all clears whatever
    // an earlier run with the same pid left behind.
    g_dir = fs::path(::testing::TempDir()) / fmt::format("gw-listener-{}", getpid());
    fs::remove_all(g_dir);
    fs::create_directories(g_dir);
    // Kept alive until TearDown, so the install outlives every test that runs between the two
    // calls.
    install_ = std::make_unique<dbupdate::testing::Install>();
    ASSERT_NO_FATAL_FAILURE(install_->Start());
    WritePair(g_dir / "ssl", "last.example.org", "fullchain.pem", "privkey.pem");
    WritePair(g_dir / "route", "own.example.org", "fullchain.pem", "privkey.pem");
    WritePair(g_dir / "single", "single.example.org", "both.pem", "key.pem");
    // A file holding the certificate and then the key serves as both.
    auto cert = base::ReadFile((g_dir / "single/both.pem").string());
    // Both files are read back before anything is rewritten, since both.pem is about to be
    // overwritten with their concatenation.
    auto key = base::ReadFile((g_dir / "single/key.pem").string());
    // Certificate first, key second. Mode 0600 because the file now holds the private key.
    ASSERT_TRUE(base::WriteFileAtomic((g_dir / "single/both.pem").string(), *cert + *key, 0600));
  }
  void TearDown() override {
    fs::remove_all(g_dir);
    install_.reset();
  }

 private:
  std::unique_ptr<dbupdate::testing::Install> install_;
};
// Registration happens during static initialisation, before main runs the tests. gtest takes
// ownership of the Env.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Answers every request with its method, target and header lines.
class EchoUpstream {
 public:
  // Listens on an ephemeral loopback port with one I/O thread. The body's first line is "METHOD
  // target", then one "Name: value" line per header; HeaderValue parses this format. `hits` is
  // atomic because the handler runs on the server's thread while tests read it.
  EchoUpstream() {
    srv_ = std::make_unique<net::Server>(
        [this](net::Request& r, net::ResponseWriter& w) {
          ++hits;
          std::string out = r.method + " " + r.target + "\n";
          for (const auto& [k, v] : r.headers.All()) out += k + ": " + v + "\n";
          (void)w.Write(out);
        },
        net::ServerOptions{.io_threads = 1});
    // Port 0 lets the kernel choose a free port; Address() reads it back through Port().
    EXPECT_TRUE(srv_->Listen("127.0.0.1:0"));
    EXPECT_TRUE(srv_->Start());
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", srv_->Port()); }
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<net::Server> srv_;
};

// A minimal HTTP server on a unix socket, as an application would run one:
// one request per connection, answered with the request's head.
class UnixUpstream {
 public:
  // snprintf keeps the path within sun_path and NUL-terminated. The listening socket is ready
  // before the serving thread starts, so a connect right after construction succeeds.
  explicit UnixUpstream(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    // Serves one connection at a time. It reads until the blank line that ends the request head,
    // or until the peer stops sending. It never reads a request body.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down, which ends this
        // thread.
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, size_t(n));
        }
        // The body is "unix " plus the head without its closing blank line. Without a blank line,
        // find returns npos and substr keeps the whole head.
        std::string body = "unix " + head.substr(0, head.find("\r\n\r\n"));
        std::string answer =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
        [[maybe_unused]] ssize_t w = write(c, answer.data(), answer.size());
        close(c);
      }
    });
  }
  // shutdown wakes the blocked accept so join can return. unlink then removes the socket file, so
  // later connects find no socket at all.
  ~UnixUpstream() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

// A TokenBucket clock that moves only when a test adds to `now`. The units are nanoseconds: the
// bucket test adds 10'000'000 for 10 ms. The lambda captures `this`, so the FrozenClock must
// outlive the gateway using it.
struct FrozenClock {
  std::atomic<int64_t> now{1'000'000'000};
  TokenBucket::Clock Fn() {
    return [this] { return now.load(); };
  }
};

// Keeps the caller's options but forces an ephemeral loopback listener, the "ssl" last-resort pair
// and two I/O threads. A failed Start is recorded with EXPECT, and the manager is still returned.
std::unique_ptr<Manager> StartGateway(Options o = {}) {
  o.listen = "127.0.0.1:0";
  o.cert_dir = (g_dir / "ssl").string();
  o.io_threads = 2;
  auto m = std::make_unique<Manager>(std::move(o));
  m->SetPanelDomain("panel.example.org");
  auto s = m->Start();
  EXPECT_TRUE(s) << s.error().message();
  return m;
}

// One HTTPS request to the gateway with the given Host header (SNI is the
// host without port).
base::Result<net::ClientResponse> Get(const Manager& m, const std::string& host, const std::string& target = "/",
                                      net::Headers headers = {}) {
  int port = m.Port();
  std::string name = host.substr(0, host.find(':'));
  headers.Set("Host", host);
  return net::Fetch({.url = fmt::format("https://{}:{}{}", name, port, target), .headers = std::move(headers)},
                    {.dialer = [port] { return net::DialTCP("127.0.0.1", uint16_t(port), 2s); },
                     .tls = {.use_system_roots = false, .insecure_skip_verify = true},
                     .timeout = 10s});
}

// The header lines an echo upstream saw.
std::vector<std::string> Lines(const std::string& body) { return base::Split(body, "\n"); }
std::string HeaderValue(const std::string& body, const std::string& name) {
  for (const auto& l : Lines(body))
    if (l.size() > name.size() + 2 && strncasecmp(l.c_str(), (name + ": ").c_str(), name.size() + 2) == 0)
      return l.substr(name.size() + 2);
  return "<none>";
}

// A routed request reaches the upstream with its target intact. Host is normalised to the route's
// lowercase name without a port, forwarding headers are set by the gateway, and the panel's
// session cookie is removed.
TEST(Gateway, RoutesByHostWithProxyHeadersWithoutSessionCookie) {
  EchoUpstream vm;
  auto gw = StartGateway();
  gw->AddRoute("vm1", "vm1.example.org", vm.Address());
  std::string client_xff = "6.6.6.6";
  net::Headers h;
  h.Set("X-Forwarded-For", client_xff);
  h.Set("X-Real-IP", "6.6.6.6");
  h.Set("Cookie", "lang=en; tavrinx_auth=s3cret; theme=dark");
  auto res = Get(*gw, "VM1.Example.org:8443", "/p/a%20b?x=1&y=2", h);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string& b = res->body;
  EXPECT_TRUE(b.starts_with("GET /p/a%20b?x=1&y=2\n")) << b;
  EXPECT_EQ(HeaderValue(b, "Host"), "vm1.example.org");
  // X-Forwarded-Host keeps the Host exactly as the client sent it, case and port included.
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Host"), "VM1.Example.org:8443");
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Proto"), "https");
  std::string real_ip = HeaderValue(b, "X-Real-IP");
  EXPECT_TRUE(real_ip.starts_with("127.0.0.1:")) << real_ip;
  // The client's own value is replaced: address with port, then without.
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-For"), real_ip + ", 127.0.0.1");
  // Only tavrinx_auth is removed; the remaining cookies keep their order and separators.
  EXPECT_EQ(HeaderValue(b, "Cookie"), "lang=en; theme=dark");
  EXPECT_EQ(b.find("s3cret"), std::string::npos);

  // When the session cookie is the only one, the whole Cookie header disappears instead of
  // arriving empty.
  h.Set("Cookie", "tavrinx_auth=s3cret");
  res = Get(*gw, "vm1.example.org", "/", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(HeaderValue(res->body, "Cookie"), "<none>") << res->body;
  EXPECT_EQ(HeaderValue(res->body, "X-Forwarded-Host"), "vm1.example.org");
  EXPECT_EQ(vm.hits, 2);
}

// Unrouted hosts reach the panel handler as received: Host as sent, cookie and client
// X-Forwarded-For intact. A trailing dot or an extra label does not match the route for
// vm1.example.org.
TEST(Gateway, OtherHostsReachThePanelUntouched) {
  EchoUpstream vm;
  auto gw = StartGateway();
  std::string seen;
  gw->SetPanelHandler([&](net::Request& r, net::ResponseWriter& w) {
    seen = r.host + "|" + r.remote_addr + "|" + r.Header("Cookie") + "|" + r.Header("X-Forwarded-For") + "|" +
           r.server_name;
    net::Error(w, 418, "panel");
  });
  // A route for the panel's own domain is never loaded.
  gw->AddRoute("evil", "panel.example.org", vm.Address());
  gw->AddRoute("vm1", "vm1.example.org", vm.Address());
  net::Headers h;
  h.Set("Cookie", "tavrinx_auth=s3cret");
  h.Set("X-Forwarded-For", "6.6.6.6");
  for (std::string host : {"panel.example.org", "Panel.Example.org:443", "unknown.example.org", "vm1.example.org.",
                           "vm1.example.org.evil"}) {
    seen.clear();
    auto res = Get(*gw, host, "/api/v1/x", h);
    ASSERT_TRUE(res) << host << ": " << res.error().message();
    EXPECT_EQ(res->status, 418) << host;
    auto parts = base::Split(seen, "|");
    ASSERT_EQ(parts.size(), 5u) << seen;
    EXPECT_EQ(parts[0], host);
    EXPECT_TRUE(parts[1].starts_with("127.0.0.1:")) << seen;
    EXPECT_EQ(parts[2], "tavrinx_auth=s3cret");
    EXPECT_EQ(parts[3], "6.6.6.6");
  }
  // No variant reached the VM, including the "evil" route registered for the panel's own domain.
  EXPECT_EQ(vm.hits, 0);

  // Without a panel handler.
  gw->SetPanelHandler(nullptr);
  // With no panel handler, an unrouted host gets 502 with a fixed text body.
  auto res = Get(*gw, "unknown.example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "No route for this hostname\n");
}

// A panel-bound request is offered to the loop handler first; returning false passes it to the
// panel handler. `asked` ends at 2 because the routed host never consults the loop handler.
TEST(Gateway, PanelLoopHandlerFirstThenPanelHandler) {
  EchoUpstream vm;
  auto gw = StartGateway();
  std::atomic<int> asked{0};
  gw->SetPanelLoopHandler([&](net::Request& r, net::ResponseWriter& w) {
    ++asked;
    if (r.path != "/held") return false;
    net::Error(w, 200, "from the loop");
    return true;
  });
  gw->SetPanelHandler([](net::Request&, net::ResponseWriter& w) { net::Error(w, 418, "from a worker"); });
  gw->AddRoute("vm1", "vm1.example.org", vm.Address());
  struct Case {
    const char* host;
    const char* path;
    int status;
    const char* body;  // prefix
  } cases[] = {
      {"panel.example.org", "/held", 200, "from the loop\n"},
      {"unknown.example.org", "/other", 418, "from a worker\n"},
      // A routed host never reaches the panel, on the loop or off it.
      {"vm1.example.org", "/held", 200, "GET /held\n"},
  };
  // Bodies are compared by prefix, since the echo upstream appends header lines after "GET /held".
  for (const auto& c : cases) {
    auto res = Get(*gw, c.host, c.path);
    ASSERT_TRUE(res) << c.host << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.host << c.path;
    EXPECT_TRUE(res->body.starts_with(c.body)) << c.host << c.path << ": " << res->body;
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(vm.hits, 1);
}

// A socket route answers 503 while the socket file is missing. Once a server listens, the request
// head arrives with a rewritten Host, a forwarded Host that keeps ":443", and the session cookie
// stripped.
TEST(Gateway, UnixSocketRouteAnd503WhenMissing) {
  std::string sock = (g_dir / "shop.sock").string();
  auto gw = StartGateway();
  gw->AddSocketRoute("shop", "shop.example.org", sock);
  auto res = Get(*gw, "shop.example.org", "/cart");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "Application socket not ready\n");
  {
    // Lives only in this block; its destructor unlinks the socket file before the last request.
    UnixUpstream app(sock);
    net::Headers h;
    h.Set("Cookie", "tavrinx_auth=s3cret; cart=7");
    res = Get(*gw, "shop.example.org:443", "/cart?id=1", h);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    const std::string& b = res->body;
    EXPECT_TRUE(b.starts_with("unix GET /cart?id=1 HTTP/1.1\r\n")) << b;
    EXPECT_NE(b.find("\r\nHost: shop.example.org\r\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\r\nX-Forwarded-Host: shop.example.org:443\r\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\r\nCookie: cart=7"), std::string::npos) << b;
    EXPECT_EQ(b.find("s3cret"), std::string::npos) << b;
  }
  // The socket file is gone with its server: 503 again, not 502.
  res = Get(*gw, "shop.example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

// Buckets are keyed by route name. a, b and n all draw from the "vm1" bucket. With the clock
// frozen, exactly 50 requests pass; the 51st gets 429 and never reaches the upstream. "vm2" has
// its own bucket.
TEST(Gateway, BucketAnswers429WithoutContactingTheUpstream) {
  EchoUpstream vm, other;
  FrozenClock clock;
  auto gw = StartGateway({.clock = clock.Fn()});
  gw->AddRoute("vm1", "a.example.org", vm.Address());
  gw->AddRoute("vm1", "b.example.org", vm.Address());
  // A name is looked up on a worker, addresses are served on the I/O
  // threads: either way a request takes one token of the same bucket.
  gw->AddRoute("vm1", "n.example.org", vm.Address().replace(0, 9, "localhost"));
  gw->AddRoute("vm2", "c.example.org", other.Address());
  for (int i = 0; i < 50; ++i) {
    // i % 3 cycles a, b, n, so every kind of route spends tokens from the shared bucket.
    auto res = Get(*gw, i % 3 == 0 ? "a.example.org" : i % 3 == 1 ? "b.example.org" : "n.example.org");
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->status, 200) << i;
  }
  auto res = Get(*gw, "a.example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->body, "Rate limit exceeded\n");
  EXPECT_EQ(vm.hits, 50);
  res = Get(*gw, "c.example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The extra token is spent by the first request below, so the second one gets 429 and hits rises
  // only to 51.
  clock.now += 10'000'000;  // 10 ms: one more token
  EXPECT_EQ(Get(*gw, "b.example.org")->status, 200);
  EXPECT_EQ(Get(*gw, "b.example.org")->status, 429);
  EXPECT_EQ(vm.hits, 51);
}

// One client frame, masked with a zero key (which leaves the payload as it
// is); payloads under 126 bytes.
std::string ClientFrame(uint8_t opcode, std::string_view payload) {
  // Byte one is FIN plus the opcode. Byte two is the mask bit plus a one-byte length, which is
  // valid only for payloads under 126. Four key bytes follow, then the payload. Example:
  // ClientFrame(1, "m0") gives 0x81 0x82, four key bytes, "m0".
  std::string f;
  f += char(0x80 | opcode);
  f += char(0x80 | payload.size());
  f += std::string(4, '\0');
  f += payload;
  return f;
}

// A TLS session through openssl s_client: each chunk is sent after its
// pause; returns everything the server sent until it closed.
std::string TlsSession(int port, const std::string& sni,
                       const std::vector<std::pair<std::chrono::milliseconds, std::string>>& chunks) {
  // The output file is named after the port, and both shell arguments are quoted. `timeout 20`
  // bounds a session that would otherwise hang. pclose closes s_client's input and waits for it to
  // exit. The result is "" if the file cannot be read.
  std::string file = (g_dir / fmt::format("session-{}", port)).string();
  std::string cmd = fmt::format("timeout 20 openssl s_client -quiet -connect 127.0.0.1:{} -servername {} >{} 2>/dev/null",
                                port, base::ShellQuote(sni), base::ShellQuote(file));
  std::FILE* p = popen(cmd.c_str(), "w");
  for (const auto& [pause, bytes] : chunks) {
    std::this_thread::sleep_for(pause);
    std::fwrite(bytes.data(), 1, bytes.size(), p);
    std::fflush(p);
  }
  pclose(p);
  auto out = base::ReadFile(file);
  fs::remove(file);
  return out ? *out : "";
}

// The upstream upgrades with subprotocol "chat" and echoes "echo:" plus each message with its
// type. "bye" makes it close with 4001 "done". When reading ends, the peer's close code is set on
// the promise.
TEST(Gateway, WebSocketUpgradeThroughTheGateway) {
  std::string seen_host;
  std::promise<uint16_t> upstream_close;
  net::Server upstream(
      [&](net::Request& r, net::ResponseWriter& w) {
        seen_host = r.host + "|" + r.Header("X-Forwarded-Proto") + "|" + r.Header("Cookie");
        net::UpgradeOptions uo;
        uo.subprotocols = {"chat"};
        auto ws = w.UpgradeWebSocket(r, uo);
        if (!ws) return;
        // Detached, and reading `upstream_close` by reference, so it must set the promise before
        // the test leaves this scope; the 5 s wait below checks it.
        std::thread([ws = *ws, &upstream_close] {
          for (;;) {
            auto m = ws->Read();
            if (!m) {
              if (auto pc = ws->PeerClose()) upstream_close.set_value(pc->code);
              return;
            }
            if (m->data == "bye") {
              (void)ws->Close(4001, "done");
              return;
            }
            if (!ws->Write("echo:" + m->data, m->type)) return;
          }
        }).detach();
      },
      net::ServerOptions{.io_threads = 1});
  ASSERT_TRUE(upstream.Listen("127.0.0.1:0"));
  ASSERT_TRUE(upstream.Start());
  // Short exchange limits: a proxied WebSocket outlives them.
  auto gw = StartGateway({.read_timeout = 300ms, .write_timeout = 300ms, .idle_timeout = 300ms});
  gw->AddRoute("vm1", "ws.example.org", fmt::format("127.0.0.1:{}", upstream.Port()));
  int port = gw->Port();

  // Session one: two messages with a pause longer than every limit in
  // between, then the client's close.
  std::string upgrade = fmt::format(
      "GET /socket HTTP/1.1\r\nHost: ws.example.org:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: chat\r\nCookie: tavrinx_auth=s3cret; k=v\r\n\r\n",
      port);
  // The 700 ms pause exceeds all three 300 ms limits, yet m1 is still echoed. The final frame is a
  // close with code 0x0fa2 (4002) and reason "client".
  std::string out = TlsSession(port, "ws.example.org",
                               {{0ms, upgrade + ClientFrame(1, "m0")},
                                {700ms, ClientFrame(2, "m1")},
                                {0ms, ClientFrame(8, std::string("\x0f\xa2", 2) + "client")}});
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101 ")) << out;
  // The Accept value expected for the sample key proves the 101 handshake passed through complete.
  EXPECT_NE(out.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sec-WebSocket-Protocol: chat\r\n"), std::string::npos) << out;
  // 0x81 is a final text frame and 0x07 the unmasked length of "echo:m0". 0x82 below is the binary
  // counterpart.
  EXPECT_NE(out.find("\x81\x07" "echo:m0"), std::string::npos) << out;
  EXPECT_NE(out.find("\x82\x07" "echo:m1"), std::string::npos) << out;
  // A close frame of length 2 carrying only code 0x0fa2 comes back; the reason is not repeated.
  EXPECT_NE(out.find("\x88\x02\x0f\xa2"), std::string::npos) << out;  // the close answered
  // The upgrade request too has Host without port, proto https and the session cookie removed.
  EXPECT_EQ(seen_host, "ws.example.org|https|k=v");
  auto fut = upstream_close.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 4002);

  // Session two: the upstream closes, its code reaches the client, and the
  // client's answer ends the exchange.
  out = TlsSession(port, "ws.example.org",
                   {{0ms, upgrade + ClientFrame(1, "bye")},
                    {300ms, ClientFrame(8, std::string("\x0f\xa1", 2))}});
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101 ")) << out;
  // Length 6 is the two-byte code 0x0fa1 (4001) plus "done".
  EXPECT_NE(out.find("\x88\x06\x0f\xa1" "done"), std::string::npos) << out;
}

// The panel's event streams have no end: the gateway's write limit holds
// for each of their writes, so a stream whose browser reads it stays open
// for many times the limit.
TEST(Gateway, PanelEventStreamOutlivesTheWriteLimit) {
  // Keepalives every 100 ms, while each write gets the 1 s limit. curl --resolve maps the panel
  // name to loopback, so SNI and Host both select the panel handler.
  auto gw = StartGateway({.write_timeout = 1s});
  gw->SetPanelHandler([](net::Request&, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto es = w.StartEventStream({.keepalive_interval = 100ms, .keepalive_frame = ": ping\n\n"});
    if (es) (void)(*es)->Write("data: open\n\n");
  });
  // curl gives up by itself after 5 s (status 28), unless the gateway ended
  // the stream before.
  int port = gw->Port();
  std::string cmd = fmt::format(
      "curl -s -k -N --http1.1 --max-time 5 --resolve panel.example.org:{0}:127.0.0.1 "
      "https://panel.example.org:{0}/events",
      port);
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 28) << out;
  EXPECT_TRUE(out.starts_with("data: open\n\n")) << out;
  // Pings well past the limit went through.
  EXPECT_GE(base::Split(out, ": ping\n\n").size(), 21u) << out;
}

// An unreachable upstream gives 502 with an empty body and a logged proxy error. A target whose
// port does not parse gives 500 "Invalid route".
TEST(Gateway, UnreachableAndInvalidUpstreams) {
  auto gw = StartGateway({.dial_timeout = 2s});
  // A port nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 and reading the address back yields a free port. Closing without listen
  // leaves nothing on it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string dead = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  close(fd);
  gw->AddRoute("vm1", "dead.example.org", dead);
  gw->AddRoute("vm2", "bad.example.org", "10.0.0.1:notaport");
  // The CapturedLog call right after enabling capture discards earlier lines, so `log` holds only
  // this request's output.
  base::CaptureLog(true);
  (void)base::CapturedLog();
  auto res = Get(*gw, "dead.example.org");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "");
  std::string log = base::Join(base::CapturedLog(), "\n");
  base::CaptureLog(false);
  EXPECT_NE(log.find("[gateway] proxy error: "), std::string::npos) << log;
  res = Get(*gw, "bad.example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Invalid route\n");
}

// Default port 80. With a comma list, only the first address counts. A bare IPv6 address gets
// brackets. Empty input, a non-numeric port, port 0 and a path are rejected.
TEST(VMTarget, AddressForms) {
  struct {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"10.0.0.5", true, "10.0.0.5", 80},
      {"10.0.0.5:8080", true, "10.0.0.5", 8080},
      {"10.0.0.5, 10.0.0.6", true, "10.0.0.5", 80},
      {"10.0.0.5,2001:db8::5", true, "10.0.0.5", 80},
      {"2001:db8::5", true, "[2001:db8::5]", 80},
      {"[2001:db8::5]:81", true, "[2001:db8::5]", 81},
      {"", false, "", 0},
      {"10.0.0.5:x", false, "", 0},
      {"10.0.0.5:0", false, "", 0},
      {"/etc/passwd", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = VMTarget(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!t) continue;
    EXPECT_EQ(t->host, c.host) << c.in;
    EXPECT_EQ(t->port, c.port) << c.in;
  }
}

// The common name of the certificate the gateway presents for a server
// name (empty name: no SNI), as openssl s_client sees it; "" when the
// handshake fails.
std::string PresentedName(int port, const std::string& sni) {
  // Input from /dev/null ends s_client after the handshake. The second openssl prints the peer
  // certificate's subject, and the text after "CN = " is trimmed. A failed handshake prints no
  // subject, so the result is "".
  std::string cmd = fmt::format(
      "openssl s_client -connect 127.0.0.1:{} {} </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null",
      port, sni.empty() ? "-noservername" : "-servername " + base::ShellQuote(sni));
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  size_t at = out.find("CN = ");
  return at == std::string::npos ? "" : std::string(base::TrimView(out.substr(at + 5)));
}

// A route's certificate is chosen by SNI, and its file is read again at each handshake. Names
// without a route certificate get the last-resort pair from cert_dir. A route whose file fails to
// load fails the handshake.
TEST(Gateway, CertificatePerHandshake) {
  EchoUpstream vm;
  auto gw = StartGateway();
  gw->AddRoute("vm1", "own.example.org", vm.Address());
  gw->SetTLSCert("own.example.org", (g_dir / "route/fullchain.pem").string());
  gw->AddRoute("vm2", "single.example.org", vm.Address());
  gw->SetTLSCert("single.example.org", (g_dir / "single/both.pem").string());
  gw->AddRoute("vm3", "broken.example.org", vm.Address());
  gw->SetTLSCert("broken.example.org", (g_dir / "nothere/fullchain.pem").string());
  gw->AddRoute("vm4", "plain.example.org", vm.Address());
  int port = gw->Port();
  EXPECT_EQ(PresentedName(port, "own.example.org"), "own.example.org");
  EXPECT_EQ(PresentedName(port, "single.example.org"), "single.example.org");
  // The certificate lookup takes the name as sent.
  EXPECT_EQ(PresentedName(port, "OWN.example.org"), "last.example.org");
  // No fallback for a route whose certificate does not load.
  EXPECT_EQ(PresentedName(port, "broken.example.org"), "");
  // Routes without a certificate and unrouted names: the last-resort pair.
  EXPECT_EQ(PresentedName(port, "plain.example.org"), "last.example.org");
  EXPECT_EQ(PresentedName(port, ""), "last.example.org");

  // A route certificate replaced on disk is presented at the next handshake.
  fs::create_directories(g_dir / "route2");
  // A new path on purpose, so the lookup cannot reuse anything cached for an earlier file name.
  fs::copy_file(g_dir / "route/fullchain.pem", g_dir / "route2/fullchain.pem");
  fs::copy_file(g_dir / "route/privkey.pem", g_dir / "route2/privkey.pem");
  gw->SetTLSCert("plain.example.org", (g_dir / "route2/fullchain.pem").string());
  EXPECT_EQ(PresentedName(port, "plain.example.org"), "own.example.org");
  // The combined file is copied over both names, so the chain path alone supplies certificate and
  // key.
  fs::copy_file(g_dir / "single/both.pem", g_dir / "route2/fullchain.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(g_dir / "single/both.pem", g_dir / "route2/privkey.pem", fs::copy_options::overwrite_existing);
  EXPECT_EQ(PresentedName(port, "plain.example.org"), "single.example.org");
  fs::remove_all(g_dir / "route2");

  // Without a last-resort pair every unrouted handshake fails.
  auto bare = std::make_unique<Manager>(Options{.listen = "127.0.0.1:0", .cert_dir = (g_dir / "empty").string()});
  ASSERT_TRUE(bare->Start());
  EXPECT_EQ(PresentedName(bare->Port(), "plain.example.org"), "");
}

// The certificate manager behind the gateway: names that are no host names
// get the self-signed fallback and never reach the authority.
TEST(Gateway, CertificateManagerAsFallback) {
  // Domain files mark good.example.org and "a..b" as listed. `obtain` counts calls, records each
  // domain and returns a fresh self-signed pair.
  fs::path dir = g_dir / "tlsmgr";
  fs::create_directories(dir / "domains");
  for (std::string name : {"good.example.org", "a..b"}) std::ofstream(dir / "domains" / name) << "";
  std::atomic<int> obtained{0};
  std::vector<std::string> asked;
  std::mutex mu;
  tlsmgr::ManagerOptions co;
  co.cert_dir = (dir / "ssl").string();
  co.domain_dir = (dir / "domains").string();
  co.acme_dir = (dir / "acme").string();
  co.obtain = [&](const std::string& domain, const std::string&,
                  const std::string&) -> base::Result<tlsmgr::CertificateResult> {
    ++obtained;
    {
      std::lock_guard l(mu);
      asked.push_back(domain);
    }
    auto pair = tlsmgr::GenerateSelfSigned(domain, 2048);
    if (!pair) return base::Fail(pair.error());
    return tlsmgr::CertificateResult{.certificate = pair->cert_pem, .private_key = pair->key_pem, .issuer_cert = {}};
  };
  co.fallback_key_bits = 2048;
  // Delays the manager's first pass by 24 hours, so only handshakes call `obtain` during the test.
  co.first_pass_delay = [] { return std::chrono::milliseconds(std::chrono::hours(24)); };
  tlsmgr::Manager certs(std::move(co));
  ASSERT_TRUE(certs.Start());
  Manager gw(Options{.listen = "127.0.0.1:0", .cert_dir = (g_dir / "ssl").string(), .io_threads = 2});
  gw.SetCertFallback(CertificateManagerCallback(certs));
  ASSERT_TRUE(gw.Start());
  int port = gw.Port();
  std::string fallback = "tavrinx.local";
  // Although cert_dir holds the last-resort pair, these names get the manager's fallback
  // certificate. This includes "a..b", though it is listed, and names with slashes or dot
  // segments.
  for (std::string sni : {"", "..", "a..b", "x/../good.example.org", "good.example.org/", "unlisted.example.org"})
    EXPECT_EQ(PresentedName(port, sni), fallback) << sni;
  EXPECT_EQ(obtained, 0);
  EXPECT_EQ(PresentedName(port, "good.example.org"), "good.example.org");
  EXPECT_EQ(PresentedName(port, "good.example.org"), "good.example.org");
  // The second handshake for good.example.org reuses the obtained pair, so `obtain` ran once.
  EXPECT_EQ(obtained, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"good.example.org"});
  // The gateway stops first, because its fallback callback uses `certs`.
  gw.Stop();
  certs.Stop();
}

TEST(Gateway, StartAndStop) {
  // The port is taken.
  net::Server other([](net::Request&, net::ResponseWriter&) {}, {});
  ASSERT_TRUE(other.Listen("127.0.0.1:0"));
  // `other` listens but is never started, and its port is still held, so Start fails with a
  // message naming the port.
  Manager busy(Options{.listen = fmt::format("127.0.0.1:{}", other.Port())});
  auto s = busy.Start();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(fmt::format("port {} is not available: ", other.Port())))
      << s.error().message();

  EchoUpstream vm;
  auto gw = StartGateway();
  gw->AddRoute("vm1", "vm1.example.org", vm.Address());
  ASSERT_EQ(Get(*gw, "vm1.example.org")->status, 200);
  // A second Start on a running gateway fails.
  EXPECT_FALSE(gw->Start());
  int port = gw->Port();
  auto t0 = std::chrono::steady_clock::now();
  // The second Stop must be harmless, and both calls together must finish within 2 s. Afterwards,
  // nothing accepts on the old port.
  gw->Stop();
  gw->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(net::DialTCP("127.0.0.1", uint16_t(port), 1s));
}

}  // namespace
}  // namespace gateway
