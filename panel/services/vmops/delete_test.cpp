/*
 * Checks the script that Delete queues, using a database fixture. Each test starts from empty
 * tables that hold node n1 and a running VM web on VNC display 7, adds disks where needed, calls
 * Delete and reads the queued script through queue_.Last(). One test walks every disk location
 * type in the expected step order and checks that the rows stay untouched. The other checks that a
 * VM with no disks still loses its DHCP entry and its account.
 */
#include <gtest/gtest.h>

#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

// Registers the fixture environment with gtest at static initialisation; the returned pointer is
// not read.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Deletion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}}));
    ASSERT_NO_FATAL_FAILURE(
        AddRow("vm", {{"username", "web"}, {"node", "n1"}, {"owner", "alice"}, {"status", "running"}, {"vnc_display", 7}}));
  }
  // Each added disk is a plain data disk (type D) owned by the VM's username.
  void Disk(const std::string& file, const std::string& dir) {
    AddRow("vm_disks", {{"owner", "web"}, {"file", file}, {"dir", dir}, {"disk_type", "D"}});
  }
  StoredQueue queue_;
};

TEST_F(Deletion, RemovesEveryDiskInLocationThenFileOrder) {
  Disk("web_disk2", "lvmthin:/dev/vg0/");
  Disk("web_disk10", "lvmthin:/dev/vg0/");
  Disk("web_disk3", "lvmthin:vg0");
  Disk("web_disk4", "rbd:rbdpool");
  Disk("web_disk5", "qcow2:/data/");
  Disk("web_disk6", "flatfile:/srv/");
  Disk("web_disk7", "/mnt/raw/");
  auto vm = LoadVM("web");
  auto t = Delete(&vm);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Description, "Delete VM web");
  const std::string& s = queue_.Last().Script;
  // ExpectInOrder looks for each fragment after the previous one; fragments are substrings, so the
  // web_disk2 and web_disk3 entries check only their lvremove step.
  const std::vector<std::string> in_order = {
      "Powering off server",
      "'Removing Disk /mnt/raw/web_disk7'",
      "kpartx -d /mnt/raw/web_disk7;rm -f /mnt/raw/web_disk7;",
      "'Removing Disk /srv/web_disk6.img'",
      "rm -f /srv/web_disk6.img;",
      "'Removing Logical Volume /dev/vg0/web_disk10'",
      "kpartx -d /dev/vg0/web_disk10;blkdiscard -v /dev/vg0/web_disk10;lvremove -f /dev/vg0/web_disk10;",
      "'Removing Logical Volume /dev/vg0/web_disk2'",
      "lvremove -f /dev/vg0/web_disk2;",
      "'Removing Logical Volume vg0/web_disk3'",
      "lvremove -f /dev/vg0/web_disk3;",
      "'Removing Disk /data/web_disk5.qcow2'",
      "rm -f /data/web_disk5.qcow2;",
      "'Removing RBD web_disk4'",
      "rbd trash mv rbdpool/web_disk4;",
      "'Removing DHCP Configuration'",
      "sed -i '/host web {/,/}/d' /etc/dhcp/dhcpd.conf;",
      "'Removing IPtables Configuration'",
      "iptables -D INPUT -p tcp --dport 7 -j ACCEPT 2> /dev/null;",
      "iptables -F web 2> /dev/null;iptables -X web 2> /dev/null;ip6tables -F web 2> /dev/null;ip6tables -X web",
      "'Removing User and Group'",
      "userdel -rf web;groupdel web;",
      "'Complete'",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectInOrder(s, in_order));
  EXPECT_EQ(s.find("Attempting graceful shutdown"), std::string::npos);
  // find equals rfind only when the text occurs exactly once; that it occurs at all is already
  // checked by the list above.
  EXPECT_EQ(s.find("'Complete'"), s.rfind("'Complete'")) << "one closing stage";
  // Nothing but the task and its audit row changes before the task ends.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_disks WHERE owner = ?", "web"), 7);
  EXPECT_EQ(LoadVM("web").Status, "running");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Deletion of VM web"), 1);
}

TEST_F(Deletion, AVMWithoutDisksStillLosesItsNetworkAndAccount) {
  auto vm = LoadVM("web");
  ASSERT_TRUE(Delete(&vm));
  const std::string& s = queue_.Last().Script;
  EXPECT_EQ(s.find("Removing Logical Volume"), std::string::npos);
  EXPECT_EQ(s.find("Removing Disk"), std::string::npos);
  EXPECT_NE(s.find("Removing DHCP Configuration"), std::string::npos);
  EXPECT_NE(s.find("userdel -rf web;"), std::string::npos);
}

}  // namespace
}  // namespace vmops
