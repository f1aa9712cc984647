// One VM's life on a fake node through the panel's task engine: created
// from a template, stopped, started, reinstalled keeping its old disk, and
// deleted, with a data disk added, grown and removed on the way. The
// node's volume tools and QEMU are the harness's stand-ins; bash, iproute2,
// iptables, tc and the account tools are real.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <mutex>

#include "panel/db/db.h"
#include "panel/services/sealed.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/vmops/node_fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace vmops {
namespace {

using namespace std::chrono_literals;
using namespace testing;

auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_TRUE(node_.Start());
    // The template as the download left it, and one whose name only begins
    // the same.
    ASSERT_EQ(OnNode("mkdir -p \"$STANDIN_STATE/lvm/vg0\" && cd \"$STANDIN_STATE/lvm/vg0\" && "
                     "echo 2147483648 > tpl_debian-12_2026-01-01 && echo 4294967296 > tpl_debian-12b_2026-02-02 && "
                     "echo ok"),
              "ok\n");
    ASSERT_NO_FATAL_FAILURE(AddNodeRow(node_, {{"diskpaths", "lvmthin:/dev/vg0/"}}));
    ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('debian-12', 'amd64', ?)",
                         R"({"disk_size":2147483648})"));
    ASSERT_TRUE(db::Exec("INSERT INTO template_status (name, arch, node, status) VALUES ('debian-12', 'amd64', "
                         "'node1', 'complete')"));
    ASSERT_NO_FATAL_FAILURE(AddRow("ippools", {{"id", 1}, {"servers", "node1"}, {"netmask", "255.255.255.0"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("ip_addresses", {{"pool", 1}, {"ip", "192.0.2.10"}, {"route_status", "ok"}}));
    ASSERT_NO_FATAL_FAILURE(
        AddRow("ipv6_pools", {{"id", 1}, {"base", "2001:db8:7::"}, {"cidr", 48}, {"assignments", 64}, {"servers", "node1"}}));

    tasks::RegisterCompletionHooks();
    tasks::Options o;
    o.log_dir = logs_.File("tasks");
    o.idle_pass = 200ms;
    engine_ = std::make_unique<tasks::Manager>(o);
    engine_->SetBroadcast(
        [this](const std::string& event, const boost::json::value& data, const std::string&, const acl::EventSubject&) {
          if (event != "task_output" || !data.is_object()) return;
          std::lock_guard lock(mu_);
          lines_.push_back(std::string(data.at("line").as_string()));
        });
    ASSERT_TRUE(engine_->Start());
    services::SetTaskSubmitter(EngineSubmitter(*engine_, false));
  }

  void TearDown() override {
    services::SetTaskSubmitter(nullptr);
    if (engine_) engine_->Stop();
  }

  std::string OnNode(const std::string& cmd) {
    auto out = node_.Shell(cmd);
    return out ? *out : out.error().message();
  }

  bool Seen(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // The task's final status once the engine let go of it (its hook has
  // run); its output is kept for failure messages.
  std::string Finish(const base::Result<models::Task>& t) {
    if (!t) return "not queued: " + t.error().message();
    return vmscript::testing::AwaitTask(*engine_, t->ID, logs_.File("tasks"), &output_);
  }

  // A small VM of the administrator alice, custom-sized, on node1.
  static CreateParams Params(const std::string& name) {
    CreateParams p;
    p.User = models::User{};
    p.User->Username = "alice";
    p.User->Level = "admin";
    p.Username = name;
    p.Plan = "-custom-";
    p.Memory = 256;
    p.DiskQuota = 1;
    p.CPUNum = 1;
    p.Node = "node1";
    p.Password = "first-Passw0rd";
    return p;
  }

  std::string Running() { return OnNode("pgrep -f -- '[-]name e2e ' >/dev/null && echo yes || echo no"); }

  harness::TestNode node_{{.own_network = true}};
  support::TempDir logs_;
  std::unique_ptr<tasks::Manager> engine_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string output_;
};

TEST_F(Lifecycle, CreateStopStartReinstallDelete) {
  // The creation waits in its disk step until the test has seen its
  // output so far: lines reach the panel while the task still runs.
  ASSERT_TRUE(node_.AddStandIn("lvextend", "while [ ! -e \"$STANDIN_STATE/release\" ]; do sleep 0.1; done"));
  CreateParams p = Params("e2e");
  p.Template = "debian-12";
  auto created = Create(p);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->size(), 1u);
  auto task = (*created)[0].Task;
  EXPECT_TRUE(support::WaitUntil([&] { return Seen("Using template LV: tpl_debian-12_2026-01-01"); }, 240s));
  EXPECT_EQ(Cell("SELECT finished FROM tasks WHERE id = ?", std::to_string(task.ID)), "0");
  EXPECT_EQ(OnNode("touch \"$STANDIN_STATE/release\" && echo ok"), "ok\n");
  ASSERT_EQ(Finish(task), "Complete") << output_;
  EXPECT_EQ(Running(), "yes\n") << output_;
  EXPECT_EQ(OnNode("id -un e2e"), "e2e\n");
  EXPECT_EQ(OnNode("cat \"$STANDIN_STATE/lvm/vg0/e2e_disk1\""), "2147483648\n");
  auto snapshot = node_.Calls("lvcreate");
  ASSERT_FALSE(snapshot.empty());
  EXPECT_NE(base::Join(snapshot.back().args, " ").find("/dev/vg0/tpl_debian-12_2026-01-01 "), std::string::npos);
  auto vm = LoadVM("e2e");
  EXPECT_EQ(vm.IPAddresses, "192.0.2.10");
  EXPECT_EQ(OnNode("iptables -S e2e | head -1"), "-N e2e\n");

  ASSERT_EQ(Finish(Stop(&vm, false)), "Complete") << output_;
  EXPECT_EQ(LoadVM("e2e").Status, "stopped");
  EXPECT_EQ(Running(), "no\n");
  EXPECT_EQ(OnNode("iptables -S e2e >/dev/null 2>&1 || echo gone"), "gone\n");

  vm = LoadVM("e2e");
  ASSERT_EQ(Finish(Start(&vm)), "Complete") << output_;
  EXPECT_EQ(LoadVM("e2e").Status, "running");
  EXPECT_EQ(Running(), "yes\n");

  vm = LoadVM("e2e");
  auto installed = Install(&vm, "debian-12", "n3w-Passw0rd", true);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->DataDiskFile, "e2e_disk2");
  ASSERT_EQ(Finish(installed->Task), "Complete") << output_;
  EXPECT_EQ(Running(), "yes\n");
  EXPECT_EQ(OnNode("ls \"$STANDIN_STATE/lvm/vg0\""),
            "e2e_disk1\ne2e_disk2\ntpl_debian-12_2026-01-01\ntpl_debian-12b_2026-02-02\n");
  EXPECT_EQ(Cell("SELECT group_concat(file || ' ' || disk_type, ', ') FROM vm_disks WHERE owner = ? ORDER BY id", "e2e"),
            "e2e_disk1 OS, e2e_disk2 D");

  // A data disk in the node's thin pool: added, grown, removed.
  vm = LoadVM("e2e");
  auto added = DiskAdd(&vm, "lvmthin:/dev/vg0/", 2);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(Finish(added->Task), "Complete") << output_;
  EXPECT_EQ(OnNode("cat \"$STANDIN_STATE/lvm/vg0/e2e_disk3\""), "2147483648\n");
  auto thin = node_.Calls("lvcreate");
  ASSERT_FALSE(thin.empty());
  EXPECT_EQ(base::Join(thin.back().args, " "), "-V 2G -n e2e_disk3 --thinpool vg0/thin_vg0");
  ASSERT_TRUE(db::Exec("UPDATE vm SET plan_disk_quota = '10' WHERE username = 'e2e'"));
  vm = LoadVM("e2e");
  ASSERT_EQ(Finish(DiskResize(&vm, added->DiskID, 3072)), "Complete") << output_;
  EXPECT_EQ(Cell("SELECT size FROM vm_disks WHERE id = ?", std::to_string(added->DiskID)), "3072");
  ASSERT_EQ(Finish(DiskDelete(&vm, added->DiskID)), "Complete") << output_;
  EXPECT_EQ(OnNode("ls \"$STANDIN_STATE/lvm/vg0\" | grep -c e2e_disk3"), "0\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_disks WHERE file = ?", "e2e_disk3"), 0);

  // A forward of the VM stops with it.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET portfwd = 1"));
  vm = LoadVM("e2e");
  ASSERT_TRUE(PortAdd(&vm, "tcp", 2222, 22));
  EXPECT_EQ(OnNode("iptables -t nat -S portfwd"),
            "-N portfwd\n-A portfwd -p tcp -m tcp --dport 2222 -j DNAT --to-destination 192.0.2.10:22\n");

  ASSERT_EQ(Finish(Delete(&vm)), "Complete") << output_;
  EXPECT_EQ(OnNode("iptables -t nat -S portfwd"), "-N portfwd\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ports WHERE owner = ?", "e2e"), 0);
  EXPECT_EQ(Running(), "no\n");
  EXPECT_EQ(OnNode("id e2e >/dev/null 2>&1 || echo gone"), "gone\n");
  EXPECT_EQ(OnNode("ls \"$STANDIN_STATE/lvm/vg0\""), "tpl_debian-12_2026-01-01\ntpl_debian-12b_2026-02-02\n");
  EXPECT_EQ(OnNode("iptables -S e2e >/dev/null 2>&1 || echo gone"), "gone\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE username = ?", "e2e"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_disks WHERE owner = ?", "e2e"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", "e2e"), 0);
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "192.0.2.10"), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE owner = ?", "e2e"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE owner = ?", "sys"), 8);
}

// A VM's name never deletes, replaces or joins an account or group of the
// node that is not the VM's own: creation asks the node and refuses the
// name; an existing VM whose name meets a foreign account fails its start
// and its deletion leaves the account alone; an account made before the
// login shell moved stays the VM's.
TEST_F(Lifecycle, ANodeAccountIsTouchedOnlyWhileItIsTheVMs) {
  ASSERT_EQ(OnNode("groupadd -r hugetlbfs && groupadd staffers && echo ok"), "ok\n");
  const std::string gid = OnNode("getent group hugetlbfs | cut -d: -f3");
  CreateParams p = Params("");
  struct {
    const char* name;
    std::string want;
  } taken[] = {
      {"hugetlbfs", R"(an account or group named "hugetlbfs" already exists on this node)"},
      {"sudo", R"(an account or group named "sudo" already exists on this node)"},
      {"adm", R"(an account or group named "adm" already exists on this node)"},
      // One no list knows: the node is asked.
      {"staffers", "Username staffers is an account or group on the server"},
  };
  for (const auto& t : taken) {
    p.Username = t.name;
    auto r = Create(p);
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(r.error().message(), t.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE owner = ?", "alice"), 0);

  p.Username = "e2e";
  auto created = Create(p);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(Finish((*created)[0].Task), "Complete") << output_;
  auto vm = LoadVM("e2e");
  ASSERT_EQ(Finish(Stop(&vm, true)), "Complete") << output_;

  // The name now belongs to an account the VM did not make.
  ASSERT_EQ(OnNode("userdel -r e2e && useradd -M -s /bin/sh e2e && echo ok"), "ok\n");
  const std::string foreign = OnNode("getent passwd e2e");
  vm = LoadVM("e2e");
  EXPECT_EQ(Finish(Start(&vm)), "Failed") << output_;
  EXPECT_NE(output_.find("Account e2e on the node is not this VM's"), std::string::npos) << output_;
  EXPECT_EQ(OnNode("getent passwd e2e"), foreign);
  EXPECT_EQ(Running(), "no\n");

  // An account of an earlier installation, with the old login shell.
  ASSERT_EQ(OnNode("userdel e2e && useradd -m -d /home/e2e -s /usr/local/vm/bin/console_login e2e && echo ok"), "ok\n");
  vm = LoadVM("e2e");
  ASSERT_EQ(Finish(Start(&vm)), "Complete") << output_;
  EXPECT_EQ(Running(), "yes\n");
  EXPECT_EQ(OnNode("id -Gn e2e"), "e2e hugetlbfs\n");

  // Deleting the VM leaves a foreign account of its name where it is.
  vm = LoadVM("e2e");
  ASSERT_EQ(Finish(Stop(&vm, true)), "Complete") << output_;
  ASSERT_EQ(OnNode("userdel -r e2e && useradd -M -s /bin/sh e2e && echo ok"), "ok\n");
  const std::string kept = OnNode("getent passwd e2e");
  vm = LoadVM("e2e");
  ASSERT_EQ(Finish(Delete(&vm)), "Complete") << output_;
  EXPECT_EQ(OnNode("getent passwd e2e"), kept);
  EXPECT_EQ(OnNode("getent group hugetlbfs | cut -d: -f3"), gid);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE username = ?", "e2e"), 0);
}

// A home folder that stands on the node without an account (a container's,
// mounted into it, or one left behind) is never taken over by a new VM of
// its name: the creation ends before its account, disk or key is made.
TEST_F(Lifecycle, CreationNeverTakesOverAHomeThatStandsOnTheNode) {
  ASSERT_EQ(OnNode("mkdir /home/shop && echo secret > /home/shop/data && chown -R 10000:10000 /home/shop && echo ok"),
            "ok\n");
  auto created = Create(Params("shop"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Finish((*created)[0].Task), "Failed") << output_;
  EXPECT_NE(output_.find("/home/shop already exists on the node"), std::string::npos) << output_;
  EXPECT_EQ(OnNode("getent passwd shop || echo none"), "none\n");
  EXPECT_EQ(OnNode("stat -c %u:%g /home/shop /home/shop/data && ls -A /home/shop"), "10000:10000\n10000:10000\ndata\n");
  EXPECT_TRUE(node_.Calls("lvcreate").empty());
}

// The texts a password must never be found in once a task has run: every
// process's command line on the node while the script ran (with what its
// Base64 words decode to: the script travels so), the stored task rows and
// the task logs.
std::string VisibleTexts(const harness::TestNode& node, const std::string& logs) {
  std::string out = base::ReadFile(node.StateDir() + "/ps").value_or("");
  for (const auto& word : base::Split(base::ReplaceAll(out, "\n", " "), " "))
    if (word.size() >= 16)
      if (auto decoded = base::Base64Decode(word)) out += "\n" + *decoded;
  auto rows = db::Select<std::string>("SELECT COALESCE(cmd, '') || ' ' || COALESCE(vars, '') FROM tasks");
  if (rows) out += "\n" + base::Join(*rows, "\n");
  for (const auto& e : std::filesystem::directory_iterator(logs)) out += "\n" + base::ReadFile(e.path()).value_or("");
  return out;
}

TEST_F(Lifecycle, PasswordsReachTheGuestsConfigDiskAndNothingVisibleOrStored) {
  // This kernel mounts no FAT image: the configuration disk's folder takes
  // its files instead. Each such mount also notes every process's command
  // line while the start script runs; the agent notes what QMP is told.
  ASSERT_TRUE(node_.AddStandIn("mount",
                               "if [ \"${!#}\" != mnt ]; then exec /usr/bin/mount \"$@\"; fi\n"
                               "for p in /proc/[0-9]*; do tr '\\0' ' ' < \"$p/cmdline\"; echo; done "
                               ">> \"$STANDIN_STATE/ps\" 2>/dev/null; exit 0"));
  ASSERT_TRUE(node_.AddStandIn("umount", "if [ \"$1\" != mnt ]; then exec /usr/bin/umount \"$@\"; fi"));
  // It answers every QMP request as done, so a graceful stop ends the
  // stand-in QEMU at once.
  ASSERT_TRUE(
      node_.AddStandIn("vm",
                       "[ \"$1\" = qmp ] || exit 0\nin=$(cat); printf '%s\\n' \"$in\" >> \"$STANDIN_STATE/qmp\"\n"
                       "case $in in *system_powerdown*) pkill -f -- '[-]name e2e ' ;; esac\n"
                       "echo '{\"return\": {}}'"));
  CreateParams p = Params("e2e");
  p.Template = "debian-12";
  p.Password = "f1rst 'P@ss' \"$HOME\"";
  auto created = Create(p);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(Finish((*created)[0].Task), "Complete") << output_;

  struct Step {
    std::string what, password;
    std::function<base::Result<models::Task>(const models::VM&)> run;
  } steps[] = {
      {"creation", p.Password, nullptr},
      {"password reset", "s3cond-R3set!", [](const models::VM& vm) { return ResetPassword(&vm, "s3cond-R3set!"); }},
      {"reinstall", "th1rd-Inst@ll",
       [](const models::VM& vm) -> base::Result<models::Task> {
         auto r = Install(&vm, "debian-12", "th1rd-Inst@ll", false);
         if (!r) return base::Fail(r.error());
         return r->Task;
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.run) {
      ASSERT_EQ(OnNode("rm -f \"$STANDIN_STATE/ps\" \"$STANDIN_STATE/qmp\" && echo ok"), "ok\n");
      ASSERT_EQ(Finish(step.run(LoadVM("e2e"))), "Complete") << output_;
    }
    EXPECT_EQ(OnNode("cat /home/e2e/mnt/password.txt"), step.password + "\n");
    const std::string vnc = services::RevealSealed(LoadVM("e2e").KVMPassword);
    ASSERT_FALSE(vnc.empty());
    EXPECT_NE(OnNode("cat \"$STANDIN_STATE/qmp\"").find("\"password\": \"" + vnc + "\""), std::string::npos);
    auto ps = OnNode("cat \"$STANDIN_STATE/ps\"");
    EXPECT_NE(ps.find("base64 -d"), std::string::npos) << ps;  // the task's own command line was seen
    auto visible = VisibleTexts(node_, logs_.File("tasks"));
    EXPECT_EQ(visible.find(step.password), std::string::npos) << step.password;
    EXPECT_EQ(visible.find(vnc), std::string::npos) << vnc;
  }
}

}  // namespace
}  // namespace vmops
