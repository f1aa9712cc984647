/*
 * Exercises DiskResize, DiskAdd, DiskDelete and DiskSetOS against the test panel database, which
 * SetUp empties and reseeds before every test. Each operation that queues work submits it through
 * StoredQueue, so a test reads the last stored script and checks that its commands appear in
 * order. Tests also count the audit rows the operation writes to logs_vmaction. Refusals are
 * checked by exact message and, for resize, by the queue staying empty. Disk rows keep their size
 * and stay present after queueing, because those changes wait for the task itself.
 */
#include <gtest/gtest.h>

#include <functional>

#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

// Registered at static initialisation so Env's set-up runs once before any test in this binary;
// the variable itself is never read.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Disks : public ::testing::Test {
 protected:
  // ClearTables runs first so no row from an earlier test leaks in; ASSERT_NO_FATAL_FAILURE ends
  // SetUp at the first helper that fails, and gtest then skips the test body.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    // The node offers three locations as type:directory entries; DiskAdd accepts a location only
    // when it is written exactly as one of these, trailing slash included.
    ASSERT_NO_FATAL_FAILURE(
        AddRow("nodes", {{"hostname", "n1"}, {"diskpaths", "lvmthin:/dev/vg0/,qcow2:/data/,lvm:/dev/vg2/"}}));
    // DiskSetOS requires the stopped status, and the quota of 30 caps resizes at 30 × 1024 = 30720
    // MB.
    ASSERT_NO_FATAL_FAILURE(AddRow(
        "vm", {{"username", "web"}, {"node", "n1"}, {"owner", "alice"}, {"status", "stopped"}, {"plan_disk_quota", "30"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "other"}, {"node", "n1"}, {"owner", "bob"}}));
    // Sizes are in MB, so 10240 is 10 GB; web holds disks 1 to 3, and the first is its OS disk.
    os_ = Disk("web_disk1", "lvmthin:/dev/vg0/", "OS", 10240);
    thin_ = Disk("web_disk2", "lvmthin:/dev/vg0/", "D", 10240);
    image_ = Disk("web_disk3", "qcow2:/data/", "D", 20480);
    // The VM other owns this disk, so each test uses it to check that web's operations refuse a
    // disk that is not web's.
    foreign_ = Disk("other_disk2", "lvmthin:/dev/vg0/", "D", 10240, "other");
  }

  // Inserts one vm_disks row and returns its id; a failed insert records a non-fatal failure and
  // returns 0, the same id the resize refusals treat as invalid.
  int64_t Disk(const std::string& file, const std::string& dir, const std::string& type, int size,
               const std::string& owner = "web") {
    auto id = db::Insert("vm_disks", {{"owner", owner}, {"file", file}, {"dir", dir}, {"disk_type", type}, {"size", size}});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  int64_t os_ = 0, thin_ = 0, image_ = 0, foreign_ = 0;
  // The queue is built anew with each test, so Requests and Last hold only what this test
  // submitted.
  StoredQueue queue_;
};

// Every refusal must happen before anything is queued, which the empty queue at the end confirms.
TEST_F(Disks, ResizeRefusals) {
  auto vm = LoadVM("web");
  // With the quota text 30GB the message reports 0 GB, so an unparsable quota counts as zero and
  // even the shrink to 2048 MB is refused.
  auto unparsable = vm;
  unparsable.PlanDiskQuota = "30GB";
  struct {
    const char* name;
    const models::VM* vm;
    int64_t id;
    // Requested size in MB: 1023 is one short of a GB, and 30721 is one over the 30720 MB quota.
    int64_t mb;
    std::string want;
  } cases[] = {
      {"no vm", nullptr, thin_, 2048, "vm not found"},
      {"no id", &vm, 0, 2048, "invalid disk id"},
      {"below a GB", &vm, thin_, 1023, "the minimum size of a disk is 1 GB"},
      {"over the quota", &vm, thin_, 30 * 1024 + 1, "the resize would exceed the virtual server's disk quota: 30 GB"},
      {"quota not a number", &unparsable, thin_, 2048,
       "the resize would exceed the virtual server's disk quota: 0 GB"},
      {"another VM's disk", &vm, foreign_, 2048, "disk not found"},
      {"same size", &vm, thin_, 10240, "new size is the same as current size"},
  };
  for (const auto& c : cases) {
    auto r = DiskResize(c.vm, c.id, c.mb);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(queue_.Requests().empty());
}

// The location's type picks the tool. lvmthin grows with lvextend and treats a 'matches existing
// size' reply as success, and it shrinks with a forced lvreduce. A qcow2 image shrinks with
// qemu-img on directory, file and .qcow2. The description joins directory and file with a slash,
// giving /data//web_disk3.
TEST_F(Disks, ResizeByLocation) {
  auto vm = LoadVM("web");
  struct {
    int64_t id;
    int64_t mb;
    std::string desc, audit, command;
  } cases[] = {
      {thin_, 30 * 1024, "Expand /dev/vg0/web_disk2 from 10240 MB to 30720 MB", "Disk Expand from 10240 MB to 30720 MB",
       "output=$(lvextend -q -L 30720M /dev/vg0/web_disk2 2>&1); rc=$?; echo \"$output\"; if [ $rc -ne 0 ]; then echo "
       "\"$output\" | grep -q 'matches existing size' || taskFail 'Failed to expand disk'; fi;\n"},
      {thin_, 2048, "Shrink /dev/vg0/web_disk2 from 10240 MB to 2048 MB", "Disk Shrink from 10240 MB to 2048 MB",
       "output=$(lvreduce -q -f -L 2048M /dev/vg0/web_disk2 2>&1);"},
      {image_, 4096, "Shrink /data//web_disk3 from 20480 MB to 4096 MB", "Disk Shrink from 20480 MB to 4096 MB",
       "qemu-img resize --shrink /data/web_disk3.qcow2 4096M || taskFail 'Failed to shrink disk';\n"},
  };
  for (const auto& c : cases) {
    auto t = DiskResize(&vm, c.id, c.mb);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Description, c.desc);
    // Only the command and the later 'Complete' step are checked, each found after the one before.
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(queue_.Last().Script, {c.command, "'Complete'"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", c.audit), 1);
    // Removes the queued task row so each case starts with no stored task.
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  }
  // The size changes only with the task's completion hook.
  EXPECT_EQ(Cell("SELECT size FROM vm_disks WHERE file = ?", "web_disk2"), "10240");
}

// Each added disk takes web's next disk number and stores its row at once, so the three adds give
// web_disk4, web_disk5 and web_disk6.
TEST_F(Disks, AddTakesTheNextNumberInAnOfferedLocation) {
  // Even with this extra row, the first add still takes web_disk4.
  Disk("web_disk3x", "qcow2:/data/", "D", 1024);
  // This VM's node has no row, which gives the server not found refusal.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "lost"}, {"node", "gone"}, {"owner", "alice"}}));
  auto vm = LoadVM("web");
  auto lost = LoadVM("lost");
  struct {
    const models::VM* vm;
    std::string location;
    int64_t gb;
    std::string want;
  } refused[] = {
      {nullptr, "lvmthin:/dev/vg0/", 5, "vm not found"},
      {&vm, "", 5, "volume group and size are required"},
      {&vm, "lvmthin:/dev/vg0/", 0, "size must be at least 1 gb"},
      {&lost, "lvmthin:/dev/vg0/", 5, "server not found"},
      {&vm, "lvmthin:/dev/vg0", 5, "invalid volume group for this server"},
      {&vm, "lvmthin:/dev/vg9/", 5, "invalid volume group for this server"},
  };
  for (const auto& c : refused) {
    auto r = DiskAdd(c.vm, c.location, c.gb);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The refusals stored no row: four is the three SetUp disks plus web_disk3x.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_disks WHERE owner = ?", "web"), 4);

  // Each type gets its own create command: a thin volume in pool thin_vg0 of vg0, a qcow2 image
  // file, and a plain volume in vg2. The 5 GB request is stored as 5 × 1024 = 5120 MB of type D.
  struct {
    std::string location, file, command;
  } cases[] = {
      {"lvmthin:/dev/vg0/", "web_disk4",
       "lvcreate -V 5G -n web_disk4 --thinpool vg0/thin_vg0 || taskFail 'Failed to create disk';\n"},
      {"qcow2:/data/", "web_disk5", "qemu-img create -f qcow2 /data/web_disk5.qcow2 5G || taskFail 'Failed to create disk';\n"},
      {"lvm:/dev/vg2/", "web_disk6", "lvcreate -L 5G -n web_disk6 vg2 || taskFail 'Failed to create disk';\n"},
  };
  for (const auto& c : cases) {
    auto r = DiskAdd(&vm, c.location, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Task.Description, "Create_Disk " + c.file + " (5 GB)");
    EXPECT_EQ(Cell("SELECT file || ' ' || dir || ' ' || size || ' ' || disk_type FROM vm_disks WHERE id = ?",
                   std::to_string(r->DiskID)),
              c.file + " " + c.location + " 5120 D");
    ASSERT_NO_FATAL_FAILURE(
        ExpectInOrder(queue_.Last().Script, {"'Creating disk " + c.file + " (5 GB)'", c.command, "'Complete'"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Added disk " + c.file + " (5 GB)"), 1);
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  }
}

// Deletion refuses the OS disk, another VM's disk and a negative id. Otherwise it queues a script
// that first ejects the disk from the VM, ignoring an eject failure through || true, and then
// removes the volume or image file.
TEST_F(Disks, DeleteEjectsThenRemovesAndLeavesTheRowToTheHook) {
  auto vm = LoadVM("web");
  EXPECT_EQ(DiskDelete(&vm, os_).error().message(), "cannot delete the os disk");
  EXPECT_EQ(DiskDelete(&vm, foreign_).error().message(), "disk not found");
  EXPECT_EQ(DiskDelete(&vm, -1).error().message(), "invalid disk id");
  struct {
    int64_t id;
    std::string file, remove;
  } cases[] = {
      {thin_, "web_disk2", "lvremove -f /dev/vg0/web_disk2 || taskFail 'Failed to delete disk';"},
      {image_, "web_disk3", "rm -f /data/web_disk3.qcow2 || taskFail 'Failed to delete disk';"},
  };
  for (const auto& c : cases) {
    auto t = DiskDelete(&vm, c.id);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Description, "Disk_Delete " + c.file + " [" + std::to_string(c.id) + "]");
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(queue_.Last().Script, {"'Ejecting disk " + c.file + " from VM'",
                                                                 "/usr/bin/vm disk-eject web ", " || true;",
                                                                 "'Deleting disk " + c.file + "'", c.remove,
                                                                 "'Complete'"}));
    // Queueing the deletion leaves the disk's row in place, as the count of 1 shows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_disks WHERE file = ?", c.file), 1);
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  }
}

// Moving the OS mark needs a stopped VM and one of its own disks. The move is written to the
// database at once with no task, so its audit row has a NULL task_id.
TEST_F(Disks, SetOSMovesTheMarkOnAStoppedVM) {
  auto running = LoadVM("web");
  running.Status = "running";
  EXPECT_EQ(DiskSetOS(&running, thin_).error().message(), "vm must be stopped to change os disk");
  auto vm = LoadVM("web");
  EXPECT_EQ(DiskSetOS(&vm, foreign_).error().message(), "disk not found");
  EXPECT_EQ(Cell("SELECT file FROM vm_disks WHERE disk_type = ?", "OS"), "web_disk1");
  ASSERT_TRUE(DiskSetOS(&vm, image_));
  // group_concat over every row returns only web_disk3, so the old OS disk lost the mark and no
  // second OS disk remains.
  EXPECT_EQ(Cell("SELECT group_concat(file) FROM vm_disks WHERE disk_type = ?", "OS"), "web_disk3");
  // The other VM's disk keeps its type.
  EXPECT_EQ(Cell("SELECT disk_type FROM vm_disks WHERE file = ?", "other_disk2"), "D");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE task_id IS NULL AND action = ?",
                  "Set disk " + std::to_string(image_) + " as OS disk"),
            1);
}

}  // namespace
}  // namespace vmops
