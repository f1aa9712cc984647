#include "panel/services/incusapi/incusapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/secrets.h"
#include "panel/services/sshpool/sshpool.h"
#include "pkg/base/file.h"
#include "tests/harness/test_node.h"

namespace incusapi {
namespace {

// A stand-in for the node's proxy: HTTPS with a required client
// certificate, the health check answering what the "healthz" file says, the
// server record, and as many instances as the "instances" file says. Every
// accepted connection adds a line to "accepted".
constexpr const char* kStandIn = R"PY(
import http.server, json, os, ssl, sys
state, port = sys.argv[1], int(sys.argv[2])

def read(name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read().strip()
    except OSError:
        return default

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def send(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/healthz":
            self.send(int(read("healthz", "200")), {})
        elif self.path == "/1.0":
            self.send(200, {"type": "sync", "status_code": 200, "metadata": {"api_version": "1.0"}})
        elif self.path == "/1.0/instances?recursion=2":
            n = int(read("instances", "0"))
            self.send(200, {"type": "sync", "status_code": 200,
                            "metadata": [{"name": "c%d" % i, "type": "container"} for i in range(n)]})
        else:
            self.send(404, {"type": "error", "error": "not found", "error_code": 404})

class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def get_request(self):
        sock, addr = super().get_request()
        with open(os.path.join(state, "accepted"), "a") as f:
            f.write("x\n")
        return sock, addr

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(state, "server.crt"), os.path.join(state, "server.key"))
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.load_verify_locations(os.path.join(state, "client.crt"))
srv = S(("127.0.0.1", port), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(os.path.join(state, "ready"), "w").close()
srv.serve_forever()
)PY";

class StandInProxy {
 public:
  StandInProxy(const std::string& dir, const incusauth::CertPair& presented) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    Write("server.crt", presented.ServerCertPEM);
    Write("server.key", presented.ServerKeyPEM);
    Write("client.crt", presented.ClientCertPEM);
    Write("proxy.py", kStandIn);
    std::filesystem::remove(dir_ + "/accepted");
    std::filesystem::remove(dir_ + "/ready");
    port_ = *harness::FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), script = dir_ + "/proxy.py";
      execlp("python3", "python3", script.c_str(), dir_.c_str(), port.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StandInProxy() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return std::filesystem::exists(dir_ + "/ready"); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + name, text, 0600));
  }
  int Accepted() const {
    auto text = base::ReadFile(dir_ + "/accepted");
    return text ? int(std::count(text->begin(), text->end(), '\n')) : 0;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A panel installation with one node "n1" served by a private sshd, its
// certificate pair stored, and the process's pool dialling it.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_ = new dbupdate::testing::Install("domain = panel.test\n");
    install_->Start();
    if (HasFatalFailure()) return;

    node_ = new harness::TestNode();
    ASSERT_TRUE(node_->Start()) << node_->LogText();
    auto sealed = services::Encrypt(node_->PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                         "VALUES (?, ?, ?, ?, ?)",
                         "n1", node_->Address(), node_->User(), node_->Port(), *sealed));
    auto ensured = incusauth::EnsureForNode("n1");
    ASSERT_TRUE(ensured) << ensured.error().message();
    pair_ = ensured->pair;
  }
  static void TearDownTestSuite() {
    sshpool::GetPool().StopConnection("n1");
    delete node_;
    delete install_;
  }
  void TearDown() override { DialNode = dialThroughPool; }

  std::shared_ptr<Client> ClientFor(const StandInProxy& proxy) {
    ClientOptions o;
    o.address = proxy.Address();
    auto c = clientForNode("n1", o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  static inline dbupdate::testing::Install* install_ = nullptr;
  static inline harness::TestNode* node_ = nullptr;
  static inline incusauth::CertPair pair_;
};

TEST_F(ClientTest, HealthAnswersThroughTheNode) {
  StandInProxy proxy(install_->dir.string() + "/proxy", pair_);
  ASSERT_TRUE(proxy.Ready());
  auto client = ClientFor(proxy);
  ASSERT_TRUE(client);
  auto ok = client->Healthz();
  EXPECT_TRUE(ok) << ok.error().message();

  proxy.Write("healthz", "503");
  auto down = client->Healthz();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "healthz status 503");
  // A fresh channel and handshake every time; nothing is kept.
  EXPECT_EQ(proxy.Accepted(), 2);
  EXPECT_EQ(client->IdleConnections(), 0u);
}

TEST_F(ClientTest, CountsInstancesOverAKeptConnection) {
  StandInProxy proxy(install_->dir.string() + "/proxy", pair_);
  ASSERT_TRUE(proxy.Ready());
  auto client = ClientFor(proxy);
  ASSERT_TRUE(client);
  proxy.Write("instances", "3");
  auto n = client->ListInstances();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  proxy.Write("instances", "0");
  n = client->ListInstances();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  // Server record and two listings rode one channel.
  EXPECT_EQ(proxy.Accepted(), 1);
  EXPECT_EQ(client->IdleConnections(), 1u);
  auto conn = client->Incus();
  ASSERT_TRUE(conn);
  EXPECT_NE((*conn)->ServerInfo().find("api_version"), std::string::npos);
  auto missing = (*conn)->Get("/1.0/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(ClientTest, RefusesAServerThatIsNotTheNodes) {
  auto other = incusauth::Generate("n1");  // right name, wrong key
  auto other_name = incusauth::Generate("n2");
  ASSERT_TRUE(other && other_name);
  struct Case {
    const char* name;
    std::string cert, key;
  };
  // The stored certificate's name check: the node's own key, but a
  // certificate naming another host is a different certificate too.
  const Case cases[] = {
      {"another key for the same name", other->ServerCertPEM, other->ServerKeyPEM},
      {"a certificate for another host", other_name->ServerCertPEM, other_name->ServerKeyPEM},
  };
  for (const auto& c : cases) {
    incusauth::CertPair presented = pair_;
    presented.ServerCertPEM = c.cert;
    presented.ServerKeyPEM = c.key;
    StandInProxy proxy(install_->dir.string() + "/proxy", presented);
    ASSERT_TRUE(proxy.Ready());
    auto client = ClientFor(proxy);
    ASSERT_TRUE(client);
    auto h = client->Healthz();
    ASSERT_FALSE(h) << c.name;
    EXPECT_NE(h.error().message().find("SSL"), std::string::npos) << h.error().message();
    auto n = client->ListInstances();
    EXPECT_FALSE(n) << c.name;
  }
}

TEST_F(ClientTest, ServerRefusesAnotherClientCertificate) {
  auto other = incusauth::Generate("n1");
  ASSERT_TRUE(other);
  incusauth::CertPair presented = pair_;
  presented.ClientCertPEM = other->ClientCertPEM;  // the proxy trusts another panel
  StandInProxy proxy(install_->dir.string() + "/proxy", presented);
  ASSERT_TRUE(proxy.Ready());
  auto client = ClientFor(proxy);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Healthz());
}

TEST_F(ClientTest, AFailedConnectionIsKeptUntilClose) {
  StandInProxy proxy(install_->dir.string() + "/proxy", pair_);
  ASSERT_TRUE(proxy.Ready());
  auto client = ClientFor(proxy);
  ASSERT_TRUE(client);
  int dials = 0;
  bool fail = true;
  DialNode = [&](const std::string& host, const std::string& address) -> base::Result<int> {
    ++dials;
    if (fail) return base::Fail("ssh client for {} not available", host);
    return dialThroughPool(host, address);
  };
  auto first = client->Incus();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "ssh client for n1 not available");
  auto again = client->ListInstances();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ssh client for n1 not available");
  EXPECT_EQ(dials, 1);

  fail = false;
  client->Close();
  auto n = client->ListInstances();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(dials, 2);
}

TEST_F(ClientTest, ClientsNeedAUsablePair) {
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address_public) VALUES ('bare', '127.0.0.2')"));
  auto none = clientForNode("bare");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no incusd certs for bare; run incusauth.EnsureForNode first");

  incusauth::CertPair broken = pair_;
  broken.ClientKeyPEM = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  auto bad_key = clientForNode("bare");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().message().starts_with("parse client cert: ")) << bad_key.error().message();

  broken = pair_;
  broken.ClientKeyPEM = pair_.ServerKeyPEM;  // a key of the other certificate
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  EXPECT_FALSE(clientForNode("bare"));

  broken = pair_;
  broken.ServerCertPEM = "garbage";
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  auto bad_server = clientForNode("bare");
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().message(), "build trust pool: not a PEM cert");
  ASSERT_TRUE(db::Exec("DELETE FROM nodes WHERE hostname = 'bare'"));
}

}  // namespace
}  // namespace incusapi
