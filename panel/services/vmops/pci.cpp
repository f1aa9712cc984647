// PCI devices of a node handed to one of its VMs. The start script passes
// the VM's devices through, so a change acts at the VM's next start.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/access/access.h"
#include "panel/services/vmops/internal.h"

namespace vmops {

namespace {

// The name of the VM holding a device as caller may be shown it. An
// allocation left by a VM row that is gone names nobody's VM.
base::Result<std::string> HolderAsShown(const std::string& holder, const models::User& caller) {
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", holder);
  if (!vm && !base::Is(vm.error(), db::ErrNoRows)) return base::Fail(DbError(vm.error()));
  models::VM row;
  if (vm) row = std::move(*vm);
  row.Username = holder;
  return acl::ShownDeviceHolder(caller, row);
}

}  // namespace

base::Result<std::vector<models::PCIDevice>> ListPCIAvailable(const models::VM* vm, const models::User& caller) {
  if (!vm) return base::Fail(ErrVMNotFound);
  auto devices = db::Select<models::PCIDevice>(
      "SELECT d.*, COALESCE(v.vm, '') AS allocated_vm FROM pci_devices d LEFT JOIN vm_pci v ON v.pci_device_id = d.id "
      "WHERE d.node = ? ORDER BY d.pci_address",
      vm->Node);
  if (!devices) return base::Fail(DbError(devices.error()));
  for (models::PCIDevice& d : *devices) {
    if (d.AllocatedVM.empty()) continue;
    auto shown = HolderAsShown(d.AllocatedVM, caller);
    if (!shown) return base::Fail(shown.error());
    d.AllocatedVM = std::move(*shown);
  }
  return *devices;
}

base::Result<PCIAttachResult> PCIAttach(const models::VM* vm, int64_t device_id, const models::User& caller) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (device_id <= 0) return base::Fail(ErrInvalidDeviceID);
  auto device = db::Get<models::PCIDevice>("SELECT * FROM pci_devices WHERE id = ? AND node = ?", device_id, vm->Node);
  if (!device) {
    if (base::Is(device.error(), db::ErrNoRows)) return base::Fail(ErrPCINotFound);
    return base::Fail(DbError(device.error()));
  }
  auto holder = db::Get<std::string>("SELECT vm FROM vm_pci WHERE pci_device_id = ?", device_id);
  if (holder && !holder->empty()) {
    auto held_by = HolderAsShown(*holder, caller);
    if (!held_by) return base::Fail(held_by.error());
    return base::Fail(base::Error(fmt::format("{}: {}", ErrPCIAllocated.text, *held_by)).With(ErrPCIAllocated));
  }
  if (!holder && !base::Is(holder.error(), db::ErrNoRows)) return base::Fail(DbError(holder.error()));
  // Two attachments at once both pass the check above; the table's unique
  // device column refuses the second.
  if (auto r = db::Exec("INSERT INTO vm_pci (vm, pci_device_id, created) VALUES (?, ?, ?)", vm->Username, device_id,
                        db::UnixTimestamp());
      !r)
    return base::Fail(DbError(r.error()));
  AuditLog(vm->Username, fmt::format("PCI device allocated: {} ({})", device->PCIAddress, device->Description), 0);
  return PCIAttachResult{vm->Status == "running"};
}

base::Result<PCIDetachResult> PCIDetach(const models::VM* vm, int64_t allocation_id) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (allocation_id <= 0) return base::Fail(ErrInvalidAllocationID);
  auto a = db::Get<models::VMPCIAllocation>(
      "SELECT vp.id, vp.vm, vp.pci_device_id, vp.created, pd.pci_address, pd.vendor_id, pd.device_id, pd.description, "
      "pd.iommu_group FROM vm_pci vp JOIN pci_devices pd ON pd.id = vp.pci_device_id WHERE vp.id = ? AND vp.vm = ?",
      allocation_id, vm->Username);
  if (!a) {
    if (base::Is(a.error(), db::ErrNoRows)) return base::Fail(ErrAllocationNotFound);
    return base::Fail(DbError(a.error()));
  }
  if (auto r = db::Exec("DELETE FROM vm_pci WHERE id = ?", allocation_id); !r) return base::Fail(DbError(r.error()));
  AuditLog(vm->Username, fmt::format("PCI device removed: {} ({})", a->PCIAddress, a->Description), 0);
  return PCIDetachResult{vm->Status == "running"};
}

}  // namespace vmops
