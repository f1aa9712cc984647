/*
 * Tests the throttle in layers. A case table drives EvaluateThrottle. The counters are read from a
 * fixture store. Apply commands go to a FakeNode that answers with whatever word the command
 * echoes last. One whole job runs against inserted database rows. The real commands run against an
 * htb class inside a test node reached over an SSH pool.
 */
#include "panel/services/stats/throttle.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/node/ssh/accept_all_test.h"
#include "panel/services/node_command.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/services/stats/store_fixture_test.h"
#include "pkg/base/log.h"
#include "tests/harness/test_node.h"

namespace stats {
namespace {

using ::testing::HasSubstr;

// The install environment is registered globally, so the vm, nodes and plans tables exist before
// any test uses db::Exec.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

constexpr int64_t kMonth = 1701388800;               // 2023-12-01 00:00 UTC
constexpr uint64_t kOneMbit = 37500;                 // KiB in 300 s at 1.024 Mbps
// Days 0 to 8 of the month are complete and day 9 is today.
constexpr int64_t kNow = kMonth + 86400 * 9 + 3600;  // 2023-12-10 01:00

// Nodes that answer with the word the command echoes last, as nodes where
// tc did its part.
struct FakeNode : services::testing::FakeNodes {
  FakeNode() {
    Respond("", [](const Call& c) -> base::Result<sshpool::SSHResponse> {
      // The answer is the text after the last "echo ": applied or restored, exactly the word Said
      // needs. This stands for a node where tc succeeded.
      return Answer(0, c.command.substr(c.command.rfind("echo ") + 5));
    });
  }
};

// Only vm, node, display and speed are set; the rest keep their defaults.
ThrottleDecision Decision(const std::string& node, int64_t vnc, int64_t speed) {
  ThrottleDecision d;
  d.vm = "web01";
  d.node = node;
  d.vnc_display = vnc;
  d.speed = speed;
  return d;
}

// ASSERT in a void helper returns only from here, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test.
void ResetTables() {
  for (const char* t : {"DELETE FROM vm", "DELETE FROM nodes", "DELETE FROM plans"}) ASSERT_TRUE(db::Exec(t));
}

// The limits are 100 Mbit/s and 1000 bytes and the port is "250", so every under-budget case with
// a target goes back to 250.
ThrottleCheck Check(std::optional<int64_t> vm, std::optional<int64_t> node, std::optional<int64_t> plan) {
  ThrottleCheck c;
  c.username = "web01";
  c.node = "n1";
  c.vnc_display = 7;
  c.plan_throttle_enabled = true;
  c.vm_throttle_speed = vm;
  c.node_throttle_speed = node;
  c.plan_throttle_speed = plan;
  c.plan_limit_mbps = 100;
  c.plan_limit_bytes = 1000;
  c.plan_port_speed = "250";
  c.plan_bandwidth = "1000GB";
  return c;
}

TEST(EvaluateThrottle, Table) {
  struct Case {
    const char* name;
    ThrottleCheck check;
    double p95;
    uint64_t bytes;
    const char* reason;
    int64_t speed;
  };
  auto port = [](ThrottleCheck c, const char* speed) {
    c.plan_port_speed = speed;
    return c;
  };
  auto no_limits = [](ThrottleCheck c) {
    c.plan_limit_mbps.reset();
    c.plan_limit_bytes.reset();
    return c;
  };
  // Examples: the VM's 0 beats the node's 30, so there is no target and speed is 0. A P95 of 100.0
  // is not above 100, so the VM is under budget at 250. 1001 bytes exceed 1000, so it is throttled
  // at the plan's 50. The port cases show "unlimited" and "" as 0, "100MB" as 100 and "1KB" as 1.
  Case cases[] = {
      {"the VM's own 0 is no target", Check(0, 30, 50), 500, 5000, kReasonNoTarget, 0},
      {"nothing set", Check({}, {}, {}), 500, 5000, kReasonNoTarget, 0},
      {"a negative plan speed", Check({}, {}, -5), 500, 5000, kReasonNoTarget, -5},
      {"the VM's speed first", Check(10, 30, 50), 100.01, 0, kReasonOverP95, 10},
      {"then the node's", Check({}, 30, 50), 100.01, 0, kReasonOverP95, 30},
      {"then the plan's", Check({}, {}, 50), 100.01, 0, kReasonOverP95, 50},
      {"exactly at the P95 limit", Check({}, {}, 50), 100.0, 0, kReasonUnderBudget, 250},
      {"one byte over", Check({}, {}, 50), 0, 1001, kReasonOverBytes, 50},
      {"exactly the byte limit", Check({}, {}, 50), 0, 1000, kReasonUnderBudget, 250},
      {"both over", Check({}, {}, 50), 200, 2000, kReasonOverBoth, 50},
      {"no limits at all", no_limits(Check({}, {}, 50)), 1e9, UINT64_MAX, kReasonUnderBudget, 250},
      {"an unlimited port has no cap", port(Check({}, {}, 50), "unlimited"), 0, 0, kReasonUnderBudget, 0},
      {"an empty port speed has no cap", port(Check({}, {}, 50), ""), 0, 0, kReasonUnderBudget, 0},
      {"a size text counts megabytes", port(Check({}, {}, 50), "100MB"), 0, 0, kReasonUnderBudget, 100},
      {"a tiny port speed is still 1 Mbit/s", port(Check({}, {}, 50), "1KB"), 0, 0, kReasonUnderBudget, 1},
  };
  for (const auto& c : cases) {
    ThrottleDecision d = EvaluateThrottle(c.check, c.p95, c.bytes);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.speed, c.speed) << c.name;
    // throttled must hold exactly when the reason is one of the three over reasons.
    EXPECT_EQ(d.throttled, d.reason != std::string(kReasonUnderBudget) && d.reason != std::string(kReasonNoTarget))
        << c.name;
    EXPECT_EQ(d.vm, "web01");
    EXPECT_EQ(d.vnc_display, 7);
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_TRUE(d.plan_throttle_enabled);
  }
}

class ThrottleStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    now_ = kNow;
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  }
};

// The day 3 slot gives 1536000000 bytes. Today's slot at day 9 and the slot from before the month
// are both left out. The expected P95 lies 95% of the way from the rx bucket's 1.024 to the tx
// bucket's 2.048 Mbit/s; the 90 Mbit/s bucket from before the month is excluded.
TEST_F(ThrottleStoreTest, CountersTakeCompletedDaysAndThisMonthsBuckets) {
  // The only completed day with traffic, and today's, which does not count.
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, kMonth + 86400 * 3,
                                            1000000, 500000));
  ASSERT_TRUE(
      store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, kMonth + 86400 * 9, 7, 7));
  // Last month's last day shares no slot with this month's.
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, kMonth - 86400, 9, 9));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kCold, kMonth + 300, kOneMbit));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kCold, kMonth + 600, 2 * kOneMbit));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kCold, kMonth - 300, 90 * kOneMbit));

  auto c = LoadThrottleCounters(store_.get(), "web01", kMonth, kNow);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->bytes, 1536000000u);
  EXPECT_NEAR(c->p95, 0.05 * 1.024 + 0.95 * 2.048, 1e-9);

  // The first second of a month has nothing yet.
  c = LoadThrottleCounters(store_.get(), "web01", kMonth, kMonth);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, 0u);
  EXPECT_EQ(c->p95, 0);

  auto none = LoadThrottleCounters(nullptr, "web01", kMonth, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "throttle counters: no global store");
}

TEST(ApplyThrottleDecision, EachDecisionMapsToItsCommand) {
  ASSERT_NO_FATAL_FAILURE(ResetTables());
  // In SQL, 'br0 x''y' is br0 x'y, and ShellQuote turns it into the 'br0 x'\''y' case below. n1's
  // empty interface becomes eth0.
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, interface_public) VALUES ('n1', ''), ('n2', 'br0 x''y')"));
  struct Case {
    const char* node;
    int64_t speed;
    std::string command;
  } cases[] = {
      {"n1", 100,
       "tc class change dev 'eth0' parent 1: classid 1:7 htb rate 100mbit burst 125kb cburst 125kb && echo applied"},
      {"n1", 3, "tc class change dev 'eth0' parent 1: classid 1:7 htb rate 3mbit burst 3kb cburst 3kb && echo applied"},
      {"n2", 100,
       "tc class change dev 'br0 x'\\''y' parent 1: classid 1:7 htb rate 100mbit burst 125kb cburst 125kb && echo "
       "applied"},
      {"n1", 0,
       "tc class del dev 'eth0' parent 1: classid 1:7 2>/dev/null; tc filter del dev 'eth0' protocol ip parent 1: "
       "prio 1 handle 7 fw 2>/dev/null; tc class show dev 'eth0' classid 1:7 2>&1 | grep . || echo restored"},
  };
  for (const auto& c : cases) {
    FakeNode node;
    // The answer puts a warning before "applied" to show that Said matches a whole line anywhere
    // in the output. A new FakeNode per case keeps Calls at one.
    node.On("", 0, c.speed > 0 ? "Warning: quantum is big\napplied" : "restored");
    ThrottleDecision d = Decision(c.node, 7, c.speed);
    auto st = ApplyThrottleDecision(d);
    EXPECT_TRUE(st) << c.command << ": " << st.error().message();
    auto calls = node.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].node, c.node);
    EXPECT_EQ(calls[0].command, c.command);
  }
}

TEST(ApplyThrottleDecision, RefusalsAndFailuresOfTheNode) {
  ASSERT_NO_FATAL_FAILURE(ResetTables());
  // n1 gets a NULL interface, which TextOf turns into "" and the lookup into eth0. ran records
  // whether a command reached the node: checks and failed lookups stop before it.
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname) VALUES ('n1')"));
  struct Case {
    const char* name;
    ThrottleDecision d;
    std::string answer, broken;  // the node's words, or why it could not be asked
    std::string error;
    bool ran;
  } cases[] = {
      {"no display", Decision("n1", 0, 5), "applied", "", "throttle apply: missing target (vm=web01 vnc=0 node=\"n1\")",
       false},
      {"no node", Decision("", 3, 5), "applied", "", "throttle apply: missing target (vm=web01 vnc=3 node=\"\")",
       false},
      {"negative speed", Decision("n1", 3, -1), "applied", "", "throttle apply: negative speed for vm=web01: -1",
       false},
      {"unknown node", Decision("gone", 3, 5), "applied", "", "throttle apply: lookup iface for gone: no node gone",
       false},
      {"unreachable", Decision("n1", 3, 5), "", "connection refused", "SSH error for n1: connection refused", true},
      {"tc refused the change", Decision("n1", 3, 5), "RTNETLINK answers: No such file or directory", "",
       "throttle apply: vm=web01 node=n1: tc did not change the class: RTNETLINK answers: No such file or directory",
       true},
      {"the class is still there", Decision("n1", 3, 0), "Cannot find device \"eth0\"", "",
       "throttle apply: vm=web01 node=n1: tc did not remove the class: Cannot find device \"eth0\"", true},
  };
  for (const auto& c : cases) {
    FakeNode node;
    if (c.broken.empty())
      node.On("", 0, c.answer);
    else
      node.Broken("", c.broken);
    auto st = ApplyThrottleDecision(c.d);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(!node.Calls().empty(), c.ran) << c.name;
  }
}

class ThrottleJobTest : public ThrottleStoreTest {
 protected:
  void SetUp() override {
    ThrottleStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(ResetTables());
    // RunThrottleJob gets its store from GetStore, so the fixture's store is installed here and
    // cleared in TearDown before the base class tears down.
    SetGlobalStore(store_);
  }
  void TearDown() override {
    SetGlobalStore(nullptr);
    ThrottleStoreTest::TearDown();
  }
};

TEST_F(ThrottleJobTest, OneRunThrottlesRestoresAndSkips) {
  ASSERT_TRUE(db::Exec(
      "INSERT INTO plans (name, bandwidth, bw_throttle_enabled, bw_throttle_speed_mbps, bw_limit_mbps, bw_limit_bytes) "
      "VALUES ('capped', '1000GB', 1, 20, 100, 1536000000), ('free', '', 0, 20, 1, 1)"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (hostname, interface_public, bw_throttle_speed_mbps) VALUES ('n1', 'pub0', "
               "NULL), ('n2', '', 5)"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm (username, node, plan, vnc_display, plan_port_speed, bw_throttle_speed_mbps) VALUES "
               "('over', 'n1', 'capped', 7, '250', NULL), ('under', 'n2', 'capped', 8, 'unlimited', NULL), "
               "('own0', 'n1', 'capped', 9, '250', 0), ('nodisplay', 'n1', 'capped', 0, '250', NULL), "
               "('notthrottled', 'n1', 'free', 10, '250', NULL), ('orphan', 'gone', 'capped', 11, '250', NULL)"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "over"));
  // over: 1000000 + 500001 KiB is 1536001024 bytes, above the 1536000000 limit, at the plan's 20
  // on pub0. under: n2's 5 is the target, but the VM is under budget with an unlimited port, so
  // speed 0 removes the class on eth0. own0 is skipped. nodisplay is restored but fails the apply.
  // The free plan and the orphan's missing node keep those two VMs out of the fetch.
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "over", Metric::kBWDay, Tier::kCold, kMonth, 1000000, 500001));

  FakeNode node;
  base::CaptureLog(true);
  // The fixed clock makes day 0, kMonth, a completed day. VMs with no store files still load
  // counters, since only nodisplay adds an error.
  auto res = RunThrottleJob({.clock = [] { return kNow; }});
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->throttled, 1);
  EXPECT_EQ(res->restored, 2);  // under, and nodisplay, which no node command can reach
  EXPECT_EQ(res->checked, 3);
  EXPECT_EQ(res->skipped, 1);
  EXPECT_EQ(res->errors, 1);

  // Only two commands reach a node, and the order they arrive in is not checked.
  EXPECT_THAT(node.Commands(),
              ::testing::UnorderedElementsAre(
                  "tc class change dev 'pub0' parent 1: classid 1:7 htb rate 20mbit burst 25kb cburst 25kb && "
                  "echo applied",
                  HasSubstr("tc class del dev 'eth0' parent 1: classid 1:8 ")));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    // The job's prefix comes before ApplyThrottleDecision's own message.
    return l.find(
               "throttle apply vm=nodisplay node=n1: throttle apply: missing target (vm=nodisplay vnc=0 "
               "node=\"n1\")") != std::string::npos;
  }));
}

TEST_F(ThrottleJobTest, AFailedFetchFailsTheJob) {
  // With plans renamed, the join query fails. The table is renamed back before any assertion, so a
  // failure cannot leave it missing for later tests.
  ASSERT_TRUE(db::Exec("ALTER TABLE plans RENAME TO plans_away"));
  FakeNode node;
  auto res = RunThrottleJob({.clock = [] { return kNow; }});
  ASSERT_TRUE(db::Exec("ALTER TABLE plans_away RENAME TO plans"));
  ASSERT_FALSE(res);
  // Both wraps show: RunThrottleJob's "throttle fetch", then the fetch's "throttle checks".
  EXPECT_THAT(res.error().message(), HasSubstr("throttle fetch: throttle checks: "));
  EXPECT_TRUE(node.Calls().empty());
}

// The commands against a real htb class in a fake node's own network.
TEST(ApplyThrottleDecision, ChangesAndRemovesARealClass) {
  ASSERT_NO_FATAL_FAILURE(ResetTables());
  harness::TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  // A veth pair gives pub0 a device; an htb root 1: with class 1:7 at 100mbit stands for what a
  // VM's start script makes.
  auto setup = node.Shell(
      "ip link add pub0 type veth peer name pub1 && ip link set pub0 up && "
      "tc qdisc add dev pub0 root handle 1: htb default 1 && "
      "tc class add dev pub0 parent 1: classid 1:7 htb rate 100mbit burst 10m cburst 10m && echo ready");
  ASSERT_TRUE(setup);
  ASSERT_THAT(*setup, HasSubstr("ready"));
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, interface_public) VALUES ('n1', 'pub0'), ('n2', 'nope')"));

  sshpool::testing::AcceptAll keys;
  sshpool::Options o;
  o.ssh_info = [&](const std::string&) -> base::Result<sshpool::SSHInfo> {
    return sshpool::SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), node.PrivateKeyPEM()};
  };
  o.read_key = [](const std::string& s) { return s; };
  o.host_keys = &keys;
  o.start_polls = 1200;  // a loaded machine may take a while to connect
  // Node commands go over SSH to the test node for as long as the ScopedNodeShell below is in
  // scope, accepting any host key.
  sshpool::Pool pool(o);
  services::PoolShell shell(pool);
  services::ScopedNodeShell use(shell);
  auto classes = [&] { return node.Shell("tc class show dev pub0").value_or("?"); };

  ThrottleDecision d = Decision("n1", 7, 20);
  auto st = ApplyThrottleDecision(d);
  ASSERT_TRUE(st) << st.error().message();
  // Speed 20 gives a 25kb burst, and tc shows the ceil set to 20Mbit as well.
  EXPECT_THAT(classes(), HasSubstr("class htb 1:7 root prio 0 rate 20Mbit ceil 20Mbit burst 25Kb cburst 25Kb"));

  // A class the VM's start never made is not there to change.
  d.vnc_display = 9;
  // No class 1:9 exists, so tc fails, the && skips the echo, and Said finds no "applied".
  st = ApplyThrottleDecision(d);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("tc did not change the class"));

  d.node = "n2";
  d.vnc_display = 7;
  d.speed = 0;
  // n2's interface nope does not exist, so the listing prints tc's error, grep passes it on, and
  // restored is never echoed.
  st = ApplyThrottleDecision(d);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("tc did not remove the class: Cannot find device \"nope\""));

  d.node = "n1";
  st = ApplyThrottleDecision(d);
  ASSERT_TRUE(st) << st.error().message();
  // The class is gone, so its listing comes back empty and echo restored runs.
  EXPECT_THAT(classes(), ::testing::Not(HasSubstr("1:7")));
  // Removing what is gone already is a restore too.
  EXPECT_TRUE(ApplyThrottleDecision(d));
}

}  // namespace
}  // namespace stats
