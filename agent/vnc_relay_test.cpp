/*
 * Tests the VNC relay over TLS on loopback: one relay per suite with freshly made certificates,
 * whose allowed-port callback joins the ports VNCWebSocketPorts() finds to those held by live
 * Display guards. Tests reach it through Fetch for plain HTTP checks, or through a raw TLS client
 * for WebSocket upgrades, with an EchoBackend on the target port recording the head the relay
 * forwards. A test must register its port (Display) before connecting, or the relay answers 400. A
 * separate test feeds VNCWebSocketPorts a fake process table, and the last one goes through a real
 * QEMU display.
 */
#include "agent/vnc_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "agent/peer_testing.h"
#include "agent/testing.h"
#include "agent/tls_testing.h"
#include "pkg/base/file.h"
#include "pkg/net/client.h"
#include "pkg/net/websocket.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

class VNCRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::OwnNetwork();
    char tmpl[] = "/tmp/vm-vnc-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place; dir_ copies the result because tmpl lives only on
    // this stack frame.
    dir_ = ::mkdtemp(tmpl);
    testing::MakeCerts(dir_, {"server"});
    // The running VMs' ports, and those a test's stand-in display takes.
    auto srv = StartVNCRelay("127.0.0.1:0", dir_ + "/server-cert.pem", dir_ + "/server-key.pem", [] {
      // The relay's callback can run while a test's Display adds or erases a port, hence the lock
      // shared with Display.
      std::set<int> ports = VNCWebSocketPorts();
      std::lock_guard l(displays_mu_);
      ports.insert(displays_.begin(), displays_.end());
      return ports;
    });
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    // dir_ takes ownership through the raw pointer, and TearDownTestSuite deletes it.
    relay_ = srv->release();
  }
  static void TearDownTestSuite() {
    delete relay_;
    std::filesystem::remove_all(dir_);
  }
  static net::ClientResponse Fetch(const std::string& method, const std::string& target) {
    net::ClientRequest req{.method = method, .url = fmt::format("https://127.0.0.1:{}{}", relay_->Port(), target)};
    net::ClientOptions o;
    // The certificates come from MakeCerts in dir_, and no CA is given to the client.
    o.tls.insecure_skip_verify = true;
    auto r = net::Fetch(req, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // A failed exchange gives an empty response, so the caller's status checks fail instead of
    // crashing.
    return r.value_or(net::ClientResponse{});
  }
  // A backend on port stands in for a VM's display while the guard lives.
  struct Display {
    // While this guard lives, the relay's callback reports port as allowed even though no VM runs
    // there.
    explicit Display(int port) : port(port) {
      std::lock_guard l(displays_mu_);
      displays_.insert(port);
    }
    ~Display() {
      std::lock_guard l(displays_mu_);
      displays_.erase(port);
    }
    int port;
  };
  static inline std::string dir_;
  static inline net::Server* relay_ = nullptr;
  static inline std::mutex displays_mu_;
  static inline std::set<int> displays_;
};

// Each row gives the expected status, body, and whether the CORS headers appear: /ping accepts GET
// and POST, OPTIONS on /vnc gets 204, and a missing, empty, non-numeric, out-of-range or
// unregistered port gives 400, while paths outside those get a 404 with no CORS headers.
TEST_F(VNCRelay, PingPreflightAndRefusals) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    bool cors;
  };
  std::vector<Case> cases = {
      {"GET", "/ping", 200, "pong", true},
      {"POST", "/ping", 200, "pong", true},
      {"OPTIONS", "/vnc?port=5901", 204, "", true},
      {"GET", "/vnc", 400, "Invalid Request\n", true},
      {"GET", "/vnc?port=", 400, "Invalid Request\n", true},
      // only the VMs' WebSocket ports may be reached
      {"GET", "/vnc?port=22", 400, "Invalid Request\n", true},
      {"GET", "/vnc?port=5900", 400, "Invalid Request\n", true},
      {"GET", "/vnc?port=70000", 400, "Invalid Request\n", true},
      {"GET", "/vnc?port=59x1", 400, "Invalid Request\n", true},
      {"GET", "/vnc?port=5999", 400, "Invalid Request\n", true},
      {"GET", "/vnc/", 404, "404 page not found\n", false},
      {"GET", "/", 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // When cors is false, an empty value checks that the header is absent.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), c.cors ? "GET, POST, OPTIONS" : "");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
              c.cors ? "Origin, X-Requested-With, Content-Type, Accept" : "");
  }
}

// A TLS backend that keeps the handshake it was sent, accepts it and then
// echoes every byte.
class EchoBackend {
 public:
  // Binds the fixed loopback port given, accepts a single connection and serves it, so it must be
  // built before the relay is asked to dial that port.
  EchoBackend(uint16_t port, const std::string& dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (dir + "/server-cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server-key.pem").c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind is recorded as a test failure, but the constructor still starts the thread.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      // Blocks until the relay connects; the destructor's shutdown makes it fail, and the thread
      // then returns.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char b[4096];
        int n;
        // Reads until the blank line that ends the head; bytes arriving in the same read after it
        // stay in head_.
        while (got.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0)
          got.append(b, size_t(n));
        head_ = got;
        // A fixed 101 answer, enough for the relay to switch to copying bytes.
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        SSL_write(ssl, answer.data(), int(answer.size()));
        while ((n = SSL_read(ssl, b, sizeof b)) > 0) SSL_write(ssl, b, n);
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  // The join also waits for an open connection's echo loop, which ends only when the peer closes.
  ~EchoBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string head_;

 private:
  SSL_CTX* ctx_;
  int fd_;
  std::thread thread_;
};

TEST_F(VNCRelay, HandshakeFieldsOnlyThenBytesBothWays) {
  {
    // Declared first so it is destroyed last: the browser closes first, letting the backend's echo
    // loop end before the join.
    EchoBackend backend(5911, dir_);
    Display display(5911);
    testing::TlsClient browser(uint16_t(relay_->Port()));
    ASSERT_TRUE(browser.Connected());
    ASSERT_TRUE(
        browser.Send("GET /vnc?port=5911&token=secret HTTP/1.1\r\nHost: node1.example:443\r\nUpgrade: websocket\r\n"
                     "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Origin: https://panel.example\r\nCookie: session=abc\r\nX-Forwarded-For: 10.9.9.9\r\n"
                     "Sec-WebSocket-Protocol: binary\r\n\r\n"));
    std::string answer = browser.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    ASSERT_TRUE(browser.Send("frames of a console"));
    // The echo proves bytes pass both ways after the upgrade.
    EXPECT_NE(browser.ReadUntil("console").find("frames of a console"), std::string::npos);
    // No path, query, cookie, forwarded address or other field reaches QEMU.
    EXPECT_EQ(backend.head_,
              "GET / HTTP/1.1\r\nHost: node1.example:443\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: https://panel.example\r\n\r\n");
  }
}

TEST_F(VNCRelay, HandshakeBytesAsTheBackendSeesThem) {
  EchoBackend backend(5912, dir_);
  Display display(5912);
  {
    testing::TlsClient browser(uint16_t(relay_->Port()));
    ASSERT_TRUE(browser.Connected());
    ASSERT_TRUE(
        browser.Send("GET /vnc?port=5912 HTTP/1.1\r\nHost: node1.example\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n"
                     "Cookie: session=abc\r\n\r\n"));
    browser.ReadUntil("\r\n\r\n");
  }
  // The browser may be closed before the backend has read the head, so poll until the thread has
  // set it.
  ASSERT_TRUE(testing::WaitFor([&] { return !backend.head_.empty(); }));
  // The query and Cookie are gone, the path becomes "/" and the kept fields stay in their order.
  EXPECT_EQ(backend.head_,
            "GET / HTTP/1.1\r\nHost: node1.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// A TLS service on the node that no VM's display uses is never reached, and
// a display whose VM is gone is offline.
TEST_F(VNCRelay, OnlyARunningVMsDisplayIsRelayed) {
  // 5913 is never registered, so the relay refuses it without dialing and the backend's head stays
  // empty.
  EchoBackend other(5913, dir_);
  {
    testing::TlsClient browser(uint16_t(relay_->Port()));
    ASSERT_TRUE(browser.Connected());
    ASSERT_TRUE(
        browser.Send("GET /vnc?port=5913 HTTP/1.1\r\nHost: n\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    EXPECT_TRUE(browser.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 400 "));
  }
  EXPECT_EQ(other.head_, "");
  // 5914 is allowed but nothing listens on it, so dialing fails and the relay answers 502.
  Display gone(5914);
  auto r = Fetch("GET", "/vnc?port=5914");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "VNC offline\n");
}

// The ports come from the VMs' command lines: "-vnc" with "websocket=",
// of QEMU processes only.
TEST(VNCWebSocketPorts, FromTheQEMUCommandLinesOfAProcessTable) {
  char tmpl[] = "/tmp/vm-proc-XXXXXX";
  std::string proc = ::mkdtemp(tmpl);
  auto process = [&](const std::string& pid, const std::string& comm, std::vector<std::string> args) {
    std::filesystem::create_directories(proc + "/" + pid);
    std::string cmdline;
    // Each argument ends in a NUL byte, as in a process's cmdline file.
    for (const auto& a : args) cmdline += a + std::string(1, '\0');
    ASSERT_TRUE(base::WriteFileAtomic(proc + "/" + pid + "/comm", comm + "\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(proc + "/" + pid + "/cmdline", cmdline, 0644));
  };
  // Gives 5903, taken from the websocket= option of the -vnc value.
  process("10", "qemu-system-x86", {"qemu-system-x86_64", "-vnc", ":2,password=on,websocket=5903,share=force-shared"});
  // Gives 5905: a host:port value counts by its port.
  process("11", "qemu-system-x86",
          {"qemu-system-x86_64", "-name", "b", "-vnc", "127.0.0.1:4,websocket=127.0.0.1:5905"});
  // Has no websocket= option, so it adds nothing.
  process("12", "qemu-system-x86", {"qemu-system-x86_64", "-vnc", ":6,password=on"});
  // Skipped because its comm is not QEMU, even though its arguments match.
  process("13", "python3", {"python3", "-vnc", ":8,websocket=8443"});
  // websocket= appears only in -name's value, and -vnc has no value, so nothing is found.
  process("14", "qemu-system-x86", {"qemu-system-x86_64", "-name", "websocket=7000", "-vnc"});
  // A directory whose name is not a number is not read as a process.
  process("self", "qemu-system-x86", {"qemu-system-x86_64", "-vnc", ":9,websocket=9000"});
  EXPECT_EQ(VNCWebSocketPorts(proc), (std::set<int>{5903, 5905}));
  std::filesystem::remove_all(proc);
}

TEST_F(VNCRelay, ReachesTheBannerOfARealQEMU) {
  // QEMU's VNC WebSocket listener with TLS and a password, as a VM's start
  // script sets it up for display 10 (WebSocket port 5911 + 10).
  std::string creds = dir_ + "/qemu";
  std::filesystem::create_directories(creds);
  // Puts the suite's certificates under the file names QEMU's x509 creds directory expects.
  for (auto [from, to] : {std::pair{"ca-cert.pem", "ca-cert.pem"}, std::pair{"server-cert.pem", "server-cert.pem"},
                          std::pair{"server-key.pem", "server-key.pem"}})
    std::filesystem::copy_file(dir_ + "/" + from, creds + "/" + to);
  testing::QEMU qemu(dir_ + "/qmp.sock",
                     {"-object", "tls-creds-x509,id=tls0,dir=" + creds + ",endpoint=server,verify-peer=off", "-vnc",
                      "127.0.0.1:10,websocket=5921,tls-creds=tls0,password=on"});
  ASSERT_TRUE(qemu.Running());
  // QMP answers before the display is set up; wait for the VNC listener.
  ASSERT_TRUE(testing::WaitFor(
      [] {
        auto fd = net::DialTCP("127.0.0.1", 5921, std::chrono::seconds(5));
        if (fd) ::close(*fd);
        return fd.has_value();
      },
      120s));
  // No Display registers 5921: the relay allows it only because VNCWebSocketPorts finds it in this
  // QEMU's command line.
  testing::TlsClient browser(uint16_t(relay_->Port()));
  ASSERT_TRUE(browser.Connected());
  ASSERT_TRUE(
      browser.Send("GET /vnc?port=5921 HTTP/1.1\r\nHost: node1.example\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: https://panel.example\r\n\r\n"));
  // Reading up to the banner captures both the 101 head and the first frame that follows it.
  std::string got = browser.ReadUntil("RFB 003.008\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  // The accept value QEMU computes from the sent key must reach the browser unchanged through the
  // relay.
  EXPECT_NE(got.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n\x82\x0cRFB 003.008\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace vm
