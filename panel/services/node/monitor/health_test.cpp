// The fleet probes against fake nodes: reachability marks (with a node whose
// link is dropped and restored) and the Incus proxy marks through a stand-in
// checker.
#include "panel/services/node/monitor/health.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "panel/services/node/monitor/fleet_test.h"
#include "panel/services/node/monitor/server.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Fleet;
using testing::Log;

// Here passes are called directly with explicit timestamps, so each down_since value shows which
// pass wrote it.
TEST(HealthCheck, MarksABlackHoledNodeDownOncePerOutageAndUpAgain) {
  harness::TestNode a({.own_network = true}), b({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  ASSERT_TRUE(b.Start()) << b.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  // installed = 100 is nonzero, so the node is probed. ssh_status starts at 0, so the first pass
  // must raise it to 1.
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "enabled = 1, installed = 100, ssh_status = 0"));
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("b", b, "enabled = 1, installed = 100, ssh_status = 0"));
  // Neither of these may be probed: were they, their unreachable address
  // would mark them down.
  harness::TestNode never;  // never started: nothing answers on its port
  // One node is disabled and the other is uninstalled. Both start at ssh_status 7, so any write by
  // a probe would show in the checks at the end.
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("off", a, "enabled = 0, installed = 100, ssh_status = 7"));
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("new", a, "enabled = 1, installed = 0, ssh_status = 7"));
  // Both point at an address nothing answers on. A probe of either would fail and mark it down
  // instead of reaching node a.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET ip_address_public = '10.214.255.254' WHERE hostname IN ('off', 'new')"));

  // Log captures log lines so the test can count the down messages.
  Log log;
  ProbeOnce(1000);
  for (const char* host : {"a", "b"}) {
    EXPECT_EQ(fleet.Column(host, "ssh_status"), 1) << host;
    EXPECT_EQ(fleet.Column(host, "down_since"), 0) << host;
  }

  ASSERT_TRUE(a.DropLink());
  ASSERT_TRUE(b.DropLink());
  ProbeOnce(2000);
  // This second failed pass matches no row through the down_since = 0 condition. down_since keeps
  // 2000, and no second message is logged.
  ProbeOnce(2060);
  for (const char* host : {"a", "b"}) {
    EXPECT_EQ(fleet.Column(host, "ssh_status"), 0) << host;
    EXPECT_EQ(fleet.Column(host, "down_since"), 2000) << host << ": the first failed pass of the outage";
  }
  EXPECT_EQ(log.Count("[servermon] health-check: node a is down ("), 1u) << log.All();
  EXPECT_EQ(log.Count("[servermon] health-check: node b is down ("), 1u) << log.All();

  // Only a is restored, so b still has down_since 2000; the up update touches only the node that
  // answered.
  ASSERT_TRUE(a.RestoreLink());
  ProbeOnce(2120);
  EXPECT_EQ(fleet.Column("a", "ssh_status"), 1);
  EXPECT_EQ(fleet.Column("a", "down_since"), 0);
  EXPECT_EQ(fleet.Column("b", "down_since"), 2000);

  for (const char* host : {"off", "new"}) {
    EXPECT_EQ(fleet.Column(host, "ssh_status"), 7) << host;
    EXPECT_EQ(fleet.Column(host, "down_since"), 0) << host;
  }
}

// Drives the real thread with a 200 ms interval and a clock the test sets. Each wait polls the
// database for up to 60 s.
TEST(HealthCheck, ThreadProbesEveryIntervalUntilStopped) {
  harness::TestNode a({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "enabled = 1, installed = 100"));

  std::atomic<int64_t> now{5000};
  // The clock reads now, so down_since shows the value it held at the first failed pass: 5000
  // after the first drop, 7000 after the restart.
  HealthCheck check(HealthCheck::Probe::kSSH, {.interval = 200ms, .clock = [&] { return now.load(); }});
  check.Start();
  auto wait_for = [&](int64_t status, int64_t down) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (fleet.Column("a", "ssh_status") == status && fleet.Column("a", "down_since") == down) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for(1, 0));
  ASSERT_TRUE(a.DropLink());
  EXPECT_TRUE(wait_for(0, 5000));
  // The up update writes down_since = 0 whatever the clock reads, so this value never reaches the
  // row.
  now = 6000;
  ASSERT_TRUE(a.RestoreLink());
  EXPECT_TRUE(wait_for(1, 0));
  check.Stop();
  EXPECT_FALSE(check.Running());
  // The link is dropped while no thread runs. The row stays up until Start, whose immediate first
  // pass stamps 7000.
  ASSERT_TRUE(a.DropLink());
  now = 7000;
  check.Start();
  EXPECT_TRUE(wait_for(0, 7000)) << "a stopped probe starts again";
}

// A checker whose answers a test chooses per node.
class FakeChecker final : public IncusdHealthzer {
 public:
  // Each call returns the same fixed answers, so one checker gives one outcome per node.
  FakeChecker(base::Status health, std::optional<base::Result<int>> count) : health_(health), count_(count) {}
  base::Status Healthz() override { return health_; }
  std::optional<base::Result<int>> ListInstances() override { return count_; }

 private:
  base::Status health_;
  std::optional<base::Result<int>> count_;
};

TEST(IncusdHealthCheck, MarksOnlyNodesWhoseProxyAnswers) {
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  harness::TestNode unused;
  for (const char* host : {"ok", "counted", "sick", "nocerts", "off", "new"})
    ASSERT_NO_FATAL_FAILURE(fleet.AddNode(host, unused, "enabled = 1, installed = 100, incusd_last_seen = 11"));
  ASSERT_TRUE(db::Exec("UPDATE nodes SET enabled = 0 WHERE hostname = 'off'"));
  ASSERT_TRUE(db::Exec("UPDATE nodes SET installed = 0 WHERE hostname = 'new'"));

  std::vector<std::string> asked;
  auto saved = new_incusd_healthzer;
  // Swaps the factory for one pass; asked records the order in which hosts were probed. It is put
  // back right after the pass.
  new_incusd_healthzer = [&](const std::string& host) -> base::Result<std::shared_ptr<IncusdHealthzer>> {
    asked.push_back(host);
    if (host == "nocerts") return base::Fail("no incusd certs for nocerts; run incusauth.EnsureForNode first");
    if (host == "sick") return std::make_shared<FakeChecker>(base::Fail("healthz status 503"), std::nullopt);
    if (host == "counted") return std::make_shared<FakeChecker>(base::Ok(), base::Result<int>(4));
    // The fallback case, used by "ok": a healthy proxy whose instance listing fails.
    return std::make_shared<FakeChecker>(base::Ok(), base::Result<int>(base::Fail("list failed")));
  };
  Log log;
  ProbeIncusdOnce(900);
  new_incusd_healthzer = saved;

  // The disabled and uninstalled rows never reach the factory. The rest appear in the order they
  // were added.
  EXPECT_EQ(asked, (std::vector<std::string>{"ok", "counted", "sick", "nocerts"}));
  EXPECT_EQ(fleet.Column("ok", "incusd_last_seen"), 900) << "a failed count does not undo a healthy answer";
  EXPECT_EQ(fleet.Column("counted", "incusd_last_seen"), 900);
  for (const char* host : {"sick", "nocerts", "off", "new"}) EXPECT_EQ(fleet.Column(host, "incusd_last_seen"), 11);
  EXPECT_EQ(log.Count("[servermon] incus-probe counted: instances=4"), 1u) << log.All();
  // A failed count logs nothing, unlike the counted node's instances=4 line.
  EXPECT_EQ(log.Count("[servermon] incus-probe ok:"), 0u);
  EXPECT_EQ(log.Count("[servermon] incusd-health sick: healthz status 503"), 1u) << log.All();
  EXPECT_EQ(log.Count("[servermon] incusd-health nocerts: no incusd certs for nocerts"), 1u) << log.All();
}

// Two Starts in a row; the set of thread ids the factory sees shows how many probe threads ran.
TEST(IncusdHealthCheck, ASecondStartWhileOneRunsStartsNothing) {
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  harness::TestNode unused;
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("ok", unused, "enabled = 1, installed = 100"));
  std::mutex mu;
  std::set<std::thread::id> threads;
  int calls = 0;
  auto saved = new_incusd_healthzer;
  new_incusd_healthzer = [&](const std::string&) -> base::Result<std::shared_ptr<IncusdHealthzer>> {
    std::lock_guard l(mu);
    threads.insert(std::this_thread::get_id());
    ++calls;
    return std::make_shared<FakeChecker>(base::Ok(), std::nullopt);
  };
  HealthCheck check(HealthCheck::Probe::kIncusd, {.interval = 50ms});
  check.Start();
  check.Start();
  EXPECT_TRUE(check.Running());
  // Waits until at least five passes, 50 ms apart, have called the factory.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard l(mu);
      if (calls >= 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  check.Stop();
  ASSERT_FALSE(check.Running());
  int after_stop;
  {
    std::lock_guard l(mu);
    // The count is taken right after Stop returns. It is compared after the factory is restored to
    // show no pass ran once Stop had joined.
    after_stop = calls;
  }
  new_incusd_healthzer = saved;
  EXPECT_GE(calls, 5);
  EXPECT_EQ(calls, after_stop) << "the probe ran on after Stop returned";
  // A single id means the second Start launched no thread.
  EXPECT_EQ(threads.size(), 1u) << "two probe threads ran";
}

}  // namespace
}  // namespace servermon
