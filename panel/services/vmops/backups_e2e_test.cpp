// A VM's disk backed up to S3 and restored on a fake node (tests/harness)
// through the panel's task engine: the node agent is the real one, its S3
// is a real server with signature checks, and its thin volumes are files
// that hold data (testdata/datalvm.py) seen through a /dev of its own
// (testdata/agent.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "panel/db/db.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/vmops/backups.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/node_fixture_test.h"
#include "pkg/backup/testing.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace vmops {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Registers the shared test environment for this binary; gtest takes ownership of the Env and sets
// it up before any test runs.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Builds a 1 MiB image where byte i is seed + (i * 13) % 241, e.g. byte 1 of Disk('a') is 'a' +
// 13. Two different seeds differ at every offset, so restoring the wrong image shows up in a byte
// comparison.
std::string Disk(char seed) {
  std::string s(1 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(seed + (i * 13) % 241);
  return s;
}

class NodeBackups : public ::testing::Test {
 protected:
  // The order matters: the node must be up before its host address is known to the S3 server, and
  // the agent, config and volume files must be in place before the engine can run a task.
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    auto script = base::ReadFile(support::SourcePath("panel/services/vmops/testdata/datalvm.py"));
    ASSERT_TRUE(script);
    for (const char* tool :
         {"lvs", "lvcreate", "lvremove", "lvrename", "lvchange", "dmsetup", "blockdev", "thin_delta"})
      ASSERT_TRUE(node_.AddStandIn(tool, *script)) << tool;
    auto wrapper = base::ReadFile(support::SourcePath("panel/services/vmops/testdata/agent.sh"));
    ASSERT_TRUE(wrapper);
    ASSERT_TRUE(node_.AddStandIn("vm", *wrapper));

    // Listening on the test's end of the node's link, known once it started.
    s3_ = std::make_unique<backup::testing::S3Server>(node_.HostAddress());
    ASSERT_TRUE(s3_->Up());
    s3_->Bucket("vms");
    // Config writes a config file for bucket "vms" under scratch_; it is installed on the node as
    // /etc/tavrinx/s3.conf with mode 0600.
    const std::string conf = s3_->Config(scratch_, "vms");
    ASSERT_TRUE(std::filesystem::copy_file(support::BuildPath("agent/vm"), node_.Dir() + "/vm"));
    ASSERT_TRUE(std::filesystem::copy_file(conf, node_.Dir() + "/s3.conf"));
    auto prep = node_.Shell("set -e; install -m 0755 " + node_.Dir() + "/vm /usr/bin/vm; mkdir -p /etc/tavrinx " +
                            "/run/lock; install -m 0600 " + node_.Dir() + "/s3.conf /etc/tavrinx/s3.conf; echo ready");
    // With set -e, "ready" is printed only if every install and mkdir succeeded, so the whole
    // output must equal "ready\n".
    ASSERT_TRUE(prep && *prep == "ready\n") << (prep ? *prep : prep.error().message());

    // vols_ holds volume group vg0: web_os starts as original_, and .meta.json gives it id 1 and
    // no origin.
    vols_ = node_.StateDir() + "/vols/vg0";
    std::filesystem::create_directories(vols_);
    ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/web_os", original_, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/.meta.json", R"({"web_os":{"origin":"","id":1}})", 0644));

    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_TRUE(db::Exec("DELETE FROM backups"));
    // The diskpaths value matches the disk row's dir, placing web_os on thin LVM on this node.
    ASSERT_NO_FATAL_FAILURE(AddNodeRow(node_, {{"diskpaths", "lvmthin:/dev/vg0/"}}));
    // A created_at of 1000 is earlier than any backup made during the run, so alice's restores are
    // not refused as predating the VM.
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"},
                                          {"node", "node1"},
                                          {"owner", "alice"},
                                          {"status", "running"},
                                          {"plan_memory", "64"},
                                          {"plan_cpu_num", "1"},
                                          {"driver_disk", "virtio"},
                                          {"driver_net", "virtio"},
                                          {"vnc_display", 7},
                                          {"backup_retention", 3},
                                          {"created_at", 1000}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm_disks", {{"owner", "web"},
                                                {"file", "web_os"},
                                                {"dir", "lvmthin:/dev/vg0/"},
                                                {"disk_type", "os"},
                                                {"size", 1}}));

    // Hooks are registered before the engine starts, so the hooks that write the backups table are
    // in place for the first task.
    tasks::RegisterCompletionHooks();
    tasks::Options o;
    o.log_dir = logs_.File("tasks");
    o.idle_pass = 200ms;
    engine_ = std::make_unique<tasks::Manager>(o);
    ASSERT_TRUE(engine_->Start());
    // Tasks queued by BackupCreate and BackupRestore go to this engine; TearDown clears the
    // submitter before stopping it.
    services::SetTaskSubmitter(EngineSubmitter(*engine_, false));
    alice_.Username = "alice";
    alice_.Level = "user";
  }
  void TearDown() override {
    services::SetTaskSubmitter(nullptr);
    if (engine_) engine_->Stop();
  }

  // The task's final status once its hook has run; its output in output_.
  std::string Finish(const base::Result<models::Task>& t) {
    // A refusal comes back as "not queued: <reason>", so comparing it with "Complete" fails and
    // shows why.
    if (!t) return "not queued: " + t.error().message();
    return vmscript::testing::AwaitTask(*engine_, t->ID, logs_.File("tasks"), &output_);
  }
  std::string Volume(const std::string& name) { return base::ReadFile(vols_ + "/" + name).value_or("<none>"); }

  // The node gets a link of its own; HostAddress is the test's end of that link, where the S3
  // server listens.
  harness::TestNode node_{{.own_network = true}};
  std::unique_ptr<backup::testing::S3Server> s3_;
  support::TempDir scratch_, logs_;
  std::unique_ptr<tasks::Manager> engine_;
  std::string vols_, output_;
  const std::string original_ = Disk('a');
  models::User alice_;
};

TEST_F(NodeBackups, S3BackupsAreRecordedAndARestoreBringsTheDiskBack) {
  auto vm = LoadVM("web");
  // Queues an S3 backup of every disk, waits for it, then reads the row its hook stored with every
  // column filled. The kind argument picks the filename suffix; an empty result makes the caller's
  // ASSERT print output_.
  auto backup = [&](const std::string& kind) -> std::string {
    if (Finish(BackupCreate(&vm, &alice_, "s3", {})) != "Complete") return "";
    return db::Get<std::string>(
               "SELECT filename FROM backups WHERE owner = 'web' AND backup_type = 's3' AND node = 'node1' AND "
               "deletable = 1 AND compressed = 1 AND delete_after_time > 0 AND task_id > 0 AND size > 0 AND "
               "filename LIKE ?",
               "%" + kind + ".zst")
        .value_or("");
  };
  const std::string full = backup("_full");
  ASSERT_TRUE(full.starts_with("/web_os/")) << full << output_;

  // A second run sends only the chunk that changed; restoring it needs the
  // full one beneath it.
  std::string second = original_;
  // 3 * 65536 + 10 = 196618, so the 5000 'Z's cover bytes 196618..201617. All of them lie within
  // the 65536-byte span that starts at 196608.
  second.replace(3 * 65536 + 10, 5000, std::string(5000, 'Z'));
  ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/web_os", second, 0644));
  const std::string incremental = backup("_snap1");
  ASSERT_TRUE(incremental.starts_with("/web_os/")) << incremental << output_;

  struct Case {
    std::string key;
    const std::string& want;
  } cases[] = {{incremental, second}, {full, original_}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/web_os", Disk('q'), 0644));
    ASSERT_EQ(Finish(BackupRestore(&vm, &alice_, c.key)), "Complete") << output_;
    EXPECT_TRUE(Volume("web_os") == c.want) << c.key << ": the restored disk differs\n" << output_;
  }
  // S3 backups outlive their restores.
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM backups").value_or(-1), 2);
}

TEST_F(NodeBackups, SnapshotRestoreAndOneWhoseSnapshotIsGone) {
  auto vm = LoadVM("web");
  auto snapshot = [&]() -> std::string {
    if (Finish(BackupCreate(&vm, &alice_, "snapshot", {})) != "Complete") return "";
    // At most one snapshot row exists here at any time, because the restore below removes the
    // first one's row.
    return db::Get<std::string>("SELECT filename FROM backups WHERE backup_type = 'snapshot'").value_or("");
  };
  std::string snap = snapshot();
  ASSERT_TRUE(snap.starts_with("/dev/vg0/web_os_backup_")) << snap << output_;
  const std::string name = snap.substr(snap.rfind('/') + 1);
  EXPECT_TRUE(Volume(name) == original_);

  // The restore consumes the snapshot and its row.
  const std::string changed = Disk('q');
  ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/web_os", changed, 0644));
  ASSERT_EQ(Finish(BackupRestore(&vm, &alice_, snap)), "Complete") << output_;
  EXPECT_TRUE(Volume("web_os") == original_) << output_;
  EXPECT_EQ(Volume(name), "<none>");
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM backups").value_or(-1), 0);

  // A snapshot removed behind the panel's back fails the restore before
  // the disk goes.
  snap = snapshot();
  ASSERT_FALSE(snap.empty()) << output_;
  // Only the volume file is removed; the catalogue row stays, so the restore is still accepted and
  // queued.
  std::filesystem::remove(vols_ + "/" + snap.substr(snap.rfind('/') + 1));
  ASSERT_TRUE(base::WriteFileAtomic(vols_ + "/web_os", changed, 0644));
  EXPECT_EQ(Finish(BackupRestore(&vm, &alice_, snap)), "Failed") << output_;
  // The script's check fails before the lvremove, so web_os still holds the changed data.
  EXPECT_TRUE(Volume("web_os") == changed) << output_;
}

}  // namespace
}  // namespace vmops
