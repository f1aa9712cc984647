// The container console through the real router on loopback, a private sshd
// as the node and the node's container-manager proxy stand-in behind it.
#include "panel/handlers/console_container.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/handlers/console.h"
#include "panel/handlers/console_env_test.h"
#include "panel/services/incusapi/incusapi.h"
#include "panel/services/node/incusauth/incusauth.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/secrets.h"
#include "tests/harness/incus_proxy.h"

namespace handlers {
namespace {

using testing::ReadMsg;
using testing::SendInput;
using testing::SendResize;
using testing::WsURL;

// The node row Env inserts; tokens name it unless a test picks another node.
constexpr const char* kNode = "ct-node";

// One node with its certificate pair for the whole binary.
class Env {
 public:
  static Env& Get() {
    // Never deleted, so the node and the relays stay up for every test in the binary and are never
    // torn down at exit.
    static Env* env = new Env();
    return *env;
  }
  const incusauth::CertPair& Pair() const { return pair_; }

 private:
  // Starts the SSH node, stores its row with the key encrypted, creates the certificate pair for
  // that hostname and starts the relays. Failures are recorded with EXPECT so the tests that
  // follow still run and fail on their own.
  Env() {
    support::PanelEnv::Get();
    node_ = std::make_unique<harness::TestNode>();
    auto st = node_->Start();
    EXPECT_TRUE(st) << st.error().message();
    auto sealed = services::Encrypt(node_->PrivateKeyPEM());
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                         "VALUES (?, ?, ?, ?, ?)",
                         kNode, node_->Address(), node_->User(), node_->Port(), *sealed));
    auto ensured = incusauth::EnsureForNode(kNode);
    EXPECT_TRUE(ensured) << ensured.error().message();
    if (ensured) pair_ = ensured->pair;
    incusapi::GetRelays().Start();
  }
  std::unique_ptr<harness::TestNode> node_;
  incusauth::CertPair pair_;
};

// The stand-in proxy, the panel's client factory pointed at it, a registry
// of the test's own and the router serving the console.
struct ContainerFixture {
  console::Registry* reg;  // kept for the life of the binary: a console may outlive its test
  // Consoles already open when the fixture starts; the destructor waits for the count to fall back
  // so a console still closing doesn't spill into the next test.
  size_t open_before = OpenConsoles();
  std::unique_ptr<harness::IncusProxy> proxy;
  router::Endpoints endpoints;
  std::unique_ptr<support::Panel> panel;

  explicit ContainerFixture(std::chrono::milliseconds ping_interval = std::chrono::seconds(30)) {
    auto& env = Env::Get();
    static std::vector<std::unique_ptr<console::Registry>> registries;
    console::RegistryOptions ro;
    // No cleanup thread, so tokens stay in the registry until a test spends them.
    ro.start_cleanup = false;
    registries.push_back(std::make_unique<console::Registry>(ro));
    reg = registries.back().get();
    // Gives each fixture's proxy its own directory: proxy0, proxy1 and so on.
    static int n = 0;
    proxy =
        std::make_unique<harness::IncusProxy>(support::PanelEnv::Get().Dir().string() + "/proxy" + std::to_string(n++),
                                              harness::IncusProxyOptions{.server_cert_pem = env.Pair().ServerCertPEM,
                                                                         .server_key_pem = env.Pair().ServerKeyPEM,
                                                                         .client_cert_pem = env.Pair().ClientCertPEM});
    auto st = proxy->Start();
    EXPECT_TRUE(st) << st.error().message();
    // Every host's client is pointed at this fixture's proxy; the destructor puts back the default
    // factory. A node without certificates still fails, as the "bare-node" case shows.
    incusapi::ClientForNode = [addr = proxy->Address()](const std::string& host) {
      return incusapi::NewClientForNode(host, {.address = addr});
    };
    endpoints.ContainerPTYWebSocket = NewContainerPTYWebSocket({.registry = reg, .ping_interval = ping_interval});
    router::Options o;
    o.domain = "panel.test";
    o.endpoints = &endpoints;
    panel = std::make_unique<support::Panel>(o);
    // Clears the audit table so AuditActions sees only this test's rows.
    EXPECT_TRUE(db::Exec("DELETE FROM logs_vmaction"));
  }
  ~ContainerFixture() {
    EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() <= open_before; }));
    incusapi::ClientForNode = [](const std::string& host) { return incusapi::NewClientForNode(host); };
  }

  std::string Token(const std::string& container = "web1", const std::string& node = kNode) {
    // The uid, gid and home given here differ from the exec's 0, 0 and /root, which the expected
    // request body confirms do not come from the token.
    auto t = reg->RegisterContainer(node, container, 1000, 1000, "/home/x");
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  base::Result<std::shared_ptr<net::WebSocket>> Open(const std::string& token) {
    return net::DialWebSocket(WsURL(*panel, "/pty-container?auth=" + token));
  }
  // Returns null unless the first message is "connected".
  std::shared_ptr<net::WebSocket> OpenConnected(const std::string& token) {
    auto ws = Open(token);
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    auto first = ReadMsg(**ws);
    EXPECT_TRUE(first && first->t == "connected") << (first ? first->error : "no message");
    return first && first->t == "connected" ? *ws : nullptr;
  }
};

// The audit rows' actions in order, with the durations cut off.
std::vector<std::string> AuditActions() {
  auto rows = db::Select<std::string>(
      "SELECT username || ' ' || object || ' ' || action || '|' || error FROM logs_vmaction ORDER BY id");
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  for (auto s : rows ? *rows : std::vector<std::string>{}) {
    if (auto d = s.find("duration_ms="); d != std::string::npos) {
      auto sp = s.find(' ', d);
      s.erase(d, sp - d + 1);
    }
    out.push_back(s);
  }
  return out;
}

// The next "d" text, skipping pings.
std::string NextOutput(net::WebSocket& ws) {
  for (;;) {
    auto m = ReadMsg(ws);
    if (!m) return "<none>";
    if (m->t == "ping") continue;
    // Any other message comes back as "<t error>", so a failed comparison shows what arrived
    // instead.
    if (m->t != "d") return "<" + m->t + " " + m->error + ">";
    return m->d;
  }
}

TEST(ContainerConsole, ShellRoundTripsThroughTheContainerManager) {
  ContainerFixture f;
  auto ws = f.OpenConnected(f.Token());
  ASSERT_TRUE(ws);

  // The request body the proxy recorded for the exec.
  auto sent = boost::json::parse(f.proxy->Read("exec.json"));
  EXPECT_EQ(boost::json::serialize(sent),
            R"({"command":["/bin/bash","-l"],"wait-for-websocket":true,"interactive":true,)"
            R"("environment":{"HOME":"/root","LANG":"C.UTF-8",)"
            R"("PATH":"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","TERM":"xterm-256color"},)"
            R"("width":80,"height":24,"record-output":false,"user":0,"group":0,"cwd":"/root"})");
  EXPECT_EQ(f.proxy->Read("exec_name"), "web1");

  SendInput(*ws, "ls\n");
  EXPECT_EQ(NextOutput(*ws), "echo:ls\n");

  // Sizes below 1 are dropped; a real one becomes one control message.
  SendResize(*ws, 0, 40);
  SendResize(*ws, 120, 40);
  EXPECT_TRUE(f.proxy->WaitEvent(
      R"(control in {"command":"window-resize","args":{"width":"120","height":"40"},"signal":0})"));

  // Bad input of every kind is skipped and the console goes on.
  ASSERT_TRUE(ws->Write(R"({"t":"d","d":"%%%"})"));
  ASSERT_TRUE(ws->Write("not json"));
  ASSERT_TRUE(ws->Write(R"({"t":"nonsense"})"));
  ASSERT_TRUE(ws->Write(R"({"t":"pong"})"));
  ASSERT_TRUE(ws->Write("raw", net::MessageType::kBinary));
  SendInput(*ws, "\xff");
  EXPECT_EQ(NextOutput(*ws), "echo:\xEF\xBF\xBD");
  auto events = f.proxy->Read("events");
  // Neither the zero-width resize nor the binary frame "raw" reached the proxy.
  EXPECT_EQ(events.find("control in {\"command\":\"window-resize\",\"args\":{\"width\":\"0\""), std::string::npos);
  EXPECT_EQ(events.find("data in raw"), std::string::npos);

  // Only the start row exists while the console is open, and its error column is empty.
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"bearer web1 ct_console_start 127.0.0.1 in-container-root|"});

  // The shell's end shows in the browser; the console's end waits for the browser.
  SendInput(*ws, "exit 0");
  auto end = ReadMsg(*ws);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->t, "disconnected");
  EXPECT_EQ(end->error, "Shell session ended");
  // The end row waits for the browser's close, not for the shell's exit.
  EXPECT_EQ(AuditActions().size(), 1u);
  ASSERT_TRUE(ws->Close(net::kCloseNormal));
  EXPECT_TRUE(support::WaitUntil([&] { return AuditActions().size() == 2; }));
  EXPECT_EQ(AuditActions().back(), "bearer web1 ct_console_end 127.0.0.1 reason=client_closed|");
}

// A normal browser close makes the end close the data socket normally, which the proxy records as
// "data closed by client".
TEST(ContainerConsole, BrowserCloseEndsTheExecCleanly) {
  ContainerFixture f;
  auto ws = f.OpenConnected(f.Token());
  ASSERT_TRUE(ws);
  SendInput(*ws, "top");
  EXPECT_EQ(NextOutput(*ws), "echo:top");
  ASSERT_TRUE(ws->Close(net::kCloseNormal));
  // The container manager hears a normal close of the terminal.
  EXPECT_TRUE(f.proxy->WaitEvent("data closed by client"));
  EXPECT_TRUE(support::WaitUntil([&] { return AuditActions().size() == 2; }));
  EXPECT_EQ(AuditActions().back(), "bearer web1 ct_console_end 127.0.0.1 reason=client_closed|");
}

TEST(ContainerConsole, WithoutAControlSocketResizesAreDropped) {
  ContainerFixture f;
  // The proxy then opens the exec without a control socket, so Resize returns early while data
  // still flows.
  ASSERT_TRUE(f.proxy->Write("exec_mode", "nocontrol"));
  auto ws = f.OpenConnected(f.Token());
  ASSERT_TRUE(ws);
  SendResize(*ws, 120, 40);
  SendInput(*ws, "still");
  EXPECT_EQ(NextOutput(*ws), "echo:still");
  (void)ws->Close(net::kCloseNormal);
}

TEST(ContainerConsole, PingsUntilTheShellEnds) {
  // A 100 ms ping interval lets pings show up within the test.
  ContainerFixture f(std::chrono::milliseconds(100));
  auto ws = f.OpenConnected(f.Token());
  ASSERT_TRUE(ws);
  for (int i = 0; i < 2; i++) {
    auto m = ReadMsg(*ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t, "ping");
  }
  SendInput(*ws, "exit 0");
  std::optional<testing::Msg> m;
  // Skips any pings that were already in flight before the shell ended.
  while ((m = ReadMsg(*ws)) && m->t == "ping") {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "disconnected");
  // Ten intervals pass in silence.
  auto quiet = ReadMsg(*ws, std::chrono::seconds(1));
  EXPECT_FALSE(quiet) << quiet->t;
  (void)ws->Close(net::kCloseNormal);
}

TEST(ContainerConsole, RefusesBadTokensBeforeTheUpgrade) {
  ContainerFixture f;
  // Upper-case hexadecimal is no token; the real one stays usable.
  std::string token = f.Token();
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Refused with a plain HTTP 400 before any upgrade, and the real token is not spent.
  auto r = f.panel->Get("/pty-container?auth=" + upper);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid token\n");

  // A VM token is refused here, and spent.
  auto vm = f.reg->Register("10.0.0.1", 22, "vm1", "key");
  ASSERT_TRUE(vm);
  r = f.panel->Get("/pty-container?auth=" + *vm);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Token not valid for container console\n");
  EXPECT_FALSE(f.reg->Consume(*vm));

  auto ws = f.OpenConnected(token);
  ASSERT_TRUE(ws);
  (void)ws->Close(net::kCloseNormal);
  // The token was spent by the first console, so a second use gets 401.
  r = f.panel->Get("/pty-container?auth=" + token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Session not found or expired\n");
  // The start and end rows come from the one console that opened.
  EXPECT_TRUE(support::WaitUntil([&] { return AuditActions().size() == 2; }));
}

TEST(ContainerConsole, FailuresAfterTheUpgradeEndWithAnErrorAndARow) {
  struct Case {
    std::string node, container;
    bool stop_proxy;
    std::string error_prefix, reason;
  };
  // Each case fails at a different step of Open: no certificates for the node, a proxy that is
  // down, and a container the manager doesn't know.
  const Case cases[] = {
      {"bare-node", "web1", false, "incus client unavailable: no incusd certs for bare-node", "incus_client"},
      {kNode, "web1", true, "incusd unreachable: ", "incusd_unreachable"},
      {kNode, "missing", false, "exec failed: exec missing: Instance not found", "exec_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ContainerFixture f;
    // Stopping the proxy before the dial makes the connection to the container manager fail.
    if (c.stop_proxy) f.proxy->Stop();
    auto ws = f.Open(f.Token(c.container, c.node));
    ASSERT_TRUE(ws) << ws.error().message();
    auto m = ReadMsg(**ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t, "error");
    EXPECT_TRUE(m->error.starts_with(c.error_prefix)) << m->error;
    // Even a failed open leaves a start row and an end row carrying its reason.
    EXPECT_TRUE(support::WaitUntil([&] { return AuditActions().size() == 2; }));
    EXPECT_EQ(AuditActions(),
              (std::vector<std::string>{"bearer " + c.container + " ct_console_start 127.0.0.1 in-container-root|",
                                        "bearer " + c.container + " ct_console_end 127.0.0.1 reason=" + c.reason +
                                            "|"}));
  }
}

}  // namespace
}  // namespace handlers
