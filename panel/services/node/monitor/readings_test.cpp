// What the load and disk-allocation jobs make of the node's answers, with the
// node's files and tools answering as the test says.
#include <gtest/gtest.h>

#include <thread>

#include "panel/services/node/monitor/fleet_test.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/file.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Fleet;
using testing::Job;
using testing::Log;

// Polls done every 20 ms for up to 60 s: true as soon as it holds, false when time runs out, so a
// stalled job fails the expectation instead of hanging the test.
bool WaitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Readings, LoadUptimeAndDiskAllocation) {
  harness::TestNode node({.own_network = true});
  const std::string cat =
      "case \"$1\" in /proc/loadavg) echo '0.15 0.10 0.05 1/123 4567';; /proc/uptime) echo '735.47 388.90';; "
      "*) exec /bin/cat \"$@\";; esac\n";
  ASSERT_TRUE(node.AddStandIn("cat", cat));
  // File disks: one with a size, one whose stat fails.
  ASSERT_TRUE(node.AddStandIn("stat", "case \"$3\" in *f1.img) echo 3221225472;; *) exit 1;; esac\n"));
  ASSERT_TRUE(node.Start()) << node.LogText();
  ASSERT_TRUE(base::MakeDirs(node.StateDir() + "/answers"));
  // Canned lvs output of name, size and data percentage: vm2_disk has no percentage, thin_vg0 is a
  // pool, and the last line has a single field.
  ASSERT_TRUE(base::WriteFileAtomic(node.StateDir() + "/answers/lvs",
                                    "  vm1_disk 100.00m 37.50\n  vm2_disk 2048.00m \n  thin_vg0 500.00m 10.00\n"
                                    "  garbage\n",
                                    0644));
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", node, "installed = 100"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node) VALUES ('vm1', 'a'), ('vm9', 'a')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm_disks (owner, file, dir, lv_alloc) VALUES ('vm1', 'vm1_disk', 'lvmthin:vg0', 0), "
               "('vm1', 'vm2_disk', 'lvmthin:vg0', 0), ('vm1', 'thin_vg0', 'lvmthin:vg0', 0), "
               "('vm9', 'f1', 'flatfile:/var/lib/vms/', 0), ('vm9', 'f2', 'qcow2:/var/lib/vms/', 7)"));

  Server s("a");
  s.NodeType = "qemu";
  {
    Job load(s, "LoadAvg");
    Job alloc(s, "LvAllocStats");
    // Only the first three fields of "0.15 0.10 0.05 1/123 4567" are kept.
    EXPECT_TRUE(WaitUntil([&] { return fleet.Text("a", "loadavg") == "0.15 0.10 0.05"; }));
    auto lv = [](const char* file) {
      return db::Get<int64_t>("SELECT lv_alloc FROM vm_disks WHERE file = ?", file).value_or(-1);
    };
    // 3221225472 bytes / 1048576 = 3072 MiB. Waiting for this value means an allocation pass has
    // run, so the checks below see its results.
    EXPECT_TRUE(WaitUntil([&] { return lv("f1") == 3072; }));
    // 735.47 and 388.90 from /proc/uptime are stored cut to whole seconds.
    EXPECT_EQ(fleet.Column("a", "uptime"), 735);
    EXPECT_EQ(fleet.Column("a", "idletime"), 388);
    // vm1_disk's answer, 100.00m with 37.50, is stored as the whole number 37.
    EXPECT_EQ(lv("vm1_disk"), 37);
    EXPECT_EQ(lv("vm2_disk"), 2048) << "no data percentage: fully allocated";
    EXPECT_EQ(lv("thin_vg0"), 0) << "thin pools are left out";
    EXPECT_EQ(lv("f2"), 7) << "a failed stat writes nothing";
  }

  // A second Server for the same host but of container type, on which the allocation job must not
  // work.
  Log log;
  Server other("a");
  other.NodeType = "container";
  std::stop_source stop;
  // Runs on this thread and returns before any pass, because the node type is not qemu.
  other.RunJob("LvAllocStats", stop.get_token());  // ends at once
  EXPECT_EQ(log.Count("[a] LvAllocStats: not a qemu server, exiting"), 1u);
  // The job-end queue holds the job's name even though it did no work.
  EXPECT_EQ(other.GetShutdownNotify().TryReceive(), "LvAllocStats");
}

}  // namespace
}  // namespace servermon
