/*
 * Tests incusd at three levels: LoadIncusdConfig against file texts, an in-process Incusd in front
 * of a unix-socket upstream that echoes each request, and the real program run as a child in its
 * own network namespace. The IncusdProxy fixture writes certificates for one common CA plus one
 * from another CA, starts upstream and proxy with a 100-ms watch period, and Stop requests a stop
 * and joins Run, so each test ends with a graceful shutdown. Get opens a fresh TLS connection per
 * request, so every request makes a new handshake and sees the certificate currently in use.
 * IncusdService drives the subcommand through VM_INCUSD_CONFIG, signals and exit statuses.
 */
#include "agent/incusd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/peer_testing.h"
#include "agent/testing.h"
#include "agent/tls_testing.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/net/server.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(IncusdConfig, FileLinesAndDefaults) {
  char tmpl[] = "/tmp/vm-incusd-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::string text;
    IncusdConfig want;  // defaults applied afterwards
  };
  // An empty file gives only defaults; the third case ignores a section, a comment, a differently
  // cased key and a line without '='; the fourth keeps a '#' inside a value; the fifth lets the
  // last listen_addr win and strips quotes but not inner spaces from the fingerprint; the last
  // turns an empty value and an unknown key into defaults.
  std::vector<Case> cases = {
      {"", {}},
      {"listen_addr = '0.0.0.0:9443'\n", {.ListenAddr = "0.0.0.0:9443"}},
      {"[server]\n# listen_addr = 1.1.1.1:1\nLISTEN_ADDR = 2.2.2.2:2\nlisten_addr\n  build_sha=\"abc\"  \n",
       {.BuildSHA = "abc"}},
      {"upstream_scheme = tcp\nupstream_socket = 127.0.0.1:8080\nbuild_sha = x # not a comment\n",
       {.UpstreamSocket = "127.0.0.1:8080", .UpstreamScheme = "tcp", .BuildSHA = "x # not a comment"}},
      {"tls_cert=/a\ntls_key=/b\nclient_ca=/c\nallowed_client_fingerprint = ' AB12 '\nlisten_addr = a\nlisten_addr = "
       "b\n",
       {.ListenAddr = "b",
        .TLSCert = "/a",
        .TLSKey = "/b",
        .ClientCAPath = "/c",
        .AllowedClientFingerprint = " AB12 "}},
      {"listen_addr = ''\nextra = 1\n", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(testing::WriteFile(dir + "/incusd.toml", c.text));
    auto got = LoadIncusdConfig(dir + "/incusd.toml");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The expected value gets defaults the same way, so each case lists only the fields its text
    // sets.
    c.want.ApplyDefaults();
    EXPECT_EQ(got->ListenAddr, c.want.ListenAddr);
    EXPECT_EQ(got->TLSCert, c.want.TLSCert);
    EXPECT_EQ(got->TLSKey, c.want.TLSKey);
    EXPECT_EQ(got->ClientCAPath, c.want.ClientCAPath);
    EXPECT_EQ(got->AllowedClientFingerprint, c.want.AllowedClientFingerprint);
    EXPECT_EQ(got->UpstreamSocket, c.want.UpstreamSocket);
    EXPECT_EQ(got->UpstreamScheme, c.want.UpstreamScheme);
    EXPECT_EQ(got->BuildSHA, c.want.BuildSHA);
  }
  auto none = LoadIncusdConfig(dir + "/missing.toml");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ListenAddr, "127.0.0.1:8443");
  EXPECT_EQ(none->TLSCert, "/etc/tavrinx/incusd/server.crt");
  EXPECT_EQ(none->TLSKey, "/etc/tavrinx/incusd/server.key");
  EXPECT_EQ(none->ClientCAPath, "/etc/tavrinx/incusd/client-ca.crt");
  EXPECT_EQ(none->UpstreamSocket, "/var/lib/incus/unix.socket");
  EXPECT_EQ(none->UpstreamScheme, "unix");
  EXPECT_EQ(none->AllowedClientFingerprint, "");
  // A directory at the path exists but cannot be read as a file, so loading fails with the path in
  // the message instead of returning defaults.
  fs::create_directories(dir + "/unreadable.toml");
  auto bad = LoadIncusdConfig(dir + "/unreadable.toml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("read " + dir + "/unreadable.toml: ")) << bad.error().message();
  fs::remove_all(dir);
}

// The SHA-256 of a certificate file's DER bytes, as the pin is written.
std::string Fingerprint(const std::string& pem_path) {
  // The first 64 characters of sha256sum's output are the lower-case hex digest, the form
  // CryptoSHA256Hex produces.
  FILE* p = ::popen(("openssl x509 -in " + pem_path + " -outform DER | sha256sum").c_str(), "r");
  char b[128] = {};
  if (p) {
    (void)!std::fgets(b, sizeof b, p);
    ::pclose(p);
  }
  return std::string(b, 64);
}

class IncusdProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vm-incusd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // "server", "client" and "other" share one CA; "stranger" comes from another, so it fails the
    // chain check.
    testing::MakeCerts(dir_, {"server", "client", "other"});
    testing::MakeCerts(dir_, {"stranger"}, "rogue");
    // Port 0 lets the system choose a free port; Start waits until Port reports it.
    cfg_.ListenAddr = "127.0.0.1:0";
    cfg_.TLSCert = dir_ + "/server-cert.pem";
    cfg_.TLSKey = dir_ + "/server-key.pem";
    cfg_.ClientCAPath = dir_ + "/ca-cert.pem";
    cfg_.UpstreamSocket = dir_ + "/incus.sock";
  }
  void TearDown() override {
    // The proxy stops before its upstream and before the directory holding the certificates and
    // socket is removed.
    Stop();
    upstream_.reset();
    fs::remove_all(dir_);
  }
  // The container manager's socket: answers with what it was asked, and
  // sets forwarding fields a proxy must not pass back.
  void StartUpstream() {
    // Every answer carries the three forwarding headers the proxy must strip, and X-Incus, which
    // must pass through.
    upstream_ = std::make_unique<net::Server>([](net::Request& r, net::ResponseWriter& w) {
      w.Header().Set("X-Forwarded-For", "leak");
      w.Header().Set("X-Forwarded-Proto", "leak");
      w.Header().Set("X-Forwarded-Host", "leak");
      w.Header().Set("X-Incus", "1");
      if (r.method == "PUT") {  // gives the body back
        // A PUT echoes its body, up to 64 MiB, so large bodies can be compared byte for byte after
        // the round trip.
        auto body = r.Body(64 << 20);
        if (!body) return net::Error(w, 400, body.error().message());
        (void)w.Write(*body);
        return;
      }
      (void)w.Write(fmt::format("{} {}\nHost={}\nXFF={}\n", r.method, r.target, r.host, r.Header("X-Forwarded-For")));
    });
    ASSERT_TRUE(upstream_->ListenFd(testing::ListenUnix(cfg_.UpstreamSocket)));
    ASSERT_TRUE(upstream_->Start());
  }
  void Start() {
    auto d = Incusd::New(cfg_);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    proxy_ = std::move(*d);
    // The 100-ms watch period lets certificate changes be noticed within the test's waits; the
    // result is checked in Stop.
    run_ = std::thread([this] { result_ = proxy_->Run(stop_.get_token(), 100ms); });
    ASSERT_TRUE(testing::WaitFor([&] { return proxy_->Port() > 0; }));
  }
  void Stop() {
    if (!run_.joinable()) return;
    // A stop request ends Run within one 100-ms signal wait, and Stop expects the graceful
    // shutdown to succeed.
    stop_.request_stop();
    run_.join();
    EXPECT_TRUE(result_.has_value());
  }
  // One request over a new connection; the whole answer, or "" when the
  // proxy refused the handshake.
  std::string Get(const std::string& target, const std::string& client = "client", std::string* cn = nullptr) {
    // An empty client name connects without any certificate.
    std::string cert = client.empty() ? "" : dir_ + "/" + client + "-cert.pem";
    std::string key = client.empty() ? "" : dir_ + "/" + client + "-key.pem";
    testing::TlsClient c(uint16_t(proxy_->Port()), cert, key);
    if (cn) *cn = c.PeerCN();
    // Connection: close asks the proxy to end the connection after its one answer.
    c.Send("GET " + target + " HTTP/1.1\r\nHost: incus.local\r\nConnection: close\r\n\r\n");
    return c.ReadUntil("\x01 to the end");
  }

  std::string dir_;
  IncusdConfig cfg_;
  std::unique_ptr<net::Server> upstream_;
  std::unique_ptr<Incusd> proxy_;
  std::stop_source stop_;
  std::thread run_;
  base::Status result_;
};

TEST_F(IncusdProxy, ClientCertificatesEndpointsAndForwarding) {
  StartUpstream();
  // An empty build identifier must still appear as an empty JSON string.
  cfg_.BuildSHA = "";
  Start();
  std::string health = Get("/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
  // No certificate, or one of another CA: no HTTP answer at all.
  EXPECT_EQ(Get("/healthz", ""), "");
  EXPECT_EQ(Get("/healthz", "stranger"), "");

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string id = Get("/v1/identity");
  EXPECT_NE(id.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << id;
  EXPECT_TRUE(id.ends_with(
      fmt::format("\r\n\r\n{{\"build_sha\":\"\",\"hostname\":\"{}\",\"listen\":\"127.0.0.1:0\"}}\n", host)))
      << id;

  std::string fwd = Get("/1.0/instances?recursion=1&project=a%20b");
  EXPECT_TRUE(fwd.starts_with("HTTP/1.1 200 ")) << fwd;
  // Target, query and percent encoding reach the upstream unchanged, with the Host the client sent
  // and an X-Forwarded-For of the client's address.
  EXPECT_TRUE(fwd.ends_with("GET /1.0/instances?recursion=1&project=a%20b\nHost=incus.local\nXFF=127.0.0.1\n")) << fwd;
  EXPECT_NE(fwd.find("\r\nX-Incus: 1\r\n"), std::string::npos) << fwd;
  // None of the upstream's X-Forwarded- response headers survive the proxy.
  EXPECT_EQ(fwd.find("X-Forwarded-"), std::string::npos) << fwd;
  // Only "/healthz" exactly is answered locally; this near miss is forwarded.
  EXPECT_TRUE(Get("/healthzz").ends_with("GET /healthzz\nHost=incus.local\nXFF=127.0.0.1\n"));

  // The socket going away and coming back needs no restart.
  upstream_.reset();
  fs::remove(cfg_.UpstreamSocket);
  // With nothing listening on the socket path, the proxy answers 502 with an empty body.
  std::string gone = Get("/1.0");
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 502 ")) << gone;
  EXPECT_TRUE(gone.ends_with("\r\n\r\n")) << gone;
  StartUpstream();
  EXPECT_TRUE(Get("/1.0").starts_with("HTTP/1.1 200 "));
}

// A client that offers HTTP/2 gets it: the proxy's own endpoints, the
// forwarding (bodies larger than the stream windows both ways, several
// streams on one connection) and the upstream failing.
TEST_F(IncusdProxy, HTTP2) {
  StartUpstream();
  Start();
  std::string url = fmt::format("https://127.0.0.1:{}", proxy_->Port());
  auto curl = [&](const std::string& args) {
    // -w appends a newline, the HTTP version and the status after the body; -D writes the response
    // headers to dir_/head; -k skips verifying the proxy's certificate.
    std::string cmd = fmt::format(
        "curl -sS -k --max-time 120 --cert {} --key {} -D {} -w '\\n%{{http_version}} %{{response_code}}' {}",
        base::ShellQuote(dir_ + "/client-cert.pem"), base::ShellQuote(dir_ + "/client-key.pem"),
        base::ShellQuote(dir_ + "/head"), args);
    auto [out, status] = support::RunCommand(cmd);
    EXPECT_EQ(status, 0) << cmd;
    return out;
  };
  auto head = [&] { return base::ReadFile(dir_ + "/head").value_or(""); };

  // "2" and "1.1" show the ALPN choice: HTTP/2 when offered, HTTP/1.1 otherwise.
  EXPECT_EQ(curl("--http2 " + url + "/healthz"), "ok\n\n2 200");
  EXPECT_EQ(curl("--http1.1 " + url + "/healthz"), "ok\n\n1.1 200");

  // Two requests on one connection.
  EXPECT_EQ(curl("--http2 -H 'Host: incus.local' " + url + "/1.0/instances?recursion=1 " + url + "/1.0"),
            "GET /1.0/instances?recursion=1\nHost=incus.local\nXFF=127.0.0.1\n\n2 200"
            "GET /1.0\nHost=incus.local\nXFF=127.0.0.1\n\n2 200");
  // HTTP/2 header names arrive lower-cased, hence the lower-case searches.
  EXPECT_NE(head().find("\r\nx-incus: 1\r\n"), std::string::npos) << head();
  EXPECT_EQ(head().find("x-forwarded-"), std::string::npos) << head();

  // 3 MiB up and back, with and without a length.
  std::string body;
  // Each step appends eight hex characters of a changing value until 3 MiB are reached, so a lost
  // or reordered chunk changes the echoed text.
  for (int i = 0; body.size() < (3 << 20); ++i) body += fmt::format("{:08x}", i * 2654435761u);
  std::string file = dir_ + "/body";
  ASSERT_TRUE(testing::WriteFile(file, body));
  for (std::string how : {"-T " + file, "-T - <" + file}) {
    SCOPED_TRACE(how);
    std::string out = curl("--http2 -X PUT " + how + " " + url + "/1.0/instances/vm1/files?path=/big");
    // On failure only the size and the last 40 characters are printed, keeping the message short.
    EXPECT_TRUE(out == body + "\n2 200") << out.size() << " "
                                         << out.substr(out.size() - std::min<size_t>(out.size(), 40));
  }

  upstream_.reset();
  fs::remove(cfg_.UpstreamSocket);
  // An absent upstream again gives 502, here over HTTP/2 with an empty body.
  EXPECT_EQ(curl("--http2 " + url + "/1.0"), "\n2 502");
}

TEST_F(IncusdProxy, PinnedFingerprint) {
  StartUpstream();
  struct Case {
    std::string pin;
    std::string client;
    bool admitted;
  };
  std::string client_fp = Fingerprint(dir_ + "/client-cert.pem");
  std::string other_fp = Fingerprint(dir_ + "/other-cert.pem");
  // Other's pin refuses client although both share the CA; other itself gets in; client's pin in
  // upper case with surrounding spaces still matches after normalization; stranger is refused by
  // the chain check before any pin comparison.
  std::vector<Case> cases = {
      {other_fp, "client", false},
      {other_fp, "other", true},
      {"  " + base::ToUpper(client_fp) + " ", "client", true},
      {client_fp, "stranger", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin + " " + c.client);
    cfg_.AllowedClientFingerprint = c.pin;
    ::testing::internal::CaptureStderr();
    Start();
    std::string got = Get("/healthz", c.client);
    Stop();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ends_with("ok\n"), c.admitted) << got;
    // Only a client with a valid chain reaches the pin comparison and its mismatch line, so
    // stranger's refusal is not checked for one.
    if (!c.admitted && c.client == "client") {
      EXPECT_NE(
          log.find(fmt::format("incusd: client cert fingerprint {} does not match pinned {}\n", client_fp, c.pin)),
          std::string::npos)
          << log;
    }
    // A stop_source stays stopped once requested, so each case needs a fresh one before the next
    // Start.
    stop_ = std::stop_source();
  }
}

TEST_F(IncusdProxy, CertificateFilesWatched) {
  StartUpstream();
  Start();
  std::string cn;
  ASSERT_TRUE(Get("/healthz", "client", &cn).ends_with("ok\n"));
  // The handshake reports the server certificate's common name, which changes once the watcher
  // loads the other pair.
  EXPECT_EQ(cn, "server");
  ::testing::internal::CaptureStderr();
  // Overwriting the files changes the certificate's modification time, which the 100-ms watcher
  // compares; until a reload succeeds, the old pair keeps serving.
  fs::copy_file(dir_ + "/other-cert.pem", cfg_.TLSCert, fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ + "/other-key.pem", cfg_.TLSKey, fs::copy_options::overwrite_existing);
  // Each attempt is a new connection, so the first handshake after a successful reload reports
  // "other".
  EXPECT_TRUE(testing::WaitFor([&] {
    Get("/healthz", "client", &cn);
    return cn == "other";
  }));
  // A CA file without certificates is refused; the pair in use stays.
  ASSERT_TRUE(testing::WriteFile(cfg_.ClientCAPath, "not a certificate\n"));
  // The captured standard error is a file, readable while it is written.
  EXPECT_TRUE(testing::WaitFor([&] {
    // Waits for the refused reload before checking that clients are still let in.
    return base::ReadFile("/proc/self/fd/2").value_or("").find("reload client CA: no certs found") != std::string::npos;
  }));
  // The identity in use was built before the CA file broke and still holds the old CA store, so
  // the client is admitted.
  EXPECT_TRUE(Get("/healthz").ends_with("ok\n"));
  Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  // Both the successful reload and the refused one must be in the log.
  EXPECT_NE(log.find("incusd: reloaded certs (cert mtime "), std::string::npos) << log;
  EXPECT_NE(log.find("incusd: cert reload failed: reload client CA: no certs found\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

// The real program as the service unit runs it, configured through
// VM_INCUSD_CONFIG, in a network namespace of the test's own so its fixed
// port is free.
class IncusdService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network namespace of its own keeps port 18443 free of other tests and services.
    testing::OwnNetwork();
    char tmpl[] = "/tmp/vm-incusd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    testing::MakeCerts(dir_, {"server", "client", "other"});
    ::setenv("VM_INCUSD_CONFIG", (dir_ + "/incusd.toml").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VM_INCUSD_CONFIG");
    fs::remove_all(dir_);
  }
  void Config(const std::string& extra) {
    // The address is double-quoted, two paths are bare and the CA path single-quoted, so the
    // loader's quote stripping is exercised.
    ASSERT_TRUE(testing::WriteFile(dir_ + "/incusd.toml",
                                   fmt::format("listen_addr = \"127.0.0.1:{}\"\ntls_cert = {}/server-cert.pem\n"
                                               "tls_key = {}/server-key.pem\nclient_ca = '{}/ca-cert.pem'\n{}",
                                               kPort, dir_, dir_, dir_, extra)));
  }
  // A fixed port, since the child takes its address from the file and the test cannot ask it for a
  // bound port.
  static constexpr uint16_t kPort = 18443;
  std::string dir_;
};

TEST_F(IncusdService, ReloadOnHangupStopOnTerminate) {
  // An upstream over TCP that takes an operation's WebSocket upgrade and
  // then echoes.
  testing::RawHttpServer upstream([](int fd, const std::string& head) {
    // Anything but a WebSocket upgrade gets an empty 404; an upgrade gets 101 and then every byte
    // echoed until the client closes.
    if (head.find("\r\nUpgrade: websocket\r\n") == std::string::npos) {
      testing::SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    testing::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char b[4096];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) testing::SendAll(fd, std::string_view(b, size_t(n)));
  });
  // A host:port upstream exercises the TCP dial path instead of the unix socket.
  Config(fmt::format("upstream_scheme = tcp\nupstream_socket = 127.0.0.1:{}\n", upstream.Port()));
  // The child runs with the default 60-s watch period, so the hangup below, not the watcher,
  // triggers the reload within the test's waits.
  testing::Child vm(dir_, {"incusd"});
  ASSERT_TRUE(testing::WaitFor([&] {
    // The listening line is logged only after Listen and Start succeed, so it marks the port
    // ready.
    return vm.Err().find("incusd: listening on 127.0.0.1:18443") != std::string::npos;
  })) << vm.Err();
  std::string cert = dir_ + "/client-cert.pem", key = dir_ + "/client-key.pem";
  {
    testing::TlsClient c(kPort, cert, key);
    EXPECT_EQ(c.PeerCN(), "server");
    // The upgrade passes through the proxy, and after the 101 the same connection carries raw
    // bytes both ways.
    ASSERT_TRUE(
        c.Send("GET /1.0/operations/abc/websocket?secret=s HTTP/1.1\r\nHost: incus.local\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(c.Send("console bytes"));
    EXPECT_NE(c.ReadUntil("bytes").find("console bytes"), std::string::npos);
  }

  fs::copy_file(dir_ + "/other-cert.pem", dir_ + "/server-cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ + "/other-key.pem", dir_ + "/server-key.pem", fs::copy_options::overwrite_existing);
  ::kill(vm.Pid(), SIGHUP);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return vm.Err().find("incusd: received hangup, reloading certs\n") != std::string::npos; }));
  // The hangup line is logged before the new pair is loaded: new
  // connections present it only a moment later.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::TlsClient(kPort, cert, key).PeerCN() == "other"; }));
  testing::TlsClient after(kPort, cert, key);
  EXPECT_EQ(after.PeerCN(), "other");
  ASSERT_TRUE(after.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(after.ReadUntil("\x01").ends_with("ok\n"));

  ::kill(vm.Pid(), SIGTERM);
  // Run returns success after the graceful shutdown, so the process exits with 0.
  EXPECT_EQ(vm.Wait(), 0) << vm.Err();
  EXPECT_NE(vm.Err().find("incusd: received terminated, shutting down\n"), std::string::npos) << vm.Err();
}

TEST_F(IncusdService, StartFailures) {
  struct Case {
    std::string name;
    std::string extra;
    std::function<void(const std::string& dir)> prepare;
    std::string log;
  };
  // Pristine copies are restored before each case, since each preparation damages one file.
  fs::create_directories(dir_ + "/pristine");
  for (const char* f : {"/server-cert.pem", "/server-key.pem", "/ca-cert.pem"})
    fs::copy_file(dir_ + f, dir_ + "/pristine" + f);
  std::vector<Case> cases = {
      {"key file missing", "", [](const std::string& d) { fs::remove(d + "/server-key.pem"); },
       "incusd: required file {0}/server-key.pem: stat {0}/server-key.pem: No such file or directory\n"},
      {"CA without certificates", "",
       [](const std::string& d) { ASSERT_TRUE(testing::WriteFile(d + "/ca-cert.pem", "nothing here\n")); },
       "incusd: init: parse client CA at {0}/ca-cert.pem: no certs found\n"},
      {"key of another certificate", "",
       [](const std::string& d) {
         fs::copy_file(d + "/other-key.pem", d + "/server-key.pem", fs::copy_options::overwrite_existing);
       },
       "incusd: init: load server cert: "},
      {"address taken", "", [](const std::string&) {}, "incusd: run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"/server-cert.pem", "/server-key.pem", "/ca-cert.pem"})
      fs::copy_file(dir_ + "/pristine" + f, dir_ + f, fs::copy_options::overwrite_existing);
    Config(c.extra);
    // The preparation runs after the configuration is written, against the files it names.
    c.prepare(dir_);
    int blocker = -1;
    // A listener on the same port makes the child's Listen fail inside Run, after the files and
    // the identity have passed.
    if (c.name == "address taken") {
      blocker = ::socket(AF_INET, SOCK_STREAM, 0);
      // The connections of the test before, which the server ended, wait out
      // their time on the port; they don't hold it, and a listener does.
      int on = 1;
      ASSERT_EQ(::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::listen(blocker, 1);
    }
    testing::Child vm(dir_, {"incusd"});
    // Every failing stage ends the child with status 1.
    EXPECT_EQ(vm.Wait(), 1);
    // fmt::runtime fills each {0} in the expected text with the test directory.
    EXPECT_NE(vm.Err().find(fmt::format(fmt::runtime(c.log), dir_)), std::string::npos) << vm.Err();
    // A missing container-manager socket is only a warning.
    bool warned =
        vm.Err().find("incusd: warning: upstream socket /var/lib/incus/unix.socket not present: ") != std::string::npos;
    // The required-file check runs before the socket check, so only the missing key stops the
    // program before the warning; the configuration keeps the default socket path, which the test
    // expects to be absent.
    EXPECT_EQ(warned, c.name != "key file missing") << vm.Err();
    if (blocker >= 0) ::close(blocker);
  }
}

}  // namespace
}  // namespace vm
