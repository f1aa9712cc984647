/*
 * Exercises attaching, listing and detaching a node's PCI devices against a fixture with two VMs
 * on node n1 (web stopped, db running) and three devices, two on n1 and one on n2. Each test
 * starts from cleared tables. AttachListDetach then walks one sequence in which later steps rely
 * on the allocations that earlier steps made, so its order matters.
 */
#include <gtest/gtest.h>

#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

// Registers the shared Env as a global test environment; the pointer is kept only so the call runs
// at static initialisation.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class PCI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    // These two statuses drive RebootRequired: PCIAttach and PCIDetach report it only when the
    // VM's status is running.
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"}, {"node", "n1"}, {"status", "stopped"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "db"}, {"node", "n1"}, {"status", "running"}}));
    for (const auto& [id, node, addr, desc] : std::vector<std::tuple<int, std::string, std::string, std::string>>{
             {1, "n1", "0000:41:00.0", "GPU"},
             {2, "n1", "0000:03:00.0", "NIC"},
             {3, "n2", "0000:01:00.0", "far GPU"}})
      ASSERT_NO_FATAL_FAILURE(AddRow("pci_devices", {{"id", id},
                                                     {"node", node},
                                                     {"pci_address", addr},
                                                     {"vendor_id", "10de"},
                                                     {"device_id", "1eb8"},
                                                     {"description", desc}}));
  }
};

// An admin caller, so the holder names in listings and refusals are expected to be the real VM
// names.
const models::User kAdmin = [] {
  models::User u;
  u.Username = "root";
  u.Level = "admin";
  return u;
}();

TEST_F(PCI, AttachListDetach) {
  auto web = LoadVM("web");
  auto db = LoadVM("db");
  struct {
    const models::VM* vm;
    int64_t id;
    std::string want;
  } refused[] = {
      {nullptr, 1, "vm not found"},
      {&web, 0, "invalid device id"},
      {&web, -4, "invalid device id"},
      {&web, 3, "pci device not found on this server"},
      {&web, 9, "pci device not found on this server"},
  };
  // Device 3 exists but sits on n2, and id 9 does not exist at all. Both give the same message
  // because PCIAttach looks the device up by its id and the VM's node together.
  for (const auto& c : refused) EXPECT_EQ(PCIAttach(c.vm, c.id, kAdmin).error().message(), c.want);
  // No refused call may leave an allocation behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_pci WHERE vm != ?", ""), 0);

  auto a = PCIAttach(&web, 1, kAdmin);
  ASSERT_TRUE(a) << a.error().message();
  // web is stopped, so the device waits for its next start and no reboot is asked for.
  EXPECT_FALSE(a->RebootRequired);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "PCI device allocated: 0000:41:00.0 (GPU)"), 1);
  // Held already, also by the same VM: the holder is named.
  EXPECT_EQ(PCIAttach(&web, 1, kAdmin).error().message(), "pci device is already allocated to another vm: web");
  // db asking for web's GPU gets the same refusal, with web named as the holder.
  EXPECT_EQ(PCIAttach(&db, 1, kAdmin).error().message(), "pci device is already allocated to another vm: web");
  auto b = PCIAttach(&db, 2, kAdmin);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->RebootRequired);
  // Count reads back the created column here; a nonzero value shows that the attach stamped the
  // row.
  EXPECT_GT(Count("SELECT created FROM vm_pci WHERE vm = ?", "db"), 0);

  auto list = ListPCIAvailable(&web, kAdmin);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& d : *list) got.push_back(d.PCIAddress + " " + d.Description + " " + d.AllocatedVM);
  // Rows come ordered by PCI address, so 0000:03:00.0 precedes 0000:41:00.0; n2's device is absent
  // because only web's node is listed.
  EXPECT_EQ(got, (std::vector<std::string>{"0000:03:00.0 NIC db", "0000:41:00.0 GPU web"}));

  // Count is used here to read each allocation's id, which is the value PCIDetach takes.
  const int64_t mine = Count("SELECT id FROM vm_pci WHERE vm = ?", "web");
  const int64_t theirs = Count("SELECT id FROM vm_pci WHERE vm = ?", "db");
  EXPECT_EQ(PCIDetach(&web, 0).error().message(), "invalid allocation id");
  // The allocation exists but belongs to db; the lookup also matches on the VM, so web cannot
  // remove it.
  EXPECT_EQ(PCIDetach(&web, theirs).error().message(), "pci allocation not found for this vm");
  auto d = PCIDetach(&web, mine);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->RebootRequired);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm_pci WHERE vm = ?", "web"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "PCI device removed: 0000:41:00.0 (GPU)"), 1);
  // db is running, so removing its NIC asks for a reboot; after this no device on n1 is held.
  EXPECT_TRUE(PCIDetach(&db, theirs)->RebootRequired);
  // The front row is the NIC at 0000:03:00.0, just released.
  EXPECT_TRUE(ListPCIAvailable(&web, kAdmin)->front().AllocatedVM.empty());
}

// A row with an empty VM name makes the holder lookup find no holder, so PCIAttach reaches its
// insert. The unique device column rejects that insert, and the failure comes back wrapped as a
// database error.
TEST_F(PCI, TheDeviceColumnRefusesASecondHolder) {
  // What two attachments at once meet after both passed the check.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm_pci", {{"vm", ""}, {"pci_device_id", 2}}));
  auto web = LoadVM("web");
  auto r = PCIAttach(&web, 2, kAdmin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDatabase)) << r.error().message();
}

}  // namespace
}  // namespace vmops
