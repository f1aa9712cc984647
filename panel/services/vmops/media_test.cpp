/*
 * Checks the ISO name rule, the hot change of a running VM's CD-ROM images and the kernel boot
 * settings against fake nodes that record each command instead of running it. The Media fixture
 * stores node n1 and a stopped VM web holding a.iso,b.iso. Expected node commands are rebuilt with
 * Eject and Insert, so any change to the QMP text ISOUpdate builds must be made there too.
 */
#include <gtest/gtest.h>

#include "panel/services/fake_nodes_test.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The character rule runs before the path and extension checks, so an empty name passes every path
// check and fails only on its extension. A second slash, a leading slash, '..' anywhere, a space,
// a quote or any non-ASCII byte each fail the path rule.
TEST(ISOName, Rule) {
  struct {
    std::string name, want;  // want empty: passes
  } cases[] = {
      {"alice/Debian-12.5_netinst.ISO", ""},
      {"tools.iso", ""},
      {"a/b/c.iso", "invalid iso path: a/b/c.iso"},
      {"/etc.iso", "invalid iso path: /etc.iso"},
      {"../x.iso", "invalid iso path: ../x.iso"},
      {"alice/a..b.iso", "invalid iso path: alice/a..b.iso"},
      {"my disk.iso", "invalid iso path: my disk.iso"},
      {"x'$(reboot).iso", "invalid iso path: x'$(reboot).iso"},
      {"caf\xc3\xa9.iso", "invalid iso path: caf\xc3\xa9.iso"},
      {"alice/a.img", "file must have .iso extension: alice/a.img"},
      {"", "file must have .iso extension: "},
  };
  for (const auto& c : cases) {
    auto st = ValidateISOFile(c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"iso_path", ""}}));
    ASSERT_NO_FATAL_FAILURE(
        AddRow("vm", {{"username", "web"}, {"node", "n1"}, {"status", "stopped"}, {"iso", "a.iso,b.iso"}}));
  }

  // ISOUpdate reads the status from the VM it is given, so the VM must be loaded after this call.
  void Running() { ASSERT_TRUE(db::Exec("UPDATE vm SET status = 'running' WHERE username = 'web'")); }

  // Records the commands sent to nodes; each entry of Sent() is the host, a colon and a space,
  // then the whole command, and one ISOUpdate sends all its QMP steps as one command.
  services::testing::FakeNodes nodes_;
};

// The socket path needs no quoting, so it appears bare in the expected text.
std::string Eject(int k, const std::string& name) {
  return fmt::format(
      "echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{ \"execute\": \"eject\", \"arguments\": {{ \"id\": "
      "\"cdrom{}\", \"force\": true }} }}' | vm qmp /tmp/qmp/web.sock 2>/dev/null || echo \"Could not "
      "eject {}\";",
      k, name);
}

std::string Insert(int k, const std::string& path, const std::string& name) {
  return fmt::format(
      "echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{ \"execute\": \"blockdev-change-medium\", \"arguments\": {{ "
      "\"id\": \"cdrom{}\", \"filename\": \"{}\", \"format\": \"raw\", \"read-only-mode\": \"read-only\" }} }}' | "
      "vm qmp /tmp/qmp/web.sock 2>/dev/null || echo \"Could not add {}\";",
      k, path, name);
}

TEST_F(Media, AStoppedVMOnlyStoresTheList) {
  auto vm = LoadVM("web");
  // Spaces around each name are trimmed and the blank entry dropped before the list is joined and
  // stored.
  auto r = ISOUpdate(&vm, {" alice/x.iso", " ", "alice/y.iso "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ISOString, "alice/x.iso,alice/y.iso");
  EXPECT_EQ(LoadVM("web").ISO, "alice/x.iso,alice/y.iso");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "ISO updated: alice/x.iso,alice/y.iso"), 1);
  EXPECT_TRUE(nodes_.Calls().empty());
  EXPECT_EQ(ISOUpdate(nullptr, {}).error().message(), "vm not found");
}

TEST_F(Media, ARunningVMsDrivesFollowTheListPlaceByPlace) {
  ASSERT_NO_FATAL_FAILURE(Running());
  auto vm = LoadVM("web");
  // b.iso moves from drive 1 to drive 0; c.iso takes drive 1.
  ASSERT_TRUE(ISOUpdate(&vm, {"b.iso", "c.iso"}));
  const std::string dir = "/var/lib/tavrinx/iso/";
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  // Every eject comes before any insert: going from a.iso,b.iso to b.iso,c.iso, both places
  // differ, giving eject 0, eject 1, insert 0, insert 1.
  EXPECT_EQ(nodes_.Sent()[0], "n1: " + Eject(0, "a.iso") + Eject(1, "b.iso") + Insert(0, dir + "b.iso", "b.iso") +
                                  Insert(1, dir + "c.iso", "c.iso"));

  // The same list again changes nothing; an unmount empties every drive.
  nodes_.ClearCalls();
  ASSERT_TRUE(db::Exec("UPDATE nodes SET iso_path = '/srv/iso'"));
  vm = LoadVM("web");
  // Each place holds the same name as before, so no command is built and no node is contacted,
  // although iso_path changed.
  ASSERT_TRUE(ISOUpdate(&vm, {"b.iso", "c.iso"}));
  EXPECT_TRUE(nodes_.Calls().empty());
  ASSERT_TRUE(ISOUpdate(&vm, {}));
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  EXPECT_EQ(nodes_.Sent()[0], "n1: " + Eject(0, "b.iso") + Eject(1, "c.iso"));
  EXPECT_EQ(LoadVM("web").ISO, "");

  // Drives beyond the old list are asked for too: the VM may have them.
  nodes_.ClearCalls();
  vm = LoadVM("web");
  ASSERT_TRUE(ISOUpdate(&vm, {"alice/d.iso"}));
  // The stored list is empty now, so place 0 only gets an insert, whose path is the node's
  // iso_path and the name joined by a slash.
  EXPECT_EQ(nodes_.Sent(), std::vector<std::string>{"n1: " + Insert(0, "/srv/iso/alice/d.iso", "alice/d.iso")});
}

TEST_F(Media, NamesAndFoldersThatCouldBreakTheCommandNeverReachTheNode) {
  ASSERT_NO_FATAL_FAILURE(Running());
  auto vm = LoadVM("web");
  ASSERT_TRUE(ISOUpdate(&vm, {"a.iso", "x'; reboot; '.iso"}));
  // Stored as given (the route checks names), but not sent.
  EXPECT_EQ(LoadVM("web").ISO, "a.iso,x'; reboot; '.iso");
  // Place 0 is unchanged; place 1 ejects b.iso, but the new name fails ValidateISOFile and gets no
  // insert.
  EXPECT_EQ(nodes_.Sent(), std::vector<std::string>{"n1: " + Eject(1, "b.iso")});

  nodes_.ClearCalls();
  ASSERT_TRUE(db::Exec("UPDATE nodes SET iso_path = '/srv/i''so'"));
  vm = LoadVM("web");
  // The quote in iso_path fails the plain-path check, so the hot change stops before building any
  // command, and ISOUpdate still stores the list.
  ASSERT_TRUE(ISOUpdate(&vm, {"b.iso"}));
  EXPECT_TRUE(nodes_.Calls().empty());
  EXPECT_EQ(LoadVM("web").ISO, "b.iso");
}

TEST_F(Media, AFailedHotChangeStillStoresTheList) {
  ASSERT_NO_FATAL_FAILURE(Running());
  // The first round fails at the SSH command, the second at the node lookup because the node row
  // is deleted; in both the list is stored, and the names differ so each write shows.
  for (bool lost_node : {false, true}) {
    if (!lost_node) nodes_.Broken("", "connection refused");
    if (lost_node) {
      nodes_.On("", 0, "");
      ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    }
    auto vm = LoadVM("web");
    const std::string want = lost_node ? "c.iso" : "b.iso";
    auto r = ISOUpdate(&vm, {want});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(LoadVM("web").ISO, want);
  }
  auto vm = LoadVM("web");
  EXPECT_EQ(RunQMPHotChange(vm, {}, {"a.iso"}).error().message(), "server not found");
  ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}}));
  nodes_.Broken("", "connection refused");
  // An empty current list and one new name make a one-insert command, so the node is contacted and
  // its error is wrapped in the ssh command failure text.
  EXPECT_EQ(RunQMPHotChange(vm, {}, {"a.iso"}).error().message(),
            "ssh command failed: SSH error for n1: connection refused");
}

TEST_F(Media, KernelBootSettings) {
  const std::string k = std::string(kKernelFolder) + "/";
  // 4097 characters in all, one past the 4096 limit; its first 4096 characters sit exactly at the
  // limit and pass.
  const std::string long_path = k + std::string(4097 - k.size(), 'k');
  // Lengths are checked before the mode, so an over-long path fails even under auto; bios and auto
  // drop every path and the cmdline; the bare folder, the folder name without its slash, and any
  // '.' or '..' step fail the folder check.
  struct {
    std::string mode, kernel, initrd, cmdline;
    std::string want;  // an error, or the stored "mode|kernel|initrd|cmdline"
  } cases[] = {
      {" Kernel ", " " + k + "vmlinuz ", k + "initrd.img", " console=ttyS0 ",
       "kernel|" + k + "vmlinuz|" + k + "initrd.img|console=ttyS0"},
      {"bios", k + "vmlinuz", k + "initrd.img", "quiet", "bios|||"},
      {"AUTO", "", "", "", "auto|||"},
      {"uefi", "", "", "", "boot_mode must be one of: auto, bios, kernel"},
      {"auto", long_path, "", "", "kernel_path must be 4096 characters or less"},
      {"kernel", long_path.substr(0, 4096), "", "", "kernel|" + long_path.substr(0, 4096) + "||"},
      {"kernel", k + "vmlinuz", long_path, "", "initrd_path must be 4096 characters or less"},
      {"bios", "", "", std::string(8193, 'c'), "cmdline must be 8192 characters or less"},
      {"kernel", k + "vmlinuz", "", std::string(8192, 'c'), "kernel|" + k + "vmlinuz||" + std::string(8192, 'c')},
      {"kernel", "  ", "", "", "kernel_path is required when boot_mode = kernel"},
      {"kernel", "boot/vmlinuz", "", "", "kernel_path must be an absolute path (start with /)"},
      {"kernel", k + "vmlinuz", "initrd.img", "", "initrd_path must be an absolute path when set"},
      // Only files of the node's kernel folder, by a plain path.
      {"kernel", "/etc/shadow", "", "", "kernel_path must lie in the node's kernel folder"},
      {"kernel", k + "../../../../etc/shadow", "", "", "kernel_path must lie in the node's kernel folder"},
      {"kernel", std::string(kKernelFolder) + "x/vmlinuz", "", "", "kernel_path must lie in the node's kernel folder"},
      {"kernel", k, "", "", "kernel_path must lie in the node's kernel folder"},
      {"kernel", k + "vmlinuz", "/root/initrd", "", "initrd_path must lie in the node's kernel folder"},
      {"kernel", k + "vmlinuz", k + "./initrd", "", "initrd_path must lie in the node's kernel folder"},
  };
  for (const auto& c : cases) {
    auto r = ValidateKernelBoot(c.mode, c.kernel, c.initrd, c.cmdline);
    EXPECT_EQ(r ? fmt::format("{}|{}|{}|{}", r->BootMode, r->KernelPath, r->InitrdPath, r->Cmdline)
                : r.error().message(),
              c.want)
        << c.mode << " " << c.kernel.substr(0, 60);
  }

  auto vm = LoadVM("web");
  // A refused call stores nothing and writes no audit row, so only two audit rows are counted
  // below.
  EXPECT_EQ(KernelBoot(&vm, "kernel", "/boot/vmlinuz", "", "").error().message(),
            "kernel_path must lie in the node's kernel folder");
  auto r = KernelBoot(&vm, "kernel", k + "vmlinuz", "", "console=ttyS0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Cell("SELECT boot_mode || '|' || kernel_path || '|' || cmdline FROM vm WHERE username = ?", "web"),
            "kernel|" + k + "vmlinuz|console=ttyS0");
  // Switching to bios clears kernel_path and cmdline in the row even though values are passed.
  ASSERT_TRUE(KernelBoot(&vm, "bios", k + "vmlinuz", "", "console=ttyS0"));
  EXPECT_EQ(Cell("SELECT boot_mode || '|' || kernel_path || '|' || cmdline FROM vm WHERE username = ?", "web"), "bios||");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action LIKE ?", "Updated kernel-boot: mode=%"), 2);
  EXPECT_TRUE(nodes_.Calls().empty());
}

}  // namespace
}  // namespace vmops
