// The monitor manager against fake nodes: which nodes get monitors, the jobs
// they run until stopped, the host-key check, the daily restart, and a node
// whose key changed or that never answered.
#include "panel/services/node/manager/servermgr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "panel/db/db.h"
#include "panel/services/node/monitor/fleet_test.h"

namespace servermgr {
namespace {

using namespace std::chrono_literals;
using servermon::testing::Fleet;
using servermon::testing::Log;

Options Quick(Fleet& fleet) {
  Options o;
  o.pool = &fleet.Pool();
  o.ssh_wait_tries = 100;
  o.ssh_wait_step = 200ms;
  return o;
}

bool WaitMonitored(Manager& m, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto got = m.Monitored();
    std::sort(got.begin(), got.end());
    if (got == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Every periodic job that logs its end, as a running monitor's Stop shows.
const char* const kExitLines[] = {"NetTimeSync exiting", "LoadAvg exiting", "VMstatus exiting", "AutoBackups exiting",
                                  "RestartDaily exiting"};

TEST(Manager, MonitorsInstalledNodesAndRunsTheirJobsUntilStopped) {
  harness::TestNode a({.own_network = true}), b({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  ASSERT_TRUE(b.Start()) << b.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  // a: just registered, a VM node; b: disabled, and without VMs or S3, so
  // two of its jobs end at once and must not take the monitor with them.
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "installed = 1, enabled = 1, node_type = 'qemu', s3_configured = 1"));
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("b", b, "installed = 50, enabled = 0, node_type = 'container'"));
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("c", b, "installed = 0"));

  Log log;
  int64_t before = base::UnixNow();
  Manager m(Quick(fleet));
  ASSERT_TRUE(m.Start());
  EXPECT_GE(fleet.Column("a", "installed"), before) << "registered nodes start their life at the next start";
  EXPECT_TRUE(WaitMonitored(m, {"a", "b"}));

  for (auto [host, node] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    EXPECT_TRUE(log.WaitFor(fmt::format("Server Manager: First connection to {}, storing SSH host key", host)))
        << log.All();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         fleet.Text(host, "ssh_host_key").empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fleet.Text(host, "ssh_host_key"), node->HostKeyFingerprint());
  }
  // Give the jobs that end at once time to do so, then check nothing
  // stopped: a monitor that gave up would log it straight away.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(log.Count("exited unexpectedly"), 0u) << log.All();
  EXPECT_TRUE(WaitMonitored(m, {"a", "b"}));

  m.Stop();
  for (const char* host : {"a", "b"}) {
    EXPECT_TRUE(log.WaitFor(fmt::format("Server Manager: Server {} monitor stopped", host))) << log.All();
    for (const char* line : kExitLines) EXPECT_EQ(log.Count(fmt::format("[{}] {}", host, line)), 1u) << host << line;
  }
  EXPECT_EQ(log.Count("[a] LvAllocStats exiting"), 1u) << "a VM node keeps its volume job";
  EXPECT_EQ(log.Count("[b] LvAllocStats exiting"), 0u);
  EXPECT_EQ(log.Count("Server Manager: Stopped"), 1u);
  m.Stop();
  EXPECT_EQ(log.Count("Server Manager: Stopped"), 1u) << "a second Stop does nothing";
  EXPECT_TRUE(m.Monitored().empty());
}

TEST(Manager, RestartsEachMonitorDailyWithItsHostKeyKnown) {
  harness::TestNode a({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "installed = 100, enabled = 1"));

  Log log;
  Options o = Quick(fleet);
  o.timing.restart_daily = 3s;
  Manager m(o);
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(log.WaitFor("[a] Daily monitor restart initiated")) << log.All();
  // The restart waits for the node's first set-up, which runs to its end
  // and on a loaded machine outlasts the restart's 3 s by minutes.
  ASSERT_TRUE(log.WaitFor("Server Manager: Stopping server a", 240s)) << log.All();
  EXPECT_TRUE(log.WaitFor("Server Manager: SSH host key unchanged for a, skipping init")) << log.All();
  EXPECT_EQ(log.Count("Server Manager: First connection to a"), 1u);
  // The first monitor's jobs were cancelled by its own restart, not by an end.
  EXPECT_EQ(log.Count("exited unexpectedly"), 0u) << log.All();
  EXPECT_EQ(log.Count("[a] LoadAvg exiting"), 1u) << log.All();
  EXPECT_TRUE(WaitMonitored(m, {"a"}));
  m.Stop();
}

TEST(Manager, ANodeWithAnotherHostKeyWaitsUntilTheKeyIsAccepted) {
  harness::TestNode a({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "installed = 100, enabled = 1"));
  // The panel knows the node's first key.
  ASSERT_TRUE(fleet.Pool().Execute("a", "true"));
  std::string old_key = a.HostKeyFingerprint();
  ASSERT_TRUE(db::Exec("UPDATE nodes SET ssh_host_key = ? WHERE hostname = 'a'", old_key));
  fleet.Pool().StopConnection("a");
  ASSERT_TRUE(a.Reinstall());

  Log log;
  Options o = Quick(fleet);
  o.ssh_wait_tries = 5;
  o.ssh_retry = 500ms;
  Manager m(o);
  ASSERT_TRUE(m.Start());
  // No connection with the changed key: no jobs, tries again and again.
  EXPECT_TRUE(log.WaitForCount("Server Manager: SSH connection timeout for a", 2)) << log.All();
  EXPECT_EQ(log.Count("[a] LoadAvg exiting"), 0u);
  EXPECT_EQ(log.Count("Server Manager: Server a monitor stopped"), 0u) << "no jobs ran, none stopped";
  EXPECT_EQ(fleet.Text("a", "ssh_host_key"), old_key);

  // The operator accepts the node's new key.
  ASSERT_TRUE(db::Exec("DELETE FROM ssh_host_keys"));
  EXPECT_TRUE(log.WaitFor("Server Manager: SSH host key changed for a (server reinstalled)")) << log.All();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       fleet.Text("a", "ssh_host_key") == old_key && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fleet.Text("a", "ssh_host_key"), a.HostKeyFingerprint());
  m.Stop();
  EXPECT_TRUE(log.WaitFor("[a] LoadAvg exiting")) << "its jobs ran once the key was accepted\n" << log.All();
}

TEST(Manager, QueuedAddsAndRemovesAndNodesWithoutARow) {
  harness::TestNode a({.own_network = true});
  ASSERT_TRUE(a.Start()) << a.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", a, "installed = 100"));
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("half", a, "installed = 100"));

  Log log;
  Manager m(Quick(fleet));
  ASSERT_TRUE(db::Exec("UPDATE nodes SET installed = 0 WHERE hostname = 'half'"));
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(WaitMonitored(m, {"a"}));

  m.AddServer("nosuch");  // no row: never added
  m.DelServer("a");
  EXPECT_TRUE(WaitMonitored(m, {}));
  // A node whose row says it is not fully installed removes its own monitor.
  m.AddServer("half");
  EXPECT_TRUE(log.WaitFor("Server Manager: Server half is not fully installed")) << log.All();
  EXPECT_TRUE(log.WaitFor("Server Manager: Server half not found in database")) << log.All();
  EXPECT_TRUE(WaitMonitored(m, {}));
  m.AddServer("a");
  EXPECT_TRUE(WaitMonitored(m, {"a"}));
  m.Stop();
}

}  // namespace
}  // namespace servermgr
