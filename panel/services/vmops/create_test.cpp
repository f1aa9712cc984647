/*
 * Exercises Create and its exported helpers against a test store, a queue that records submitted
 * tasks, and fake nodes that answer commands with canned output. The Creation fixture empties the
 * tables, then seeds pool "pa" owned by alice, node n1 in it, users alice and bob, and two plans,
 * and makes getent report root, sudo and huge. Each test builds a request from Params, edits it,
 * and checks the error words and kind, the stored rows or the queued script. Addresses adds IPv4
 * pools for the assignment tests, which run Create end to end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "panel/services/fake_nodes_test.h"
#include "panel/services/sealed.h"
#include "panel/services/vmops/backups.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace vmops {
namespace {

using namespace testing;

// The environment is registered during static initialisation, before any test runs.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Creation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from empty tables, so no rows leak from one test into the next.
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    // A reseller creates only on the nodes of its own pools, with its own plans.
    ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('pa', 'alice')"));
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"diskpaths", ""}, {"enabled", 1}, {"pool", "pa"}}));
    for (const char* u : {"alice", "bob"}) ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", u}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("plans", {{"name", "alice_small"},
                                             {"cpu_num", "2"},
                                             {"cpu_clock", "2000"},
                                             {"memory", "2048"},
                                             {"disk_quota", "10"},
                                             {"disk_iops", "500"},
                                             {"disk_speed", "100"},
                                             {"bandwidth", "1000"},
                                             {"port_speed", "100"}}));
    // bob's plan shows that a reseller is refused another's plan while an administrator may use
    // it.
    ASSERT_NO_FATAL_FAILURE(AddRow("plans", {{"name", "bob_small"}, {"cpu_num", "1"}, {"memory", "512"}}));
    // alice is a reseller who may create. Params copies her into each request, so a case can
    // change the copy freely.
    alice_.Username = "alice";
    alice_.Level = "reseller";
    alice_.CanCreate = true;
    // The node's accounts and groups as getent prints them.
    nodes_.On("getent", 0, "root:x:0:0:root:/root:/bin/bash\nsudo:x:27:\nhuge:x:1003:\n");
  }

  // A request that succeeds as it stands: alice's plan on n1, with a nine-character password
  // holding letters, a digit and a symbol.
  CreateParams Params(const std::string& name = "web") {
    CreateParams p;
    p.User = alice_;
    p.Username = name;
    p.Plan = "alice_small";
    p.Node = "n1";
    p.Password = "abcdefg1!";
    return p;
  }

  void AddTemplate(const std::string& name, const std::string& node, const std::string& status,
                   const db::Value& settings = nullptr) {
    // INSERT OR IGNORE lets one template be marked on several nodes, and template_status carries
    // the per-node state that Create checks.
    auto r = db::Exec("INSERT OR IGNORE INTO templates (name, arch, settings) VALUES (?, 'amd64', ?)", name, settings);
    ASSERT_TRUE(r);
    ASSERT_TRUE(db::Exec("INSERT INTO template_status (name, arch, node, status) VALUES (?, 'amd64', ?, ?)", name, node,
                         status));
  }

  models::User alice_;
  // Records the tasks Create submits. Tests read the last one, or check that none was submitted.
  StoredQueue queue_;
  services::testing::FakeNodes nodes_;
};

// Shows the fallback to 1 for empty, zero, negative and non-numeric text, and that 51 is not
// capped here.
TEST(ParseCreateQuantity, ReadsAPositiveCountOrOne) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"", 1}, {"0", 1}, {"-3", 1}, {"x", 1}, {"2x", 1}, {"3", 3}, {"50", 50}, {"51", 51}};
  for (const auto& c : cases) EXPECT_EQ(ParseCreateQuantity(c.text), c.want) << c.text;
}

// Each case starts from Params, changes one thing and expects exactly that message. Afterwards no
// VM row and no task may exist.
TEST_F(Creation, RefusesBadRequestsBeforeWritingAnything) {
  // "taken" belongs to bob's VM; the name check looks only at the name, whatever the owner.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "taken"}, {"node", "n1"}, {"owner", "bob"}}));
  // Only the third name of an "acct" batch of three collides.
  ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", "acct_3"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", "alice_x"}}));
  // alice_x's plan shows that plan ownership does not follow a shared name prefix.
  ASSERT_NO_FATAL_FAILURE(AddRow("plans", {{"name", "alice_x_big"}, {"cpu_num", "1"}, {"memory", "512"}}));
  // n2 is an lxc node, so automatic placement in pool p finds no qemu node.
  ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n2"}, {"pool", "p"}, {"node_type", "lxc"}, {"enabled", 1}}));
  ASSERT_NO_FATAL_FAILURE(AddTemplate("queued-tpl", "n1", "queued"));
  ASSERT_NO_FATAL_FAILURE(AddTemplate("elsewhere", "n2", "complete"));
  using Edit = std::function<void(CreateParams&)>;
  struct {
    Edit edit;
    std::string want;
  } cases[] = {
      {[](CreateParams& p) { p.User.reset(); }, "access denied"},
      {[](CreateParams& p) { p.User->CanCreate = false; }, "access denied"},
      {[](CreateParams& p) { p.User->Level = "vm", p.User->CanCreate = false; }, "access denied"},
      {[](CreateParams& p) { p.Quantity = 51; }, "Maximum 50 VMs can be created at once"},
      {[](CreateParams& p) { p.Username = ""; }, "Username is required"},
      {[](CreateParams& p) { p.Username = "abcdefghijkl"; }, "Username cannot be longer than 11 characters"},
      {[](CreateParams& p) { p.Username = "abcdefghij", p.Quantity = 2; },
       "Username cannot be longer than 9 characters for batch creation of 2 VMs"},
      {[](CreateParams& p) { p.Username = "abcdefghi", p.Quantity = 10; },
       "Username cannot be longer than 8 characters for batch creation of 10 VMs"},
      {[](CreateParams& p) { p.Username = "1web"; }, "Username must start with a letter"},
      {[](CreateParams& p) { p.Username = "_web"; }, "Username must start with a letter"},
      {[](CreateParams& p) { p.Username = "web-1"; },
       "Username must contain only lowercase letters, numbers, and underscores"},
      {[](CreateParams& p) { p.Username = "-web"; },
       "Username must contain only lowercase letters, numbers, and underscores"},
      {[](CreateParams& p) { p.Username = "w\xc3\xa9"; },
       "Username must contain only lowercase letters, numbers, and underscores"},
      {[](CreateParams& p) { p.Username = "root"; }, "The username is reserved"},
      {[](CreateParams& p) { p.Username = "Demo"; }, "The username is reserved"},
      {[](CreateParams& p) { p.Username = "taken"; }, "Username taken already exists"},
      {[](CreateParams& p) { p.Username = "acct", p.Quantity = 3; }, "Username acct_3 already exists"},
      // Names the node or the panel's nodes already use.
      {[](CreateParams& p) { p.Username = "n1"; }, "Username n1 is the name of a server"},
      {[](CreateParams& p) { p.Username = "N1"; }, "Username n1 is the name of a server"},
      {[](CreateParams& p) { p.Username = "sudo"; }, R"(an account or group named "sudo" already exists on this node)"},
      {[](CreateParams& p) { p.Username = "hugetlbfs"; },
       R"(an account or group named "hugetlbfs" already exists on this node)"},
      // Another tenant's container on the chosen node holds the name (its
      // home would become the VM's); on another node it takes nothing.
      {[](CreateParams& p) { p.Username = "shop"; }, R"(a container named "shop" already exists on this node)"},
      {[](CreateParams& p) { p.Username = "huge", p.Quantity = 2; },
       "Username huge_2 is an account or group on the server"},
      // Another reseller's plan, custom sizes, and plans for a plain account.
      {[](CreateParams& p) { p.Plan = "bob_small"; }, "you do not own that resource plan"},
      // The plan of alice_x, although it begins with alice's name.
      {[](CreateParams& p) { p.Plan = "alice_x_big"; }, "you do not own that resource plan"},
      {[](CreateParams& p) { p.Plan = "-custom-", p.Memory = 1048576, p.DiskQuota = 1, p.CPUNum = 64; },
       "only an administrator may choose custom sizes"},
      {[](CreateParams& p) { p.Plan = ""; }, "Invalid plan"},
      {[](CreateParams& p) { p.Plan = "nope"; }, "Invalid plan"},
      {[](CreateParams& p) {
         // Each custom-size case makes the caller an administrator so that the minimum checks are
         // reached. 255 MB is one below the minimum.
         p.User->Level = "admin", p.Plan = "-custom-", p.Memory = 255, p.DiskQuota = 1, p.CPUNum = 1;
       },
       "Memory must be at least 256 MB"},
      {[](CreateParams& p) {
         // A disk of 0 GB is one below the 1 GB minimum.
         p.User->Level = "admin", p.Plan = "-custom-", p.Memory = 256, p.DiskQuota = 0, p.CPUNum = 1;
       },
       "Disk must be at least 1 GB"},
      {[](CreateParams& p) {
         // A CPU count of 0 is one below the minimum of 1.
         p.User->Level = "admin", p.Plan = "-custom-", p.Memory = 256, p.DiskQuota = 1, p.CPUNum = 0;
       },
       "CPU count must be at least 1"},
      {[](CreateParams& p) { p.Type = "firecracker"; }, "Firecracker VM type is no longer supported; use type=qemu"},
      {[](CreateParams& p) { p.Node = ""; }, "Invalid server"},
      {[](CreateParams& p) { p.Node = "nosuch"; }, "Invalid server"},
      {[](CreateParams& p) { p.Node = "(Automatic)"; }, "Pool is required for automatic server selection"},
      {[](CreateParams& p) { p.Node = "(Automatic)", p.Pool = "p"; }, "No available servers in pool p"},
      {[](CreateParams& p) { p.Template = "queued-tpl"; }, "Invalid template"},
      {[](CreateParams& p) { p.Template = "elsewhere"; }, "Invalid template"},
      {[](CreateParams& p) { p.Password = ""; }, "Password is required"},
      {[](CreateParams& p) { p.Password = "abc1!"; }, "Password must be at least 8 characters long"},
      {[](CreateParams& p) { p.Password = "abcdefgh1"; },
       "Password must contain letters, numbers and special characters"},
      {[](CreateParams& p) { p.Password = "12345678!"; },
       "Password must contain letters, numbers and special characters"},
  };
  // A plain user 40 owns container "shop" on n1, for the case where another tenant's container
  // holds the name on that node.
  ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (40, 'plain')"));
  ASSERT_TRUE(db::Exec(
      "INSERT INTO containers (node_id, user_id, name) SELECT id, 40, 'shop' FROM nodes WHERE hostname = 'n1'"));
  // This answer adds hugetlbfs and huge_2, so a batch of two named "huge" fails on its second
  // name.
  nodes_.On(
      "getent", 0,
      "root:x:0:0:root:/root:/bin/bash\nsudo:x:27:\nhugetlbfs:x:990:\nhuge_2:x:1002:1002::/home/huge_2:/bin/sh\n");
  for (const auto& c : cases) {
    auto p = Params();
    c.edit(p);
    auto r = Create(p);
    // ASSERT ends the loop at the first case that wrongly succeeds, since that case has written
    // rows.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A node that cannot be asked refuses the name too.
  nodes_.Broken("", "connection refused");
  auto r = Create(Params());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not check the server's accounts: SSH error for n1: connection refused");
  // No VM row besides the seeded "taken" survives any case, and no task was queued.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE username != ?", "taken"), 0);
  EXPECT_TRUE(queue_.Requests().empty());
  ASSERT_FALSE(nodes_.Calls().empty());
  // The last command sent was the getent check. The name follows "--", so it cannot be read as an
  // option.
  EXPECT_EQ(nodes_.Sent().back(), "n1: getent passwd -- web;getent group -- web;true");
}

// The caller reads a refusal and a failed store in the same words where
// the lookup is one ("Invalid plan"); the kind alone tells them apart, so
// an answer can follow it.
TEST_F(Creation, FailuresCarryTheKindOfTheirCause) {
  // "taken" backs the name-exists case, and debian is complete on n1 for the templates case.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "taken"}, {"node", "n1"}, {"owner", "bob"}}));
  ASSERT_NO_FATAL_FAILURE(AddTemplate("debian", "n1", "complete"));
  using Edit = std::function<void(CreateParams&)>;
  struct {
    std::string away;  // a table the store cannot find during the call
    Edit edit;
    std::string message;
    const base::Sentinel* sentinel;
    // Refusals read kInvalidArgument, name clashes kAlreadyExists and store failures kUnknown.
    base::Kind kind;
  } cases[] = {
      {"", [](CreateParams& p) { p.User->CanCreate = false; }, "access denied", &ErrAccessDenied,
       base::Kind::kPermissionDenied},
      {"", [](CreateParams& p) { p.Plan = "nope"; }, "Invalid plan", &ErrCreateRefused, base::Kind::kInvalidArgument},
      {"", [](CreateParams& p) { p.Node = "nosuch"; }, "Invalid server", &ErrCreateRefused,
       base::Kind::kInvalidArgument},
      {"", [](CreateParams& p) { p.Username = "taken"; }, "Username taken already exists", &ErrCreateNameTaken,
       base::Kind::kAlreadyExists},
      {"", [](CreateParams& p) { p.Username = "sudo"; },
       R"(an account or group named "sudo" already exists on this node)", &ErrCreateNameTaken,
       base::Kind::kAlreadyExists},
      {"", [](CreateParams& p) { p.Username = "huge"; }, "Username huge is an account or group on the server",
       &ErrCreateNameTaken, base::Kind::kAlreadyExists},
      {"plans", [](CreateParams&) {}, "Invalid plan", &ErrDatabase, base::Kind::kUnknown},
      {"nodes", [](CreateParams&) {}, "", &ErrDatabase, base::Kind::kUnknown},
      {"templates", [](CreateParams& p) { p.Template = "debian"; }, "Invalid template", &ErrDatabase,
       base::Kind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away + " " + c.message);
    if (!c.away.empty()) {
      // A renamed table makes every query on it fail during the call, which is how a store failure
      // is produced.
      ASSERT_TRUE(db::Exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", c.away)));
    }
    auto p = Params();
    c.edit(p);
    auto r = Create(p);
    // The table is renamed back before any assertion, so a failed check cannot leave it missing
    // for later cases.
    if (!c.away.empty()) {
      ASSERT_TRUE(db::Exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", c.away)));
    }
    ASSERT_FALSE(r);
    // The nodes case checks no words. With nodes gone, the host-name check on the name fails
    // first, with whatever message the store gives.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().message();
    EXPECT_EQ(base::KindOf(r.error()), c.kind) << r.error().message();
    // ErrDatabase appears exactly when the case expects it, so a refusal never carries the store's
    // tag.
    EXPECT_EQ(base::Is(r.error(), ErrDatabase), c.sentinel == &ErrDatabase) << r.error().message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE username != ?", "taken"), 0);
  EXPECT_TRUE(queue_.Requests().empty());
}

// A reseller's new VMs fit its VM, memory and disk limits over the VMs it
// owns already; a limit that is not a number limits nothing, and an
// administrator has none.
TEST_F(Creation, AResellersLimitsBoundItsNewVMs) {
  // alice already owns one VM with 4096 MB of memory and 20 GB of disk, which counts in every
  // case.
  ASSERT_NO_FATAL_FAILURE(AddRow(
      "vm",
      {{"username", "old"}, {"owner", "alice"}, {"node", "n1"}, {"plan_memory", "4096"}, {"plan_disk_quota", "20"}}));
  // With the 2048 MB, 10 GB plan, two new VMs bring memory to 4096+4096=8192 and disk to 20+20=40.
  // So 8191 and 39 refuse while 8192 and 40 pass, and a limit of 3 VMs allows 1+2 but not 1+3.
  struct {
    const char *vms, *memory, *disk;
    int quantity;
    std::string want;  // "" when created
  } cases[] = {
      {"unlimited", "unlimited", "unlimited", 3, ""},
      {"3", "", "", 3, "the owner's plan limit does not allow this: at most 3 VMs"},
      {"3", "", "", 2, ""},
      {"", "8191", "", 2, "the owner's plan limit does not allow this: at most 8191 MB of memory"},
      {"", "8192", "", 2, ""},
      {"", "", "39", 2, "the owner's plan limit does not allow this: at most 39 GB of disk"},
      {"", "", "40", 2, ""},
      {"0", "", "", 1, "the owner's plan limit does not allow this: at most 0 VMs"},
  };
  // Each case uses a fresh name, l1, l2 and so on, so no case trips the name-exists check because
  // of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} x{}", c.vms, c.memory, c.disk, c.quantity));
    // alice's users row is replaced with each case's limits. Empty and "unlimited" values limit
    // nothing.
    ASSERT_TRUE(db::Exec("DELETE FROM users"));
    ASSERT_NO_FATAL_FAILURE(AddRow(
        "users",
        {{"username", "alice"}, {"plan_vm_limit", c.vms}, {"plan_memory", c.memory}, {"plan_disk_quota", c.disk}}));
    auto p = Params("l" + std::to_string(++n));
    p.Quantity = c.quantity;
    auto r = Create(p);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    // Only "old" is kept between cases, so each case counts from the same existing VM.
    ASSERT_TRUE(db::Exec("DELETE FROM vm WHERE username != 'old'"));
  }
  // The administrator is bound by no limit of its own row.
  ASSERT_TRUE(db::Exec("UPDATE users SET username = 'root'"));
  auto p = Params("boss");
  p.User->Username = "root";
  p.User->Level = "admin";
  p.Plan = "bob_small";
  EXPECT_TRUE(Create(p));
}

TEST_F(Creation, WritesTheRowsAndQueuesTheScriptThatMakesTheDiskAndStartsTheVM) {
  // The name is given in mixed case and is stored lowered as web01.
  auto p = Params("Web01");
  p.User->Level = "admin";
  p.Plan = "-custom-";
  p.Memory = 256;
  p.DiskQuota = 1;
  p.CPUNum = 1;
  // "kvm" passes because only firecracker is refused, and the row still records qemu.
  p.Type = "kvm";
  p.Email = "ops@example.test";
  p.Hostname = "web01.example.test";
  auto r = Create(p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Username, "web01");
  EXPECT_EQ((*r)[0].Task.Description, "Creating VM");

  auto vm = LoadVM("web01");
  EXPECT_EQ(vm.VMType, "qemu");
  EXPECT_EQ(vm.Status, "stopped");
  EXPECT_EQ(vm.LoginStatus, "active");
  EXPECT_EQ(vm.Owner, "alice");
  EXPECT_EQ(vm.Plan, "-custom-");
  EXPECT_EQ(vm.PlanMemory, "256");
  // A custom plan stores a clock of 0.
  EXPECT_EQ(vm.PlanCPUClock, "0");
  EXPECT_EQ(vm.PlanDiskQuota, "1");
  EXPECT_EQ(vm.Email, "ops@example.test");
  EXPECT_EQ(vm.Hostname, "web01.example.test");
  // The password column holds an Argon2id hash, not the plain password.
  EXPECT_TRUE(vm.Password.starts_with("$argon2id$")) << vm.Password;
  EXPECT_TRUE(vm.KVMPassword.starts_with("AESGCM$")) << "the VNC password is kept sealed";
  EXPECT_EQ(services::RevealSealed(vm.KVMPassword).size(), 8u);
  EXPECT_TRUE(vm.ConsolePrivateKey.starts_with("AESGCM$"));
  EXPECT_EQ(vm.BIOS, "Legacy");
  EXPECT_EQ(vm.DriverDisk, "virtio");
  EXPECT_EQ(vm.DriverNet, "virtio");
  EXPECT_EQ(vm.OSUser, "root");
  EXPECT_EQ(vm.Boot, "cd");
  EXPECT_EQ(vm.KVMEnabled, 0);
  // The creation's start script took the password into the guest's
  // configuration disk step.
  EXPECT_EQ(vm.ResetPassword, "");

  // This is the default disk location, and the custom 1 GB appears as 1024 MB.
  EXPECT_EQ(Cell("SELECT dir || ' ' || file || ' ' || size || ' ' || disk_type FROM vm_disks WHERE owner = ?", "web01"),
            "lvmthin:/dev/vg0/ web01_disk1 1024 OS");
  // Exactly one audit row is written for the creation, and it has no task id.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = ? AND action = 'Created' AND task_id IS NULL", "web01"),
      1);
  auto q = queue_.Last();
  EXPECT_EQ(q.Owner, "web01");
  EXPECT_EQ(q.Admin, "alice");
  EXPECT_EQ(q.Server, "n1");
  const std::string& s = q.Script;
  // With no template and no disk location on n1, the blank LVM branch is used.
  auto disk =
      s.find("lvcreate -q -n web01_disk1 -V 1024M --thinpool vg0/thin_vg0 || taskFail 'Failed to create disk';");
  auto console = s.find("Setting up console access");
  auto start = s.find("-name web01");
  EXPECT_NE(disk, std::string::npos) << s;
  // Disk creation, console setup and start must appear in this order within the one script.
  EXPECT_LT(disk, console);
  EXPECT_LT(console, start);
}

TEST_F(Creation, ABatchGivesEachVMItsOwnSecretsAndNumberedTasks) {
  // The settings override bios, disk driver and OS user. driver_net is absent, so it keeps virtio.
  ASSERT_NO_FATAL_FAILURE(
      AddTemplate("Windows 2022", "n1", "complete", R"({"bios":"UEFI","driver_disk":"sata","user":"Administrator"})"));
  auto p = Params();
  p.Quantity = 3;
  p.Template = "Windows 2022";
  auto r = Create(p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  std::set<std::string> macs, vnc, hashes, keys;
  for (int i = 1; i <= 3; ++i) {
    const auto& c = (*r)[i - 1];
    EXPECT_EQ(c.Username, "web_" + std::to_string(i));
    // Descriptions in a batch carry each VM's position.
    EXPECT_EQ(c.Task.Description, "Installing template Windows 2022 (" + std::to_string(i) + "/3)");
    auto vm = LoadVM(c.Username);
    EXPECT_EQ(vm.Template, "Windows 2022");
    EXPECT_EQ(vm.BIOS, "UEFI");
    EXPECT_EQ(vm.DriverDisk, "sata");
    EXPECT_EQ(vm.DriverNet, "virtio");
    EXPECT_EQ(vm.OSUser, "Administrator");
    // Set because the template name contains "Windows".
    EXPECT_EQ(vm.KVMEnabled, 1);
    macs.insert(vm.MACAddress);
    vnc.insert(services::RevealSealed(vm.KVMPassword));
    hashes.insert(vm.Password);
    keys.insert(vm.ConsolePrivateKey);
  }
  // Each set must hold three members: no MAC, VNC password, hash or console key repeats in the
  // batch, although all three VMs share one password.
  EXPECT_EQ(macs.size(), 3u);
  EXPECT_EQ(vnc.size(), 3u);
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(Creation, AutomaticPlacementTakesTheNodeWithTheMostFreeMemory) {
  struct {
    const char* host;
    const char* totalmem;
    int allocated, enabled;
    const char* type;
  } nodes[] = {
      {"a", "8000", 7000, 1, "qemu"},
      {"b", "8000", 1000, 1, "qemu"},
      {"c", "16000", 0, 0, "qemu"},
      {"d", "32000", 0, 1, "lxc"},
  };
  for (const auto& n : nodes)
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", n.host},
                                             {"pool", "pa"},
                                             {"totalmem", n.totalmem},
                                             {"ram_allocation", n.allocated},
                                             {"enabled", n.enabled},
                                             {"node_type", n.type}}));
  auto p = Params();
  p.Node = "(Automatic)";
  p.Pool = "pa";
  auto r = Create(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LoadVM("web").Node, "b");
}

// Each caller places VMs only on the nodes of the server pools its pool
// list shows, by name or by automatic choice; a node it may not use reads
// as a missing one. An administrator places anywhere.
TEST_F(Creation, OnlyOnTheNodesOfTheCallersPools) {
  // pb is owned by bob and po by no one; node x1 below is in no pool.
  ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('pb', 'bob'), ('po', NULL)"));
  for (const auto& [host, pool] :
       std::vector<std::pair<std::string, std::string>>{{"a1", "pa"}, {"b1", "pb"}, {"o1", "po"}, {"x1", ""}})
    ASSERT_NO_FATAL_FAILURE(AddRow(
        "nodes", {{"hostname", host}, {"pool", pool}, {"enabled", 1}, {"node_type", "qemu"}, {"totalmem", "8000"}}));
  // open differs from alice only by allowing unowned pools. admin is root at administrator level.
  models::User open = alice_, admin = alice_;
  open.AllowUnownedPools = 1;
  admin.Username = "root";
  admin.Level = "admin";
  struct {
    const char* who;
    const models::User& user;
    std::string node, pool, want;  // "" when created
  } cases[] = {
      {"reseller, own pool", alice_, "a1", "", ""},
      {"reseller, own pool, automatic", alice_, "(Automatic)", "pa", ""},
      {"reseller, another's pool", alice_, "b1", "", "Invalid server"},
      {"reseller, another's pool, automatic", alice_, "(Automatic)", "pb", "No available servers in pool pb"},
      {"reseller, unowned pool", alice_, "o1", "", "Invalid server"},
      {"reseller, unowned pool, automatic", alice_, "(Automatic)", "po", "No available servers in pool po"},
      {"reseller, node in no pool", alice_, "x1", "", "Invalid server"},
      {"reseller allowing unowned pools, unowned pool", open, "o1", "", ""},
      {"reseller allowing unowned pools, automatic", open, "(Automatic)", "po", ""},
      {"reseller allowing unowned pools, another's pool", open, "b1", "", "Invalid server"},
      {"admin, another's pool", admin, "b1", "", ""},
      {"admin, automatic", admin, "(Automatic)", "pb", ""},
      {"admin, node in no pool", admin, "x1", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // A separate name per case, p1, p2 and so on, keeps successful cases from colliding.
    auto p = Params("p" + std::to_string(++n));
    p.User = c.user;
    p.Node = c.node;
    p.Pool = c.pool;
    auto r = Create(p);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    if (!r) {
      // Every refusal, whatever its words, is tagged ErrCreateRefused.
      EXPECT_TRUE(base::Is(r.error(), ErrCreateRefused));
    }
  }
  // Bob's node never receives a VM of alice's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE node = 'b1' AND owner = ?", "alice"), 0);
}

TEST_F(Creation, TheSystemDiskLivesInTheNodesFirstLocationWithTheTemplatesSize) {
  // The first location is qcow2, so the file branch of the disk script is used.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET diskpaths = 'qcow2:/data/vms/,lvmthin:/dev/vg1/' WHERE hostname = 'n1'"));
  // 21474836480 bytes is 20480 MB, twice the plan's 10 GB.
  ASSERT_NO_FATAL_FAILURE(AddTemplate("debian-12", "n1", "complete", R"({"disk_size":21474836480})"));
  auto p = Params();
  p.Template = "debian-12";
  ASSERT_TRUE(Create(p));
  // The disk row records the template's larger size.
  EXPECT_EQ(Cell("SELECT dir || ' ' || size FROM vm_disks WHERE owner = ?", "web"), "qcow2:/data/vms/ 20480");
  const auto s = queue_.Last().Script;
  // The image is asked for at the plan's size; a larger template keeps its own.
  EXPECT_NE(s.find(" qemu-img convert -f raw -O qcow2 /dev/vg0/$tpl_lv /data/vms/web_disk1.qcow2 || taskFail"),
            std::string::npos)
      << s;
  // The resize and the blank fallback use the plan's 10240M. Both branches are in the script
  // because the node decides between them at run time.
  EXPECT_NE(s.find(" qemu-img resize /data/vms/web_disk1.qcow2 10240M 2>/dev/null || true;"), std::string::npos);
  EXPECT_NE(s.find(" qemu-img create -f qcow2 /data/vms/web_disk1.qcow2 10240M || taskFail"), std::string::npos);
}

// Runs each pattern through bash and grep -E, so the real regex engine decides what matches.
TEST(TemplateVolumePattern, FindsOnlyTheVolumesOfThatTemplate) {
  // The list holds near misses: a longer version, a dotted version, an extra prefix letter and a
  // trailing letter after the date.
  const std::string volumes =
      "tpl_debian-12_2024-01-01 tpl_debian-123_2025-01-01 tpl_debian-12.1_2025-02-02 tpl_xdebian-12_2025-03-03 "
      "tpl_debian-12_2024-06-01 tpl_debian1_2023-01-01x tpl_a+b_2024-01-01";
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"debian-12", "tpl_debian-12_2024-06-01"},
      {"debian 12.1", "tpl_debian-12.1_2025-02-02"},
      {"debian-12.", ""},
      {"debian1", ""},
      {"a+b", "tpl_a+b_2024-01-01"},
  };
  for (const auto& c : cases) {
    // The names are printed indented and then stripped of spaces, as the disk script does with lvs
    // --noheadings, and the last match is kept.
    auto [out, rc] = support::RunCommand(
        "bash -c " + base::ShellQuote("for v in " + volumes + "; do echo \"  $v\"; done | tr -d ' ' | grep -E " +
                                      base::ShellQuote(TemplateVolumePattern(c.tmpl)) + " | tail -1"));
    EXPECT_EQ(base::Trim(out), c.want) << c.tmpl;
  }
}

class Addresses : public Creation {
 protected:
  // Every address defaults to route status ok, and per-address extra columns replace those
  // defaults.
  void AddPool(int64_t id, const std::string& servers, const std::vector<std::pair<std::string, Columns>>& ips) {
    // Every pool in these tests uses one /24 netmask.
    AddRow("ippools", {{"id", id}, {"servers", servers}, {"netmask", "255.255.255.0"}});
    for (const auto& [ip, extra] : ips) {
      Columns c{{"pool", id}, {"ip", ip}, {"route_status", "ok"}};
      for (const auto& [k, v] : extra) c[k] = v;
      AddRow("ip_addresses", c);
    }
  }
};

TEST_F(Addresses, TheFirstFreeUsableAddressOfAServingPoolInNumericOrder) {
  // Pool 1 serves only n2, so its address must stay unclaimed.
  AddPool(1, "n2", {{"10.0.0.2", {}}});
  // Spaces around the server names still let pool 2 serve n1.
  AddPool(2, " n2 , n1 ",
          {{"10.0.0.10", {}},
           {"10.0.0.9", {{"vm", "other"}}},
           {"10.0.0.8", {{"exclude_reason", "gateway"}}},
           {"10.0.0.7", {{"route_status", "testing"}}},
           {"0.0.0.0", {}},
           {"10.0.0.11", {}}});
  auto p = Params();
  p.Quantity = 3;
  ASSERT_TRUE(Create(p));
  EXPECT_EQ(LoadVM("web_1").IPAddresses, "10.0.0.10");
  EXPECT_EQ(LoadVM("web_2").IPAddresses, "10.0.0.11");
  // The third VM finds no address and is still created.
  EXPECT_EQ(LoadVM("web_3").IPAddresses, "");
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.2"), "");
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.10"), "web_1");
}

TEST_F(Addresses, ConcurrentCreationsNeverShareAnAddress) {
  std::vector<std::pair<std::string, Columns>> ips;
  for (int i = 1; i <= 6; ++i) ips.push_back({"192.0.2." + std::to_string(i), {}});
  AddPool(1, "n1", ips);
  // Ten creations race for six addresses.
  constexpr int kCreations = 10;
  std::vector<std::string> errors(kCreations);
  {
    // The jthreads join when the enclosing block ends, so every creation has finished before the
    // checks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCreations; ++i)
      threads.emplace_back([&, i] {
        auto r = Create(Params("c" + std::to_string(i)));
        if (!r) errors[i] = r.error().message();
      });
  }
  // Losing the race is not an error, so every creation must succeed.
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::map<std::string, std::string> holder;  // address -> VM
  int without = 0;
  for (int i = 0; i < kCreations; ++i) {
    const std::string vm = "c" + std::to_string(i);
    auto ip = LoadVM(vm).IPAddresses;
    if (ip.empty()) {
      ++without;
      continue;
    }
    // emplace fails when two VMs report the same address.
    EXPECT_TRUE(holder.emplace(ip, vm).second) << ip << " given to " << holder[ip] << " and " << vm;
    EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", ip), vm);
  }
  // All six addresses are handed out, and the remaining four VMs hold none.
  EXPECT_EQ(holder.size(), 6u);
  EXPECT_EQ(without, kCreations - 6);
}

TEST_F(Addresses, EachVMGetsABlockOfItsOwn) {
  // Pool 1 serves only n2 and is never used.
  AddRow("ipv6_pools", {{"id", 1}, {"base", "2001:db8::"}, {"cidr", 48}, {"assignments", 64}, {"servers", "n2"}});
  // This /47 of /64 blocks starts at 2001:db8:0:fffe::, and block n is that prefix plus n in the
  // fourth group.
  AddRow("ipv6_pools",
         {{"id", 2}, {"base", "2001:db8:0:fffe::"}, {"cidr", 47}, {"assignments", 64}, {"servers", "n1"}});
  AddRow("ipv6_pools", {{"id", 3}, {"base", "2001:db8:9::"}, {"cidr", 48}, {"assignments", 64}, {"servers", "n1"}});
  // Index 1 of pool 2 is already handed out.
  AddRow("ipv6", {{"vm", "old"}, {"pool", 2}, {"ip", "2001:db8:0:ffff::"}, {"cidr", 64}, {"multiplier", 1}});
  auto p = Params();
  p.Quantity = 4;
  ASSERT_TRUE(Create(p));
  auto block = [](const std::string& vm) {
    return Cell("SELECT ip || '/' || cidr || ' ' || pool || ' ' || multiplier FROM ipv6 WHERE vm = ?", vm);
  };
  // Index 0 is the base itself and index 1 is taken, so web_2 gets index 2: fffe+2 is 0x10000,
  // which gives 2001:db8:1::. The multiplier column records the index.
  EXPECT_EQ(block("web_1"), "2001:db8:0:fffe::/64 2 0");
  // The index carries into the next group of the address.
  EXPECT_EQ(block("web_2"), "2001:db8:1::/64 2 2");
  EXPECT_EQ(block("web_3"), "2001:db8:1:1::/64 2 3");
  // Pool 3 is never reached because pool 2 still has blocks.
  EXPECT_EQ(block("web_4"), "2001:db8:1:2::/64 2 4");
}

TEST_F(Addresses, AFullPoolLeavesTheNextToTheFollowingPool) {
  // A /63 holds two /64 blocks, 2001:db8:: and 2001:db8:0:1::.
  AddRow("ipv6_pools", {{"id", 1}, {"base", "2001:db8::"}, {"cidr", 63}, {"assignments", 64}, {"servers", "n1"}});
  // A /64 pool holds exactly one /64 block.
  AddRow("ipv6_pools", {{"id", 2}, {"base", "2001:db8:5::"}, {"cidr", 64}, {"assignments", 64}, {"servers", "n1"}});
  auto p = Params();
  p.Quantity = 4;
  ASSERT_TRUE(Create(p));
  EXPECT_EQ(Cell("SELECT ip FROM ipv6 WHERE vm = ?", "web_1"), "2001:db8::");
  EXPECT_EQ(Cell("SELECT ip FROM ipv6 WHERE vm = ?", "web_2"), "2001:db8:0:1::");
  EXPECT_EQ(Cell("SELECT ip FROM ipv6 WHERE vm = ?", "web_3"), "2001:db8:5::");
  // The fourth VM finds every pool full and gets no IPv6, yet the creation succeeds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", "web_4"), 0);
}

}  // namespace
}  // namespace vmops
