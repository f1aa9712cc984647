/*
 * Runs Install against a fixture database that holds two nodes, a running VM "web" on n1 owned by
 * "alice", and templates in several states. StoredQueue captures each submitted task, so a test
 * can read its script, vars and secrets without a node. Each test clears the tables first and
 * builds its own disks, so the cases of a loop can only affect one another through the rows they
 * reset by hand. The tests cover three things: the refusals that must leave the row untouched, the
 * disk script for each storage kind, and the choices stored in the VM row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "panel/services/tasks/descriptions.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

// Registered with gtest's global environment, so its SetUp runs before any test in this binary.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Reinstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n2"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"}, {"node", "n1"}, {"owner", "alice"}, {"status", "running"}}));
    // 21474836480 bytes is 20480 MB, twice the default test disk of 10240 MB, so this template
    // grows the disk.
    ASSERT_NO_FATAL_FAILURE(Template("debian-12", "n1", "complete", R"({"disk_size":21474836480})"));
    // A NULL settings column exercises the COALESCE to '{}' in Install.
    ASSERT_NO_FATAL_FAILURE(Template("plain", "n1", "complete", nullptr));
    ASSERT_NO_FATAL_FAILURE(Template("uefi-os", "n1", "complete", R"({"bios":"UEFI","driver_disk":"virtio"})"));
    // Stored in lowercase so the tests can show that it does not trigger the firmware reset.
    ASSERT_NO_FATAL_FAILURE(Template("lower-uefi", "n1", "complete", R"({"bios":"uefi"})"));
    // Invalid JSON that only fails at the parse step, after every other guard has passed.
    ASSERT_NO_FATAL_FAILURE(Template("broken", "n1", "complete", "{not json"));
    ASSERT_NO_FATAL_FAILURE(Template("queued", "n1", "queued", "{}"));
    ASSERT_NO_FATAL_FAILURE(Template("elsewhere", "n2", "complete", "{}"));
    // A status row with no templates row, which gives the invalid-template error.
    ASSERT_TRUE(db::Exec("INSERT INTO template_status (name, arch, node, status) VALUES ('ghost', 'amd64', 'n1', "
                         "'complete')"));
  }

  // Inserts both the template row and its status row, always with arch amd64.
  void Template(const std::string& name, const std::string& node, const std::string& status, db::Value settings) {
    ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES (?, 'amd64', ?)", name, settings));
    ASSERT_TRUE(db::Exec("INSERT INTO template_status (name, arch, node, status) VALUES (?, 'amd64', ?, ?)", name, node,
                         status));
  }

  // Defaults to a 10240 MB disk owned by "web".
  void Disk(const std::string& file, const std::string& dir, const std::string& type, int size = 10240) {
    AddRow("vm_disks", {{"owner", "web"}, {"file", file}, {"dir", dir}, {"disk_type", type}, {"size", size}});
  }

  // Captures every task submitted during a test; Last() is the most recent.
  StoredQueue queue_;
};

TEST_F(Reinstall, RefusesBeforeWritingAnything) {
  // Has letters, digits and "-", so it passes both password rules. "abcdefgh1" fails only because
  // it has no other character.
  const std::string good = "n3w-passw0rd";
  struct {
    const char* name;
    std::string tmpl, password;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"no template", "", good, nullptr, "template is required"},
      {"empty password", "debian-12", "", nullptr, "password must be at least 8 characters long"},
      {"no mark", "debian-12", "abcdefgh1", nullptr, "password must contain letters, numbers, and special characters"},
      {"queued template", "queued", good, nullptr, "template not available on this server"},
      {"template of another node", "elsewhere", good, nullptr, "template not available on this server"},
      {"status without template", "ghost", good, nullptr, "invalid template: ghost (amd64)"},
      {"queued task", "debian-12", good,
       [] { AddRow("tasks", {{"owner", "web"}, {"status", "Scheduled"}, {"nonblocking", 0}}); },
       "unable to schedule task, there is another task in queue"},
      {"migrating", "debian-12", good, [] { (void)db::Exec("UPDATE vm SET status = 'migrating'"); },
       "vm is being migrated and cannot be modified"},
      {"no system disk", "debian-12", good, [this] { Disk("web_disk2", "lvmthin:/dev/vg0/", "D"); },
       "no os disk found for this vm"},
      {"plain lvm", "debian-12", good, [this] { Disk("web_disk1", "lvm:/dev/vg0/", "OS"); },
       "reinstall only supported for lvmthin, flatfile, or qcow2 disks"},
      {"rbd", "debian-12", good, [this] { Disk("web_disk1", "rbd:pool", "OS"); },
       "reinstall only supported for lvmthin, flatfile, or qcow2 disks"},
      {"location without a path", "debian-12", good, [this] { Disk("web_disk1", "lvmthin", "OS"); },
       "invalid disk path configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets disks, tasks and status on every pass, so one case's setup cannot carry into the
    // next.
    ASSERT_TRUE(db::Exec("DELETE FROM vm_disks"));
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    ASSERT_TRUE(db::Exec("UPDATE vm SET status = 'running'"));
    if (c.setup) c.setup();
    auto vm = LoadVM("web");
    auto r = Install(&vm, c.tmpl, c.password, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // An empty template and reset_password show that nothing was written before the refusal.
    EXPECT_EQ(LoadVM("web").Template, "");
    EXPECT_EQ(LoadVM("web").ResetPassword, "");
  }
  EXPECT_TRUE(base::Is(Install(nullptr, "debian-12", good, false).error(), ErrVMNotFound));
  // No case in the loop, nor the null VM, submitted a task.
  EXPECT_TRUE(queue_.Requests().empty());

  ASSERT_TRUE(db::Exec("DELETE FROM vm_disks"));
  // An lvmthin OS disk lets the "broken" template pass every guard before settings parsing.
  Disk("web_disk1", "lvmthin:/dev/vg0/", "OS");
  auto vm = LoadVM("web");
  auto r = Install(&vm, "broken", good, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDatabase));
  EXPECT_TRUE(r.error().message().starts_with("database error: parse template settings: ")) << r.error().message();
}

TEST_F(Reinstall, ReplacesTheSystemDiskUnderItsOwnName) {
  // In the first case, disks web_disk1 and web_disk3 make the kept name web_disk4, and debian-12
  // grows the disk to 20480. In the second, "lvmthin:vg1" yields group vg1, and "plain" keeps
  // 10240. In the third, keep is false, so data_disk is empty and no rename or move appears. In
  // the fourth, "lower-uefi" leaves the firmware reset out.
  struct {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> disks;  // file, location, type
    std::string tmpl;
    bool keep;
    std::string data_disk;
    int64_t size;
    // These texts must appear in this order. "-name web" comes last, which shows the start command
    // follows the disk steps.
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
  } cases[] = {
      {"thin, kept, grown by the template",
       {{"web_disk1", "lvmthin:/dev/vg0/", "OS"}, {"web_disk3", "lvmthin:/dev/vg0/", "D"}},
       "debian-12",
       true,
       "web_disk4",
       20480,
       {"Powering off server", "'Renaming old OS disk to web_disk4'",
        "if lvs /dev/vg0/web_disk1 &>/dev/null; then lvrename /dev/vg0/web_disk1 /dev/vg0/web_disk4 || taskFail",
        "tpl_lv=$(lvs --noheadings -o lv_name vg0 2>/dev/null", "'Creating new OS disk from template'",
        "lvcreate -q -s -n web_disk1 /dev/vg0/$tpl_lv --thinpool vg0/thin_vg0 || taskFail",
        "lvchange -ay -K vg0/web_disk1;", "lvresize -q -L 20480M /dev/vg0/web_disk1 2>/dev/null || true;",
        "-name web"},
       {"Attempting graceful shutdown", "OVMF_VARS.fd"}},
      {"thin, only disk kept", {{"web_disk1", "lvmthin:vg1", "OS"}}, "plain", true, "web_disk2", 10240,
       {"lvrename /dev/vg1/web_disk1 /dev/vg1/web_disk2", "lvresize -q -L 10240M /dev/vg1/web_disk1"}, {}},
      {"image removed, firmware reset", {{"web_disk1", "qcow2:/data/", "OS"}}, "uefi-os", false, "", 10240,
       {"'Removing old OS disk'", "rm -f /data/web_disk1.qcow2;", "'Creating new OS disk from template'",
        "qemu-img convert -f raw -O qcow2 /dev/vg0/$tpl_lv /data/web_disk1.qcow2 || taskFail \"Failed to convert "
        "template to qcow2\";",
        "qemu-img resize /data/web_disk1.qcow2 10240M", "'Resetting UEFI boot variables'",
        "rm -f /home/web/OVMF_VARS.fd;", "-name web"},
       {"lvrename", "mv "}},
      {"flat file kept", {{"web_disk1", "flatfile:/srv/", "OS"}}, "lower-uefi", true, "web_disk2", 10240,
       {"if [ -f /srv/web_disk1.img ]; then mv /srv/web_disk1.img /srv/web_disk2.img || taskFail",
        "-O raw /dev/vg0/$tpl_lv /srv/web_disk1.img"},
       {"OVMF_VARS.fd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM vm_disks"));
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    for (const auto& [file, dir, type] : c.disks) Disk(file, dir, type);
    // Read before Install so the vars can be checked against the old disk's ID.
    auto os_id = db::Get<int64_t>("SELECT id FROM vm_disks WHERE disk_type = 'OS'");
    ASSERT_TRUE(os_id);
    auto vm = LoadVM("web");
    auto r = Install(&vm, c.tmpl, "n3w-passw0rd", c.keep);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DataDiskFile, c.data_disk);
    EXPECT_EQ(r->FinalDiskSizeMB, c.size);
    EXPECT_EQ(r->Task.Description, "Install " + c.tmpl);
    // The OS disk row must hold the final size: grown to 20480 in the first case and unchanged at
    // 10240 in the others.
    EXPECT_EQ(Cell("SELECT size FROM vm_disks WHERE disk_type = ?", "OS"), std::to_string(c.size));

    auto vars = tasks::InstallVars::Parse(queue_.Last().Vars);
    ASSERT_TRUE(vars);
    EXPECT_EQ(vars->DataDisk, c.data_disk);
    EXPECT_EQ(vars->DiskSize, c.size);
    EXPECT_EQ(vars->OldDiskID, *os_id);
    EXPECT_EQ(vars->Template, c.tmpl);
    EXPECT_EQ(vars->DiskDir, std::get<1>(c.disks[0]));

    const std::string& s = queue_.Last().Script;
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(s, c.in_order));
    for (const auto& text : c.absent) EXPECT_EQ(s.find(text), std::string::npos) << text;
    // Exactly one audit row names this task's ID and the action text.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = 'web' AND action = ? AND task_id = " +
                        std::to_string(r->Task.ID),
                    "Install template " + c.tmpl),
              1);
  }
}

TEST_F(Reinstall, StoresTheTemplatesChoicesInTheVMRow) {
  Disk("web_disk1", "lvmthin:/dev/vg0/", "OS");
  // Presets that Install must leave alone or overwrite. The password stays, kvm_enabled drops to 0
  // because neither name contains "windows", and the preset virtio disk driver turns into the scsi
  // default for "plain".
  ASSERT_TRUE(db::Exec("UPDATE vm SET password = 'kept-hash', kvm_enabled = 1, driver_disk = 'virtio'"));
  struct {
    const char* tmpl;
    const char* want;  // template bios driver_net driver_disk os_user kvm_enabled
  } cases[] = {
      {"plain", "plain Legacy virtio scsi root 0"},
      {"uefi-os", "uefi-os UEFI virtio virtio root 0"},
  };
  for (const auto& c : cases) {
    // Cleared between cases so the first install's task cannot block the second through
    // HasBlockingTask.
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    auto vm = LoadVM("web");
    ASSERT_TRUE(Install(&vm, c.tmpl, "n3w-passw0rd", false));
    EXPECT_EQ(Cell("SELECT template || ' ' || bios || ' ' || driver_net || ' ' || driver_disk || ' ' || os_user || ' ' "
                   "|| kvm_enabled FROM vm WHERE username = ?",
                   "web"),
              c.want);
    // The password column is untouched, because the new password goes only through reset_password.
    EXPECT_EQ(LoadVM("web").Password, "kept-hash");
    // The start script of the task took the new password and cleared it,
    // as a secret of the task, never a word of its stored script.
    EXPECT_EQ(LoadVM("web").ResetPassword, "");
    EXPECT_EQ(
        Cell("SELECT cmd FROM tasks WHERE description = ?", std::string("Install ") + c.tmpl).find("n3w-passw0rd"),
        std::string::npos);
    // The password reaches the task as the ROOT_PASSWORD secret.
    auto secrets = queue_.Last().Secrets;
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), tasks::TaskSecret{"ROOT_PASSWORD", "n3w-passw0rd"}),
              secrets.end());
  }
}

}  // namespace
}  // namespace vmops
