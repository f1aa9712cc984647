// Node agents' admission against the real router on a TLS server, on
// 127.0.0.1 and [::1], with curl for the refusals and a Python agent for
// the connections that are admitted.
#include "panel/handlers/stats_ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/router/router.h"
#include "panel/services/secrets.h"
#include "panel/services/stats/format/header.h"
#include "panel/services/stats/manager.h"
#include "panel/services/stats/store_fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/crypto/x509.h"
#include "pkg/net/server.h"
#include "tests/support/checkout.h"
#include "tests/support/loopback_panel.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace handlers {
namespace {

using namespace std::chrono_literals;

// Stored in the clear as agent-a's token and, sealed, as agent-six's. Every agent case presents
// it.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The Python agent, its output read line by line as it comes.
class PyAgent {
 public:
  // The agent gets its whole configuration as one serialized JSON argument.
  explicit PyAgent(const boost::json::object& args) {
    std::string cmd =
        base::ShellJoin({"/usr/bin/python3", support::SourcePath("panel/handlers/testdata/stats_agent.py"),
                         boost::json::serialize(args)});
    // Read mode connects the agent's standard output to p_.
    p_ = popen(cmd.c_str(), "r");
  }
  ~PyAgent() {
    if (p_) pclose(p_);
  }
  // The next line as JSON; null at the end.
  boost::json::value Next() {
    char buf[8192];
    // A failed popen or the end of the agent's output both give null.
    if (!p_ || !fgets(buf, sizeof buf, p_)) return nullptr;
    return boost::json::parse(buf);
  }

 private:
  FILE* p_ = nullptr;
};

// Runs a real manager, router and two TLS servers per test, over the store that StoreTest sets up.
class StatsWebSocketTest : public stats::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    support::PanelEnv::Get();
    // Removes agent rows left behind by earlier runs before they are inserted again.
    ASSERT_TRUE(db::Exec("DELETE FROM nodes WHERE hostname LIKE 'agent-%'"));
    // agent-six's token is sealed as the panel keeps it; agent-a's is in the
    // clear, as an older panel stored it.
    auto sealed = services::Encrypt(kToken);
    ASSERT_TRUE(sealed);
    // agent-a has only an IPv4 address, agent-six only ::1, and agent-empty has an empty token,
    // which no header can match.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO nodes (hostname, stats_token, ip_address, ip_address_public, ipv6_address) VALUES "
        "('agent-a', ?, '203.0.113.1', '', ''), ('agent-six', ?, '', '', '::1'), ('agent-empty', '', '', '', '')",
        kToken, *sealed));
    // Places VM web01 on agent-a, the node whose frames the store test sends.
    ASSERT_TRUE(db::Exec("INSERT OR REPLACE INTO vm (username, node) VALUES ('web01', 'agent-a')"));
    // Clears any lines already captured, so Logged sees only this test's output.
    base::CaptureLog(true);
    (void)base::CapturedLog();

    // One self-signed certificate covers both loopback addresses, so curl and the agent can verify
    // either server against ca_.
    auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
    ASSERT_TRUE(key);
    crypto::SelfSignedSpec spec;
    spec.common_name = "panel.test";
    spec.dns_names = {"panel.test"};
    spec.ip_addresses = {"127.0.0.1", "::1"};
    spec.not_before = base::UnixNow() - 3600;
    spec.not_after = base::UnixNow() + 86400;
    auto cert = crypto::SelfSignedCertificate(*key, spec);
    ASSERT_TRUE(cert);
    ca_ = dir_ + "/ca.pem";
    ASSERT_TRUE(base::WriteFileAtomic(ca_, *cert, 0644));
    auto id = net::TlsIdentity::FromPEM(*cert, *key->ToPem());
    ASSERT_TRUE(id);

    stats::SamplesOptions so;
    so.Store = [this] { return store_; };
    so.CheckpointPath = dir_ + "/checkpoint.json";
    so.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
    samples_ = std::make_unique<stats::Samples>(so);
    // Every published event is recorded as "event filter data" under mu_, because the hook runs on
    // the manager's threads.
    samples_->SetHook([this](const std::string& event, const boost::json::value& data, const std::string& filter,
                             const acl::EventSubject&) {
      std::lock_guard l(mu_);
      events_.push_back(event + " " + filter + " " + boost::json::serialize(data));
    });
    stats::ManagerOptions mo;
    mo.samples = samples_.get();
    mo.store = [] { return std::shared_ptr<stats::FileStore>(); };
    manager_ = std::make_unique<stats::Manager>(mo);
    ASSERT_TRUE(manager_->Start());

    endpoints_ = router::DefaultEndpoints();
    // Swaps in a handler bound to manager_, so admitted sessions reach this test's manager and not
    // the process-wide one.
    endpoints_.StatsWebSocket = NewStatsWebSocket({manager_.get()});
    router::Options ro;
    ro.domain = "panel.test";
    ro.endpoints = &endpoints_;
    router_ = std::make_unique<router::Router>(ro);
    net::ServerOptions so2;
    so2.certificate = [id = *id](const std::string&) {
      return base::Result<std::shared_ptr<const net::TlsIdentity>>(id);
    };
    // Both servers listen on ephemeral ports. Index 0 is IPv4 and index 1 is IPv6, and URL depends
    // on that order.
    for (auto* addr : {"127.0.0.1:0", "[::1]:0"}) {
      auto& s = servers_.emplace_back(std::make_unique<net::Server>(router_->Handler(), so2));
      ASSERT_TRUE(s->Listen(addr));
      ASSERT_TRUE(s->Start());
    }
  }

  void TearDown() override {
    if (HasFailure())
      for (auto& l : seen_) std::fprintf(stderr, "log: %s\n", l.c_str());
    // Sessions hold their sockets: gone before the servers that run them.
    manager_.reset();
    for (auto& s : servers_) s->Close();
    base::CaptureLog(false);
    StoreTest::TearDown();
  }

  // Each loopback uses a different path, so both /stats and /ws/stats are exercised.
  std::string URL(bool v6) const {
    return v6 ? fmt::format("wss://[::1]:{}/stats", servers_[1]->Port())
              : fmt::format("wss://127.0.0.1:{}/ws/stats", servers_[0]->Port());
  }

  // curl from source with the headers given.
  support::Reply Curl(const std::string& source, const std::vector<std::string>& headers) {
    // --interface sets the source address, which gives each case a fresh admission count.
    std::vector<std::string> args = {"--cacert", ca_, "--interface", source};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    // Plain HTTPS to the IPv4 server, so no WebSocket handshake is attempted.
    args.push_back(fmt::format("https://127.0.0.1:{}/ws/stats", servers_[0]->Port()));
    return support::Curl(args);
  }

  boost::json::object Agent(bool v6, const std::string& source, const std::string& host, const std::string& token) {
    return {{"url", URL(v6)}, {"ca", ca_}, {"host", host}, {"token", token}, {"source", source}};
  }

  // Copies newly captured lines into seen_, which TearDown prints on failure, and waits until one
  // contains text.
  bool Logged(const std::string& text) {
    return support::WaitUntil([&] {
      for (auto& l : base::CapturedLog()) seen_.push_back(l);
      for (auto& l : seen_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

  std::string ca_;
  std::unique_ptr<stats::Samples> samples_;
  std::unique_ptr<stats::Manager> manager_;
  router::Endpoints endpoints_;
  std::unique_ptr<router::Router> router_;
  std::vector<std::unique_ptr<net::Server>> servers_;
  std::vector<std::string> seen_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Each case passes one more check than the case before it. The exception is the two wrong-token
// cases, which both reach the token comparison and fail it.
TEST_F(StatsWebSocketTest, RefusalsAnswerAndLogTheirReason) {
  // Every case from an address of its own: admissions are counted per address.
  struct Case {
    const char* source;
    std::vector<std::string> headers;
    int status;
    const char* body;
    const char* line;
  } cases[] = {
      {"127.0.0.11", {}, 400, "Missing hostname", nullptr},
      {"127.0.0.12",
       {"X-Tavrinx-Hostname: ghost"},
       401,
       "Unauthorized Server",
       "Stats WS: Unknown server ghost (hostname not in database)"},
      {"127.0.0.13",
       {"X-Tavrinx-Hostname: agent-empty", "X-Tavrinx-Stats-Token: "},
       401,
       "Unauthorized Server",
       "Stats WS: Invalid or missing stats token for server agent-empty from 127.0.0.13"},
      {"127.0.0.14",
       {"X-Tavrinx-Hostname: agent-a", std::string("X-Tavrinx-Stats-Token: ") + base::ToUpper(kToken)},
       401,
       "Unauthorized Server",
       "Stats WS: Invalid or missing stats token for server agent-a from 127.0.0.14"},
      {"127.0.0.15",
       {"X-Tavrinx-Hostname: agent-a", std::string("X-Tavrinx-Stats-Token: ") + kToken + "0"},
       401,
       "Unauthorized Server",
       "Stats WS: Invalid or missing stats token for server agent-a from 127.0.0.15"},
      // The right node and token, but not a WebSocket handshake.
      {"127.0.0.17",
       {"X-Tavrinx-Hostname: agent-a", std::string("X-Tavrinx-Stats-Token: ") + kToken},
       400,
       nullptr,
       "Stats WS: Upgrade failed for agent-a: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Each case uses its own source address, so its count from the admission table starts at zero.
    auto r = Curl(c.source, c.headers);
    EXPECT_EQ(r.status, c.status);
    // The upgrade-failure case gives no expected body, so no body is checked for it.
    if (c.body) {
      EXPECT_EQ(base::Trim(r.body), c.body);
    }
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
  }
}

// Every 401 here was admitted and recorded, so the 11th attempt from the same address hits the
// limit.
TEST_F(StatsWebSocketTest, TheEleventhAttemptInAMinuteIsRefused) {
  for (int i = 0; i < 10; i++) EXPECT_EQ(Curl("127.0.0.21", {"X-Tavrinx-Hostname: ghost"}).status, 401) << i;
  auto r = Curl("127.0.0.21", {"X-Tavrinx-Hostname: ghost"});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(base::Trim(r.body), "Rate limit exceeded");
  EXPECT_TRUE(Logged("Stats WS: Rate limit exceeded for IP 127.0.0.21 (hostname ghost)"));
  EXPECT_EQ(Curl("127.0.0.22", {"X-Tavrinx-Hostname: ghost"}).status, 401);  // others are not held up
}

TEST(StatsWSAllow, TenAdmissionsPerSixtySeconds) {
  // The addresses in this test are not used by the socket tests, and the times are built from t0.
  auto t0 = std::chrono::steady_clock::now() + 1h;
  const std::string addr = "192.0.2.50";
  for (int i = 0; i < 10; i++) EXPECT_TRUE(StatsWSAllowAt(addr, t0 + std::chrono::seconds(i))) << i;
  // Refused attempts are not recorded, so they do not push the window on.
  EXPECT_FALSE(StatsWSAllowAt(addr, t0 + 30s));
  // At t0+59 s the cutoff is t0-1 s, so all ten times are still inside the window.
  EXPECT_FALSE(StatsWSAllowAt(addr, t0 + 59s));
  // 60 s after the oldest, that one has left the window.
  EXPECT_TRUE(StatsWSAllowAt(addr, t0 + 60s));
  // The admission at t0+60 s brought the count back to ten (t0+1 s to t0+9 s, plus t0+60 s).
  EXPECT_FALSE(StatsWSAllowAt(addr, t0 + 60s));
  // Another address keeps its own deque and is not affected.
  EXPECT_TRUE(StatsWSAllowAt("192.0.2.51", t0 + 60s));
}

// The Python agent performs real handshakes from the chosen source. Its first output line reports
// the HTTP status and subprotocol it got.
TEST_F(StatsWebSocketTest, AgentsAreAdmittedOnBothLoopbacks) {
  struct Case {
    const char* name;
    bool v6;
    const char* source;
    const char* host;
    const char* origin;
    int status;
    const char* line = nullptr;
  } cases[] = {
      // From the panel's own host the host name is enough.
      {"v4 loopback by host name", false, "127.0.0.31", "agent-a", nullptr, 101},
      {"v6 by address column", true, "::1", "agent-six", nullptr, 101},
      // Elsewhere the address must be one of the node's.
      {"v6 address not the node's", true, "::1", "agent-a", nullptr, 401,
       "Stats WS: Unauthorized server agent-a from ::1"},
      {"browser origin", false, "127.0.0.32", "agent-a", "https://panel.test", 403,
       "Stats WS: Upgrade failed for agent-a: websocket: request origin not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = Agent(c.v6, c.source, c.host, kToken);
    // A browser-style Origin makes check_origin reject the upgrade even though the node and token
    // are right.
    if (c.origin) args["origin"] = c.origin;
    PyAgent a(args);
    auto v = a.Next();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("status").to_number<int>(), c.status);
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    // Only an admitted connection has a negotiated subprotocol to check.
    if (c.status == 101) {
      EXPECT_EQ(v.at("subprotocol"), "vm-stats");
    }
  }
}

TEST_F(StatsWebSocketTest, FramesReachTheStoreAndControlMessagesTheAgent) {
  // Two frames a minute apart, both already past.
  int64_t t = base::UnixNow() / 60 * 60 - 120;
  now_ = base::UnixNow();
  // The bandwidth slot belongs to the minute in which the panel took the frame. Summing every
  // minute from before until now allows for the clock rolling into a new minute while the test
  // waits.
  int64_t before = base::UnixNow() / 60 * 60;
  auto args = Agent(false, "127.0.0.41", "agent-a", kToken);
  boost::json::array frames;
  // The counters go from 1000 to 6001000 bytes, a difference of 6000000. CPU goes from 100 to 130.
  for (int i = 0; i < 2; i++)
    frames.push_back(boost::json::object{
        {"time", t + 60 * i},
        {"maps", {{"CPU", {{"web01", 100 + 30 * i}}}, {"BWrxB", {{"web01", 1000 + 6000000 * i}}}}}});
  args["frames"] = frames;
  args["controls"] = 2;
  args["hold"] = true;
  PyAgent a(args);
  ASSERT_EQ(a.Next().at("status").to_number<int>(), 101);
  // The first frame only sets the counters' base.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        std::lock_guard l(mu_);
        return std::count_if(events_.begin(), events_.end(),
                             [](auto& e) { return e.starts_with("vm_stats web01 "); }) == 2;
      },
      60s));
  // The amount of the minute the panel took the frame in, in KiB.
  uint64_t kib = 0;
  for (int64_t minute = before; minute <= base::UnixNow() / 60 * 60; minute += 60) {
    auto r = store_->OpenReader(stats::Scope::kVMs, "web01", stats::Metric::kBWRx, stats::Tier::kHot);
    ASSERT_TRUE(r);
    kib += stats::FileStore::ReadSlotForReader(&*r, format::PayloadWidth(stats::Metric::kBWRx), minute).first;
  }
  // Only the difference between the two counters is stored: 6000000 / 1024 truncates to 5859 KiB.
  EXPECT_EQ(kib, 6000000u / 1024);

  // The agent reports each control text as it received it, in the order it was sent.
  manager_->RequestFastPoll("web01", 5);
  EXPECT_EQ(a.Next().at("control"), R"({"type":"fast_poll","vm":"web01","interval":5})");
  manager_->StopFastPoll("web01");
  EXPECT_EQ(a.Next().at("control"), R"({"type":"stop_poll","vm":"web01","interval":0})");
  // Stopping the manager closes the session, and the agent then reports that the connection
  // closed.
  manager_->Stop();
  EXPECT_TRUE(a.Next().at("closed").is_number());
}

}  // namespace
}  // namespace handlers
