#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pkg/net/client.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/server.h"
#include "pkg/net/tls.h"
#include "pkg/net/websocket.h"
#include "tests/support/support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed pair for localhost made by the openssl command line.
class TlsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("net-tls-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,DNS:fast.test,DNS:slow.test,IP:127.0.0.1 -keyout {0}/key.pem "
        "-out {0}/cert.pem 2>/dev/null",
        dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto id = TlsIdentity::FromPEM(Slurp(dir_ / "cert.pem"), Slurp(dir_ / "key.pem"));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    id_ = *id;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Server> Start(CertificateCallback cb, Handler h = {}, ServerOptions o = {}) {
    o.certificate = std::move(cb);
    o.io_threads = 1;  // one I/O thread: a blocking callback there would stall everything
    if (!h) h = [](Request& r, ResponseWriter& w) { (void)w.Write("hello " + r.server_name); };
    auto s = std::make_unique<Server>(std::move(h), o);
    EXPECT_TRUE(s->Listen("127.0.0.1:0").has_value());
    EXPECT_TRUE(s->Start().has_value());
    return s;
  }

  // curl against the server; returns its exit status and fills out.
  int Curl(const Server& s, const std::string& name, const std::string& extra, std::string* out) {
    std::string cmd = fmt::format("curl -s --max-time 30 --cacert {}/cert.pem --resolve {}:{}:127.0.0.1 {} https://{}:{}/",
                                  dir_.string(), name, s.Port(), extra, name, s.Port());
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    out->clear();
    while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    int st = pclose(p);
    return WEXITSTATUS(st);
  }

  // What openssl s_client, as a second and independent peer, printed
  // connecting with args, and its exit status.
  // The client sends nothing and ends after the handshake: a line sent would
  // be answered 400 and the connection closed, which a loaded machine could
  // let the client see first and report as an error of its own.
  static std::pair<std::string, int> SClient(const Server& s, const std::string& args) {
    return support::RunCommand(
        fmt::format("openssl s_client -connect 127.0.0.1:{} -servername localhost {} </dev/null 2>&1", s.Port(), args));
  }

  fs::path dir_;
  std::shared_ptr<const TlsIdentity> id_;
  static inline int counter_ = 0;
};

TEST_F(TlsFixture, IdentityRefusesAKeyOfAnotherCertificate) {
  std::string cmd = fmt::format("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out {}/other.pem 2>/dev/null", dir_.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(TlsIdentity::FromPEM(Slurp(dir_ / "cert.pem"), Slurp(dir_ / "other.pem")).has_value());
  EXPECT_FALSE(TlsIdentity::FromPEM("junk", Slurp(dir_ / "key.pem")).has_value());
  EXPECT_GT(id_->NotAfter(), time(nullptr));
}

TEST_F(TlsFixture, ServesTls12AndRefusesTls11) {
  std::vector<std::string> names;
  std::mutex mu;
  auto s = Start([&](const std::string& name) -> base::Result<std::shared_ptr<const TlsIdentity>> {
    std::lock_guard l(mu);
    names.push_back(name);
    return id_;
  });
  std::string out;
  EXPECT_EQ(Curl(*s, "localhost", "--tlsv1.2 --tls-max 1.2", &out), 0);
  EXPECT_EQ(out, "hello localhost");
  EXPECT_NE(Curl(*s, "localhost", "--tlsv1.1 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0", &out), 0);
  // openssl s_client as a second, independent peer.
  // The server's own alert shows the client did offer TLS 1.1 and the
  // server turned the version down (not a client that refused to try).
  auto [so, status] = SClient(*s, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(status, 0);
  EXPECT_NE(so.find("protocol version"), std::string::npos) << so;
  // Our own client, with the certificate pinned as the only root.
  TlsClientConfig tc{.ca_pem = Slurp(dir_ / "cert.pem"), .use_system_roots = false};
  auto r = Fetch({.url = fmt::format("https://127.0.0.1:{}/", s->Port())}, {.tls = tc});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "hello ");
  std::lock_guard l(mu);
  EXPECT_EQ(names.front(), "localhost");
}

// TLS 1.3: the server picks AES-128-GCM when offered, and a client that
// offers only one of the other usual suites still connects with it.
TEST_F(TlsFixture, Tls13SuitesOfferedAreAcceptedAes128GcmPreferred) {
  auto s = Start([&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; });
  struct Case {
    std::string offer, chosen;
  } cases[] = {
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (auto& c : cases) {
    auto [so, status] = SClient(*s, "-tls1_3 -ciphersuites " + c.offer);
    EXPECT_EQ(status, 0) << c.offer << ": " << so;
    EXPECT_NE(so.find("Cipher is " + c.chosen), std::string::npos) << c.offer << ": " << so;
  }
}

// Bodies of many records each way, through curl and through our own
// client: the answer (the body backwards) goes out in several partial
// writes, the request body comes in pieces of records.
TEST_F(TlsFixture, LargeBodiesBothWays) {
  // Answers go out in sends of one record, the default few, or more than
  // a megabyte, which a short send must not cut or reorder.
  std::string body;
  for (int i = 0; body.size() < (3 << 20) / 2; i++) body += fmt::format("{:08d}", i);
  std::string want(body.rbegin(), body.rend());
  std::ofstream(dir_ / "body") << body;
  for (size_t write_size : {size_t(1000), ServerOptions{}.tls_write_size, size_t(1) << 20}) {
    SCOPED_TRACE(fmt::format("{} bytes per send", write_size));
    auto s = Start([&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; },
                   [](Request& r, ResponseWriter& w) {
                     auto body = r.Body(8 << 20);
                     if (!body) return Error(w, 400, body.error().message());
                     std::string back(body->rbegin(), body->rend());
                     w.Header().Set("Content-Length", std::to_string(back.size()));
                     (void)w.Write(back);
                   },
                   ServerOptions{.tls_write_size = write_size});
    {
      std::string out;
      ASSERT_EQ(Curl(*s, "localhost", fmt::format("--data-binary @{}/body", dir_.string()), &out), 0);
      EXPECT_TRUE(out == want) << out.size() << " bytes back";
    }
    TlsClientConfig tc{.ca_pem = Slurp(dir_ / "cert.pem"), .use_system_roots = false};
    auto r = Fetch({.method = "POST", .url = fmt::format("https://127.0.0.1:{}/", s->Port()), .body = body},
                   {.tls = tc});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == want) << r->body.size() << " bytes back";
  }
}

// The time limits hold over TLS: a client that says nothing after its
// handshake is let go.
// A client of the server's on OpenSSL itself, for what the library's own
// client keeps out of sight: records, alerts and how the session ends. Reads
// give up after read_limit, far above what a loaded machine needs.
struct RawTlsClient {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  bool Connect(int port, std::chrono::seconds read_limit) {
    auto dialed = DialTCP("127.0.0.1", uint16_t(port), 5s);
    if (!dialed) return false;
    fd = *dialed;
    timeval limit{read_limit.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  ~RawTlsClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(TlsFixture, IdleClientIsClosed) {
  ServerOptions o;
  o.certificate = [&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; };
  o.idle_timeout = 300ms;
  o.io_threads = 1;
  Server s([](Request&, ResponseWriter& w) { (void)w.Write("x"); }, o);
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(s.Start().has_value());
  RawTlsClient c;
  ASSERT_TRUE(c.Connect(s.Port(), 30s));
  auto start = std::chrono::steady_clock::now();
  char b[16];
  int n = SSL_read(c.ssl, b, sizeof b);  // until the server closes
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LE(n, 0);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 25s);  // not our own limit
}

// A connection the server ends after an answer (the client asked for it, or
// the request was bad) ends with close_notify: a client that reads to the
// end sees the session closed, not cut off.
TEST_F(TlsFixture, AnAnswerThatEndsTheConnectionEndsTheSessionCleanly) {
  auto s = Start([&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; });
  struct Case {
    const char* request;
    const char* status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawTlsClient client;
    ASSERT_TRUE(client.Connect(s->Port(), 30s));
    ASSERT_EQ(SSL_write(client.ssl, c.request, int(std::strlen(c.request))), int(std::strlen(c.request)));
    std::string got;
    char b[4096];
    int n;
    while ((n = SSL_read(client.ssl, b, sizeof b)) > 0) got.append(b, size_t(n));
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_EQ(SSL_get_error(client.ssl, n), SSL_ERROR_ZERO_RETURN) << "the session ended without close_notify";
  }
}

// The body of a chunked answer, once it holds the final frame.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t p = raw.find("\r\n\r\n");
  if (p == std::string::npos) return out;
  p += 4;
  for (;;) {
    size_t eol = raw.find("\r\n", p);
    if (eol == std::string::npos) return out;
    size_t n = std::stoul(raw.substr(p, eol - p), nullptr, 16);
    if (n == 0 || eol + 2 + n > raw.size()) return out;
    out += raw.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
}

// An idle event stream holds no read in flight and none of TLS's buffers:
// it still notices the client going however it goes (even by a close_notify
// that came with the request, on a socket left open), ignores what the
// client sends meanwhile, and delivers an event of many records and a burst
// of many frames whole afterwards.
TEST_F(TlsFixture, IdleEventStreamDeliversAndNoticesTheClient) {
  enum class Leave { kBytesThenCloseNotify, kCutWithoutCloseNotify, kCloseNotifyWithTheRequest };
  for (Leave leave : {Leave::kBytesThenCloseNotify, Leave::kCutWithoutCloseNotify, Leave::kCloseNotifyWithTheRequest}) {
    SCOPED_TRACE(int(leave));
    std::promise<std::shared_ptr<EventStream>> got;
    auto s = Start([&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; },
                   [&](Request&, ResponseWriter& w) {
                     w.Header().Set("Content-Type", "text/event-stream");
                     auto es = w.StartEventStream({.buffer_frames = 64});
                     ASSERT_TRUE(es.has_value());
                     got.set_value(*es);
                   });
    RawTlsClient c;
    ASSERT_TRUE(c.Connect(s->Port(), 20s));
    SSL* ssl = c.ssl;
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    if (leave == Leave::kCloseNotifyWithTheRequest) {
      // Both records in one send, so the server takes them off the socket
      // at once: nothing more ever makes the socket readable.
      BIO* held = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, held);  // the socket's BIO stays the SSL's rbio
      ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
      SSL_shutdown(ssl);
      char* bytes = nullptr;
      long n = BIO_get_mem_data(held, &bytes);
      ASSERT_EQ(::send(c.fd, bytes, size_t(n), MSG_NOSIGNAL), n);
    } else {
      ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    }
    auto es = got.get_future().get();
    auto closed = std::make_shared<std::promise<void>>();
    es->OnClose([closed] { closed->set_value(); });
    auto read_until = [&](const std::string& end) {
      std::string raw;
      char b[16384];
      while (raw.find(end) == std::string::npos) {
        int n = SSL_read(ssl, b, sizeof b);
        if (n <= 0) break;
        raw.append(b, size_t(n));
      }
      return raw;
    };
    if (leave != Leave::kCloseNotifyWithTheRequest) {
      ASSERT_NE(read_until("\r\n\r\n").find("200 OK"), std::string::npos);
      if (leave == Leave::kBytesThenCloseNotify) {
        std::string noise(3000, 'n');
        ASSERT_EQ(SSL_write(ssl, noise.data(), int(noise.size())), int(noise.size()));
      }
      // What the client sent is read and dropped; the stream goes on.
      std::string want, big;
      for (int i = 0; big.size() < (200 << 10); i++) big += fmt::format("{:07d}\n", i);
      ASSERT_TRUE(es->Write("data: " + big + "\n"));
      want += "data: " + big + "\n";
      for (int i = 0; i < 40; i++) {
        std::string f = fmt::format("data: {}\n\n", i);
        ASSERT_TRUE(es->Write(f));
        want += f;
      }
      std::string raw = "HTTP/1.1 200 OK\r\n\r\n" + read_until("data: 39\n\n");
      EXPECT_TRUE(Dechunk(raw) == want) << Dechunk(raw).size() << " of " << want.size() << " bytes";
      if (leave == Leave::kBytesThenCloseNotify) SSL_shutdown(ssl);
      ::shutdown(c.fd, SHUT_RDWR);
    }
    EXPECT_EQ(closed->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(es->Closed());
  }
}

TEST_F(TlsFixture, FailingCallbackFailsOnlyThatHandshake) {
  auto s = Start([&](const std::string& name) -> base::Result<std::shared_ptr<const TlsIdentity>> {
    if (name == "slow.test") return base::Fail("no certificate for {}", name);
    return id_;
  });
  std::string out;
  EXPECT_NE(Curl(*s, "slow.test", "", &out), 0);
  EXPECT_EQ(Curl(*s, "fast.test", "", &out), 0);
  EXPECT_EQ(out, "hello fast.test");
}


// The callback of one handshake blocks the way a certificate issuance does,
// until a second client has been served by the server's single I/O thread:
// were that thread held by the callback, the second client would never be.
TEST_F(TlsFixture, SlowCertificateCallbackDoesNotDelayASecondClient) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, fast_done = false;
  auto s = Start([&](const std::string& name) -> base::Result<std::shared_ptr<const TlsIdentity>> {
    if (name == "slow.test") {
      std::unique_lock l(m);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 120s, [&] { return fast_done; });
    }
    return id_;
  });
  std::string slow_out;
  auto slow = std::async(std::launch::async, [&] { return Curl(*s, "slow.test", "", &slow_out); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 120s, [&] { return entered; })) << "the slow handshake never reached the callback";
  }
  std::string out;
  EXPECT_EQ(Curl(*s, "fast.test", "", &out), 0);
  EXPECT_EQ(out, "hello fast.test");
  {
    std::lock_guard l(m);
    fast_done = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get(), 0);
  EXPECT_EQ(slow_out, "hello slow.test");
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// WebSockets over TLS: our own client both ways, and a peer that ends the
// closing handshake by dropping the socket without a TLS close_notify (as
// browsers do), which is a clean close, not a truncated stream.
TEST_F(TlsFixture, WebSocketsCloseCleanlyWithAndWithoutCloseNotify) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::condition_variable cv;
  auto s = Start([&](const std::string&) -> base::Result<std::shared_ptr<const TlsIdentity>> { return id_; },
                 [&](Request& r, ResponseWriter& w) {
                   auto ws = w.UpgradeWebSocket(r, {});
                   if (!ws) return;
                   std::string outcome;
                   for (;;) {
                     auto m = (*ws)->Read();
                     if (!m) {
                       auto pc = (*ws)->PeerClose();
                       outcome = fmt::format("{} closed={} code={}", m.error().message(),
                                             base::Is(m.error(), ErrWebSocketClosed), pc ? pc->code : 0);
                       break;
                     }
                     (void)(*ws)->Write(m->data, m->type);
                   }
                   std::lock_guard l(mu);
                   outcomes.push_back(outcome);
                   cv.notify_all();
                 });
  auto wait_outcome = [&](size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return outcomes.size() >= n; }));
    return outcomes.size() >= n ? outcomes[n - 1] : std::string();
  };

  WsDialOptions o;
  o.tls = TlsClientConfig{.ca_pem = Slurp(dir_ / "cert.pem"), .use_system_roots = false, .server_name = "localhost"};
  auto c = DialWebSocket(fmt::format("wss://127.0.0.1:{}/", s->Port()), o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE((*c)->Write("over tls").has_value());
  auto echo = (*c)->Read();
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(echo->data, "over tls");
  EXPECT_TRUE((*c)->Close(kCloseNormal, "done").has_value());
  EXPECT_EQ(wait_outcome(1), "close 1000 done: websocket closed closed=true code=1000");

  // A close frame, the server's answer, then the socket dropped as is.
  std::string script = fmt::format(R"(
import socket, ssl
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", {})), server_hostname="localhost")
s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
got = b""
while b"\r\n\r\n" not in got: got += s.recv(4096)
s.sendall(bytes([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8]))
print(s.recv(64).hex())
s.close()
)", s->Port());
  std::ofstream(dir_ / "client.py") << script;
  FILE* p = popen(fmt::format("python3 {}/client.py 2>&1", dir_.string()).c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "880203e8\n");
  EXPECT_EQ(wait_outcome(2), "close 1000 : websocket closed closed=true code=1000");
}

// An identity whose context chooses "h2" gets HTTP/2: the handler reads a
// body larger than the stream window and answers more than a handler may
// have queued, in small writes, as it would over HTTP/1.1.
TEST_F(TlsFixture, HTTP2WhenTheIdentityChoosesIt) {
  SSL_CTX_set_alpn_select_cb(
      static_cast<SSL_CTX*>(id_->NativeContext()),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  auto s = Start([this](const std::string&) { return id_; },
                 [](Request& r, ResponseWriter& w) {
                   auto body = r.Body(16 << 20);
                   w.Header().Set("X-Got", fmt::format("{} {} {}", r.version, r.method, body ? body->size() : 0));
                   for (int i = 0; i < 768; ++i) (void)w.Write(std::string(4096, char('a' + i % 26)));
                 });
  std::string body(3 << 20, 'b');
  std::ofstream(dir_ / "body") << body;
  std::string out;
  ASSERT_EQ(Curl(*s, "localhost",
                 fmt::format("--http2 -X POST --data-binary @{}/body -D {}/head -w '%{{http_version}}'", dir_.string(),
                             dir_.string()),
                 &out),
            0);
  std::string want;
  for (int i = 0; i < 768; ++i) want += std::string(4096, char('a' + i % 26));
  EXPECT_TRUE(out == want + "2") << out.size();
  EXPECT_NE(Slurp(dir_ / "head").find("\r\nx-got: 20 POST 3145728\r\n"), std::string::npos) << Slurp(dir_ / "head");

  // A client that does not offer h2 is served as before.
  ASSERT_EQ(Curl(*s, "localhost", "--http1.1 -w '%{http_version}'", &out), 0);
  EXPECT_EQ(out.substr(out.size() - 3), "1.1");
}

}  // namespace
}  // namespace net
