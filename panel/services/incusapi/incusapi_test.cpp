#include "panel/services/incusapi/incusapi.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/net/internal.h"
#include "tests/harness/incus_proxy.h"
#include "tests/harness/test_node.h"

namespace incusapi {
namespace {

// The node's proxy is the stand-in of tests/harness, told which server
// certificate to present; it accepts only the stored pair's client
// certificate unless told otherwise.
class StandInProxy : public harness::IncusProxy {
 public:
  StandInProxy(const std::string& dir, const incusauth::CertPair& presented)
      : IncusProxy(dir, {.server_cert_pem = presented.ServerCertPEM,
                         .server_key_pem = presented.ServerKeyPEM,
                         .client_cert_pem = presented.ClientCertPEM}) {
    auto s = Start();
    EXPECT_TRUE(s) << s.error().message();
    ready_ = bool(s);
  }
  bool Ready() const { return ready_; }
  void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(IncusProxy::Write(name, text)); }

 private:
  bool ready_ = false;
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
    GetRelays().Start();
  }
  static void TearDownTestSuite() {
    GetRelays().Stop();
    sshpool::GetPool().StopConnection("n1");
    delete node_;
    delete install_;
  }
  void TearDown() override { DialNode = DialThroughPool; }

  std::shared_ptr<Client> ClientFor(const StandInProxy& proxy) {
    ClientOptions o;
    o.address = proxy.Address();
    auto c = NewClientForNode("n1", o);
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

// Stop ends the relay under a kept connection (it would otherwise wait on
// it for ever) and no connection is made until the next Start.
TEST_F(ClientTest, StoppedRelaysEndKeptConnectionsAndMakeNoNewOnes) {
  StandInProxy proxy(install_->dir.string() + "/proxy", pair_);
  ASSERT_TRUE(proxy.Ready());
  auto client = ClientFor(proxy);
  ASSERT_TRUE(client);
  proxy.Write("instances", "3");
  ASSERT_TRUE(client->ListInstances());
  ASSERT_EQ(client->IdleConnections(), 1u);

  GetRelays().Stop();
  auto stopped = client->ListInstances();
  GetRelays().Start();
  EXPECT_FALSE(stopped) << "answered through a stopped relay";
  EXPECT_EQ(proxy.Accepted(), 1);

  auto again = client->ListInstances();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 3);
  EXPECT_EQ(proxy.Accepted(), 2);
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
    return DialThroughPool(host, address);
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
  auto none = NewClientForNode("bare");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no incusd certs for bare; run incusauth.EnsureForNode first");

  incusauth::CertPair broken = pair_;
  broken.ClientKeyPEM = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  auto bad_key = NewClientForNode("bare");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().message().starts_with("parse client cert: ")) << bad_key.error().message();

  broken = pair_;
  broken.ClientKeyPEM = pair_.ServerKeyPEM;  // a key of the other certificate
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  EXPECT_FALSE(NewClientForNode("bare"));

  broken = pair_;
  broken.ServerCertPEM = "garbage";
  ASSERT_TRUE(incusauth::SaveForNode("bare", broken));
  auto bad_server = NewClientForNode("bare");
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().message(), "build trust pool: not a PEM cert");
  ASSERT_TRUE(db::Exec("DELETE FROM nodes WHERE hostname = 'bare'"));
}

}  // namespace
}  // namespace incusapi

namespace incusapi {
namespace {

namespace json = boost::json;

// pkg/net's client I/O thread lives until the process exits, holding
// OpenSSL's per-thread state (random generators, error queue) where the leak
// check at exit cannot see it. Once every test is done, the thread gives it
// back the way a thread that ends would.
class ReleaseClientThread : public ::testing::Environment {
 public:
  void TearDown() override {
    std::promise<void> done;
    net::asio::post(net::internal::ClientContext(), [&] {
      OPENSSL_thread_stop();
      done.set_value();
    });
    done.get_future().wait();
  }
};
[[maybe_unused]] const auto* const kReleaseClientThread =
    ::testing::AddGlobalTestEnvironment(new ReleaseClientThread);

// Interactive execs against the stand-in, over the same node and pair.
class ExecTest : public ClientTest {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<StandInProxy>(install_->dir.string() + "/proxy", pair_);
    ASSERT_TRUE(proxy_->Ready());
    client_ = ClientFor(*proxy_);
    ASSERT_TRUE(client_);
    auto conn = client_->Incus();
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
  }
  void TearDown() override {
    conn_.reset();
    client_.reset();
    proxy_.reset();
    ClientTest::TearDown();
  }

  base::Result<ExecResult> Exec(const std::string& name = "c1", std::vector<std::string> command = {"/bin/bash", "-l"}) {
    return ExecInteractive(*conn_, name, command, 1000, 1001, "/root",
                           {{"HOME", "/root"}, {"TERM", "xterm-256color"}}, 80, 24);
  }

  // Waits until nothing but the test holds ws: the draining thread let go.
  static bool OnlyHolder(const std::shared_ptr<net::WebSocket>& ws) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // room for a loaded machine
    while (ws.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ws.use_count() == 1;
  }

  std::unique_ptr<StandInProxy> proxy_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(ExecTest, CarriesTheTerminalBothWaysAndEndsWithTheExitStatus) {
  auto r = Exec();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Data);
  ASSERT_TRUE(r->Control);

  auto sent = json::parse(proxy_->Read("exec.json"));
  EXPECT_EQ(json::serialize(sent),
            R"({"command":["/bin/bash","-l"],"wait-for-websocket":true,"interactive":true,)"
            R"("environment":{"HOME":"/root","TERM":"xterm-256color"},"width":80,"height":24,)"
            R"("record-output":false,"user":1000,"group":1001,"cwd":"/root"})");

  // The stand-in pinged the control socket and sent it a message; only a
  // reader answers pings, so the pong shows the draining thread at work.
  EXPECT_TRUE(proxy_->WaitEvent("pong p1"));

  ASSERT_TRUE(r->Data->Write("ls\n", net::MessageType::kBinary));
  auto got = r->Data->Read();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "echo:ls\n");
  EXPECT_TRUE(proxy_->WaitEvent("data in ls"));

  ASSERT_TRUE(r->Data->Write("exit 3", net::MessageType::kBinary));
  auto end = r->Data->Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), net::ErrWebSocketClosed)) << end.error().message();

  auto done = conn_->WaitOperation(r->OperationID);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(json::parse(*done).at("metadata").at("return").as_int64(), 3);

  // The stand-in closed the control socket with the process; the draining
  // thread answered and let go of it.
  EXPECT_TRUE(proxy_->WaitEvent("control close answered"));
  EXPECT_TRUE(OnlyHolder(r->Control));
}

TEST_F(ExecTest, ClosingTheControlSocketEndsItsDrainingThread) {
  auto r = Exec();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Control);
  ASSERT_TRUE(proxy_->WaitEvent("pong p1"));
  auto closed = r->Control->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(proxy_->WaitEvent("control closed by client"));
  EXPECT_TRUE(OnlyHolder(r->Control));

  // The terminal goes on without it.
  ASSERT_TRUE(r->Data->Write("still here", net::MessageType::kBinary));
  auto got = r->Data->Read();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "echo:still here");
  closed = r->Data->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(proxy_->WaitEvent("data closed by client"));
}

TEST_F(ExecTest, RunsWithoutAControlSocket) {
  // No control secret, an empty one, and one the server refuses: the exec
  // runs with its data socket alone in all three.
  for (const char* mode : {"nocontrol", "emptycontrol", "badcontrol"}) {
    SCOPED_TRACE(mode);
    proxy_->Write("exec_mode", mode);
    auto r = Exec();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Control);
    ASSERT_TRUE(r->Data->Write("hi", net::MessageType::kBinary));
    auto got = r->Data->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, "echo:hi");
    ASSERT_TRUE(r->Data->Write("exit 0", net::MessageType::kBinary));
    EXPECT_FALSE(r->Data->Read());
    auto done = conn_->WaitOperation(r->OperationID);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(json::parse(*done).at("metadata").at("return").as_int64(), 0);
  }
  EXPECT_TRUE(proxy_->WaitEvent("refused control"));
}

TEST_F(ExecTest, ReportsWhatWentWrong) {
  struct Case {
    const char* mode;
    std::string name;
    std::vector<std::string> command;
    std::string error;
  };
  const Case cases[] = {
      {"normal", "", {"sh"}, "container name is required"},
      {"normal", "c1", {}, "command is required"},
      {"normal", "missing", {"sh"}, "exec missing: Instance not found"},
      {"nometadata", "c1", {"sh"}, "exec c1: operation returned no metadata"},
      {"nofds", "c1", {"sh"}, "exec c1: operation metadata missing fds"},
      {"fdslist", "c1", {"sh"}, "exec c1: fds is type array, want map"},
      {"nodata", "c1", {"sh"}, "exec c1: no data websocket secret in operation metadata"},
      {"baddata", "c1", {"sh"}, "get data websocket: websocket: bad handshake (status 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.name);
    proxy_->Write("exec_mode", c.mode);
    std::filesystem::remove(proxy_->Dir() + "/exec.json");
    auto r = Exec(c.name, c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The two argument checks come before any request.
    bool asked = std::filesystem::exists(proxy_->Dir() + "/exec.json");
    EXPECT_EQ(asked, !c.name.empty() && !c.command.empty());
  }
  // An operation without metadata was waited for before giving up.
  EXPECT_TRUE(proxy_->WaitEvent("wait"));
}

TEST_F(ExecTest, ContainerNameStaysOnePathSegment) {
  // Neither separators nor a dot segment may reach another endpoint.
  for (const std::string name : {"../../1.0/x?y=1#z", "..", "a b%2F"}) {
    SCOPED_TRACE(name);
    auto r = Exec(name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(proxy_->Read("exec_name"), name);
    EXPECT_TRUE(r->Data->Close());
    ASSERT_TRUE(r->Control);
    EXPECT_TRUE(r->Control->Close());
    EXPECT_TRUE(OnlyHolder(r->Control));
  }
}

TEST_F(ExecTest, SocketsTrustOnlyTheNodesServerCertificate) {
  // The exec request rides the connection kept by Incus; every later dial
  // (the WebSockets) reaches a proxy presenting another certificate.
  auto other = incusauth::Generate("n1");
  ASSERT_TRUE(other);
  incusauth::CertPair presented = pair_;
  presented.ServerCertPEM = other->ServerCertPEM;
  presented.ServerKeyPEM = other->ServerKeyPEM;
  StandInProxy impostor(install_->dir.string() + "/impostor", presented);
  ASSERT_TRUE(impostor.Ready());
  int dials = 0;
  DialNode = [&](const std::string& host, const std::string&) {
    ++dials;
    return DialThroughPool(host, impostor.Address());
  };
  auto r = Exec();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("get data websocket: tls handshake: ")) << r.error().message();
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(impostor.Read("events"), "");
}

TEST_F(ExecTest, DialFailureIsReturned) {
  DialNode = [](const std::string& host, const std::string&) -> base::Result<int> {
    return base::Fail("ssh client for {} not available", host);
  };
  auto r = Exec();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get data websocket: websocket dial: ssh client for n1 not available");
}

}  // namespace
}  // namespace incusapi
