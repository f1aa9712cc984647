// The node's storage and PCI devices as the first-time setup records them,
// from reports a node's tools print.
#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/node/monitor/node_test.h"
#include "pkg/base/shell.h"

namespace servermon {
namespace {

using testing::Log;
using testing::OneNode;

// The cases cover padded columns with a blank line, rows with too many and too few values, a table
// whose first row is not "VG", and no input at all.
TEST(ParseVGS, PairsEachRowsValuesWithTheGroupsByPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    VGTable want;
  } cases[] = {
      {"padded columns",
       {"  VG     vg0      data", "  Attr   wz--n-   wz--n-", "  VSize  500.00m  2000000.50m", "",
        "  #LV    10       1"},
       {{"vg0", {{"Attr", "wz--n-"}, {"VSize", "500.00m"}, {"#LV", "10"}}},
        {"data", {{"Attr", "wz--n-"}, {"VSize", "2000000.50m"}, {"#LV", "1"}}}}},
      {"a row with a value too many keeps the first ones", {"VG a", "VSize 1m 2m"}, {{"a", {{"VSize", "1m"}}}}},
      {"a short row fills the first groups", {"VG a b", "VSize 1m"}, {{"a", {{"VSize", "1m"}}}, {"b", {}}}},
      {"no names row", {"  Attr wz--n-", "  VG vg0"}, {}},
      {"nothing", {}, {}},
  };
  // VGTable is compared whole, so a group with no values must be present with an empty map.
  for (const auto& c : cases) EXPECT_EQ(ParseVGS(c.lines), c.want) << c.name;
}

// Starts one node whose row is installed with node_type 'qemu', sets the server's NodeType to
// match, and creates the answers directory that Answer writes into.
struct Inventory : ::testing::Test {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(n.Start("installed = 100, node_type = 'qemu'"));
    n.server->NodeType = "qemu";
    n.Run("mkdir -p $STANDIN_STATE/answers");
  }
  void Answer(const std::string& tool, const std::string& text, int rc = 0) {
    n.Run(fmt::format("echo {} > $STANDIN_STATE/answers/{} && echo {} > $STANDIN_STATE/answers/{}.rc",
                      base::ShellQuote(text), tool, rc, tool));
  }
  OneNode n;
};

TEST_F(Inventory, TheDiskTotalAddsTheListedMountsAndThinGroups) {
  ASSERT_TRUE(n.node.AddStandIn("df", R"(cat <<'EOF'
Filesystem     1048576-blocks   Used Available Capacity Mounted on
/dev/sda1            953870M  1000M   952870M       1% /
/dev/sdb1            100000M     0M   100000M       0% /var/lib/vz
tmpfs                   100M     0M      100M       0% /run
EOF)"));
  Answer("vgs", "  VG     vg0      data\n  Attr   wz--n-   wz--n-\n  VSize  500.00m  2000.50m");
  // With df giving / = 953870 and /var/lib/vz = 100000, and vgs giving vg0 = 500.00 and data =
  // 2000.50: " /var/lib/vz" is not trimmed and matches nothing, and data's 2000.50 truncates to
  // 2000. In the third case, "lvm:vg0" has the wrong prefix and "none" is no group, so only
  // /var/lib/vz counts. An lxc node ignores thin groups, and empty DiskPaths lists nothing.
  struct Case {
    std::string node_type, diskpaths;
    int64_t want;
  } cases[] = {
      {"qemu", "/,lvmthin:vg0", 953870 + 500},
      {"qemu", "/, /var/lib/vz,lvmthin:data", 953870 + 2000},  // entries are not trimmed
      {"qemu", "/var/lib/vz,lvm:vg0,lvmthin:none", 100000},
      {"lxc", "/,lvmthin:vg0", 953870},
      {"qemu", "", 0},
  };
  for (const auto& c : cases) {
    n.server->NodeType = c.node_type;
    n.server->DiskPaths = c.diskpaths;
    n.server->UpdateDiskInfo();
    // Reads node a's totaldisk as text, so the expected sum is compared as its decimal string.
    EXPECT_EQ(n.fleet.Text("a", "totaldisk"), std::to_string(c.want)) << c.node_type << " " << c.diskpaths;
  }
}

// Five lspci lines. The host bridge and SMBus lines are filtered out, and the Ethernet line
// carries an extra id pair before the real one to show that the last pair wins. The expected rows
// below carry group 0 and an empty driver, the fallbacks of kListPCI.
constexpr const char* kDevices =
    "0000:00:00.0 Host bridge [0600]: Intel Corporation 440FX - 82441FX PMC [Natoma] [8086:1237] (rev 02)\n"
    "0000:00:1f.3 SMBus [0c05]: Intel Corporation Device [8086:a323] (rev 10)\n"
    "0000:03:00.0 VGA compatible controller [0300]: NVIDIA Corporation TU116 [GeForce GTX 1660 SUPER] [10de:1eb8] "
    "(rev a1)\n"
    "0000:03:00.1 Audio device [0403]: NVIDIA Corporation TU116 High Definition Audio Controller [10de:1aeb]\n"
    "0000:04:00.0 Ethernet controller [0200]: Example [abcd:1234] Ethernet [8086:1533] (rev 03)";

// Returns node a's devices as "address|vendor|device|description|group|driver", ordered by
// address. A failed query fails the expectation and yields no rows.
std::vector<std::string> Rows() {
  auto rows = db::Select<std::string>(
      "SELECT pci_address || '|' || vendor_id || '|' || device_id || '|' || description || '|' || iommu_group || '|' "
      "|| driver FROM pci_devices WHERE node = 'a' ORDER BY pci_address");
  EXPECT_TRUE(rows);
  return rows.value_or(std::vector<std::string>{});
}

// Gives -1 when the node has no device at that address.
int64_t IdOf(const std::string& address) {
  return db::Get<int64_t>("SELECT id FROM pci_devices WHERE node = 'a' AND pci_address = ?", address).value_or(-1);
}

// Counts every vm_pci assignment, or gives -1 when the query fails.
int64_t Assigned() { return db::Get<int64_t>("SELECT COUNT(*) FROM vm_pci").value_or(-1); }

// Checks that an upsert keeps ids across passes. Before each later pass, every row is stamped with
// last_seen = 1, so any row the pass does not refresh would be deleted.
TEST_F(Inventory, DevicesKeepTheirRowsAndAssignmentsAcrossPasses) {
  Answer("lspci", kDevices);
  n.server->DiscoverPCIDevices();
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "0000:03:00.0|10de|1eb8|VGA compatible controller|0|",
                        "0000:03:00.1|10de|1aeb|Audio device|0|",
                        "0000:04:00.0|8086|1533|Ethernet controller|0|",
                    }));
  int64_t gpu = IdOf("0000:03:00.0"), audio = IdOf("0000:03:00.1");
  ASSERT_TRUE(db::Exec("INSERT INTO vm_pci (vm, pci_device_id) VALUES ('vm1', ?), ('vm1', ?)", gpu, audio));

  // The same hardware again, later: same ids, refreshed.
  ASSERT_TRUE(db::Exec("UPDATE pci_devices SET last_seen = 1"));
  // The GPU keeps its id and every stamp moves past 1, so both assignments remain.
  n.server->DiscoverPCIDevices();
  EXPECT_EQ(IdOf("0000:03:00.0"), gpu);
  EXPECT_EQ(db::Get<int64_t>("SELECT MIN(last_seen) FROM pci_devices").value_or(0) > 1, true);
  EXPECT_EQ(Assigned(), 2);

  // A device gone from the listing loses its row.
  ASSERT_TRUE(db::Exec("UPDATE pci_devices SET last_seen = 1"));
  // The Ethernet device moves to a new address: the old row is deleted as unseen and a new row is
  // inserted. Both assignments belong to the GPU and the audio device, so they remain.
  Answer("lspci", base::ReplaceAll(kDevices, "0000:04:00.0 Ethernet", "0000:05:00.0 Ethernet"));
  n.server->DiscoverPCIDevices();
  EXPECT_EQ(IdOf("0000:04:00.0"), -1);
  EXPECT_NE(IdOf("0000:05:00.0"), -1);
  EXPECT_EQ(Assigned(), 2);
}

// Triggers make the audio device's insert and update abort, so its upsert fails. The pass must log
// the failure once and skip the delete. Otherwise the row, still stamped 1, would be removed along
// with its assignment.
TEST_F(Inventory, AFailedPassOrUpsertDeletesNothing) {
  Answer("lspci", kDevices);
  n.server->DiscoverPCIDevices();
  int64_t audio = IdOf("0000:03:00.1");
  ASSERT_TRUE(db::Exec("INSERT INTO vm_pci (vm, pci_device_id) VALUES ('vm1', ?)", audio));
  ASSERT_TRUE(db::Exec("UPDATE pci_devices SET last_seen = 1"));

  // One device's row refuses its refresh: it would look unseen, and its
  // delete would take the VM's assignment with it.
  for (const char* when : {"INSERT", "UPDATE"}) {
    ASSERT_TRUE(
        db::Exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON pci_devices WHEN NEW.pci_address = "
                             "'0000:03:00.1' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                             when)));
  }
  Log log;
  n.server->DiscoverPCIDevices();
  EXPECT_EQ(log.Count("[a] PCI discovery: failed to upsert device 0000:03:00.1: "), 1u) << log.All();
  EXPECT_EQ(IdOf("0000:03:00.1"), audio);
  EXPECT_EQ(Assigned(), 1);
  ASSERT_TRUE(db::Exec("DROP TRIGGER refuse_INSERT"));
  ASSERT_TRUE(db::Exec("DROP TRIGGER refuse_UPDATE"));

  // A listing that fails, or a node without VMs, touches no row.
  ASSERT_TRUE(db::Exec("UPDATE pci_devices SET last_seen = 1"));
  // An empty answer with exit code 1 makes the listing fail, which returns before any write.
  n.Run(": > $STANDIN_STATE/answers/lspci && echo 1 > $STANDIN_STATE/answers/lspci.rc");
  n.server->DiscoverPCIDevices();
  // On an lxc node the pass returns first, so the new VGA answer is never read and no row is
  // added.
  n.server->NodeType = "lxc";
  Answer("lspci", "0000:09:00.0 VGA compatible controller [0300]: X [10de:0001]");
  n.server->DiscoverPCIDevices();
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(Assigned(), 1);
}

}  // namespace
}  // namespace servermon
