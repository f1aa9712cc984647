// A VM's data disks: resize, add, delete, and which one is the system disk.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/disk.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// Image types live as files handled by qemu-img; every other type is treated as a logical volume.
bool IsImage(const std::string& type) { return type == "flatfile" || type == "qcow2"; }

// Matches on both id and owner, so an id that belongs to another VM yields ErrDiskNotFound rather
// than a database error.
base::Result<models::VMDisk> LoadDisk(const models::VM& vm, int64_t id) {
  auto d = db::Get<models::VMDisk>("SELECT * FROM vm_disks WHERE id = ? AND owner = ?", id, vm.Username);
  if (!d) {
    if (base::Is(d.error(), db::ErrNoRows)) return base::Fail(ErrDiskNotFound);
    return base::Fail(DbError(d.error()));
  }
  return *d;
}

// The volume group a volume command acts on: the location's own for LVM
// locations, "vg0" for a location of no known type.
std::string Group(const vmscript::DiskDir& loc) {
  // Any type other than lvm or lvmthin, including an unprefixed dir, gives "vg0".
  return loc.type == "lvmthin" || loc.type == "lvm" ? vmscript::VolumeGroup(loc.path) : "vg0";
}

}  // namespace

base::Result<models::Task> DiskResize(const models::VM* vm, int64_t disk_id, int64_t new_mb) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (disk_id < 1) return base::Fail(ErrInvalidDiskID);
  // Sizes are in MB, so the smallest accepted target is 1024 MB.
  if (new_mb < 1024) return base::Fail(ErrDiskTooSmall);
  // The plan quota is a GB string; text that does not parse gives 0, so every size is then over
  // quota. With "20" the cap is 20480 MB: 20480 passes and 20481 fails.
  const int64_t quota_gb = base::ParseInt(base::Trim(vm->PlanDiskQuota)).value_or(0);
  if (new_mb > quota_gb * 1024)
    return base::Fail(base::Error(fmt::format("{}: {} GB", ErrOverQuota.text, quota_gb)).With(ErrOverQuota));
  auto disk = LoadDisk(*vm, disk_id);
  if (!disk) return base::Fail(disk.error());
  const int64_t now = disk->Size;
  if (new_mb == now) return base::Fail(ErrSameSize);
  const bool shrink = new_mb < now;

  const auto loc = vmscript::ParseDiskDir(disk->Dir);
  std::string s, name;
  services::AddCmdInfo(s, fmt::format("{} disk from {} MB to {} MB", shrink ? "Shrinking" : "Expanding", now, new_mb));
  if (IsImage(loc.type)) {
    // The description names the file without its extension, so that the
    // completion hook finds the disk's file name as its last part.
    name = loc.path + "/" + disk->File;
    const std::string path = ShellQuoteIfNeeded(vmscript::DiskFilePath(disk->Dir, disk->File));
    // qemu-img refuses to reduce an image without --shrink; the M suffix makes new_mb a size in
    // mebibytes.
    if (shrink)
      s += fmt::format("qemu-img resize --shrink {} {}M || taskFail 'Failed to shrink disk';\n", path, new_mb);
    else
      s += fmt::format("qemu-img resize {} {}M || taskFail 'Failed to expand disk';\n", path, new_mb);
  } else {
    name = "/dev/" + Group(loc) + "/" + disk->File;
    // The output is captured and echoed, and a nonzero exit fails the task unless the output says
    // "matches existing size", so a volume already at the target counts as done; lvreduce gets -f
    // so it does not stop to ask for confirmation.
    s += fmt::format(
        "output=$({} -q {}-L {}M {} 2>&1); rc=$?; echo \"$output\"; if [ $rc -ne 0 ]; then echo \"$output\" | grep -q "
        "'matches existing size' || taskFail 'Failed to {} disk'; fi;\n",
        shrink ? "lvreduce" : "lvextend", shrink ? "-f " : "", new_mb, ShellQuoteIfNeeded(name),
        shrink ? "shrink" : "expand");
  }
  services::AddCmdInfo(s, "Complete");
  return QueueVMTask(*vm, tasks::DescResize(!shrink, name, now, new_mb),
                     fmt::format("Disk {} from {} MB to {} MB", shrink ? "Shrink" : "Expand", now, new_mb), s);
}

base::Result<DiskAddResult> DiskAdd(const models::VM* vm, const std::string& location, int64_t gb) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (location.empty()) return base::Fail(ErrLocationRequired);
  if (gb < 1) return base::Fail(ErrAddTooSmall);
  // diskpaths is the node's comma-separated list of locations it offers.
  auto paths = db::Get<std::string>("SELECT diskpaths FROM nodes WHERE hostname = ?", vm->Node);
  if (!paths) {
    if (base::Is(paths.error(), db::ErrNoRows)) return base::Fail(ErrNodeNotFound);
    return base::Fail(DbError(paths.error()));
  }
  bool offered = false;
  for (const auto& p : base::Split(*paths, ","))
    if (!paths->empty() && p == location) offered = true;
  if (!offered) return base::Fail(ErrInvalidLocation);

  auto files = db::Select<std::string>("SELECT file FROM vm_disks WHERE owner = ?", vm->Username);
  if (!files) return base::Fail(DbError(files.error()));
  const std::string prefix = vm->Username + "_disk";
  int64_t n = 0;
  // The next number is the highest integer suffix plus one: web_disk1 and web_disk3 give
  // web_disk4, no disks give web_disk1, and suffixes that do not parse are ignored.
  for (const auto& f : *files) {
    if (!f.starts_with(prefix)) continue;
    if (auto v = base::ParseInt(std::string_view(f).substr(prefix.size())); v && *v > n) n = *v;
  }
  const std::string file = fmt::format("{}{}", prefix, n + 1);
  // The row is written before the script is queued, with its size stored in MB (gb * 1024) as a
  // data disk.
  auto id = db::Insert("vm_disks", {{"owner", vm->Username},
                                    {"dir", location},
                                    {"file", file},
                                    {"size", gb * 1024},
                                    {"disk_type", "D"},
                                    {"drbd_active", 0}});
  if (!id) return base::Fail(DbError(id.error()));

  const auto loc = vmscript::ParseDiskDir(location);
  std::string s;
  services::AddCmdInfo(s, fmt::format("Creating disk {} ({} GB)", file, gb));
  if (IsImage(loc.type)) {
    // A flatfile location gets a raw image; a qcow2 location gets qcow2 format.
    s += fmt::format("qemu-img create -f {} {} {}G || taskFail 'Failed to create disk';\n",
                     loc.type == "qcow2" ? "qcow2" : "raw",
                     ShellQuoteIfNeeded(vmscript::DiskFilePath(location, file)), gb);
  } else if (loc.type == "lvmthin") {
    // A thin location's volumes live in its thin pool, as the system disk
    // made at creation does: a thick volume would take the space at once
    // and from outside the pool.
    const std::string g = ShellQuoteIfNeeded(vmscript::VolumeGroup(loc.path));
    // The pool is named after its group: a group of vg0 gives --thinpool vg0/thin_vg0.
    s += fmt::format("lvcreate -V {}G -n {} --thinpool {}/thin_{} || taskFail 'Failed to create disk';\n", gb, file, g,
                     g);
  } else {
    // An lvm location takes the group from its path; any other type takes it from the whole
    // location string.
    const std::string g = ShellQuoteIfNeeded(loc.type == "lvm" ? vmscript::VolumeGroup(loc.path)
                                                               : vmscript::VolumeGroup(location));
    s += fmt::format("lvcreate -L {}G -n {} {} || taskFail 'Failed to create disk';\n", gb, file, g);
  }
  services::AddCmdInfo(s, "Complete");
  auto task = QueueVMTask(*vm, tasks::DescCreateDisk(file, gb), fmt::format("Added disk {} ({} GB)", file, gb), s);
  if (!task) return base::Fail(task.error());
  // Returns both the queued task and the id of the new vm_disks row.
  return DiskAddResult{*task, *id};
}

base::Result<models::Task> DiskDelete(const models::VM* vm, int64_t disk_id) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (disk_id < 1) return base::Fail(ErrInvalidDiskID);
  auto disk = LoadDisk(*vm, disk_id);
  if (!disk) return base::Fail(disk.error());
  // The system disk can't be deleted; DiskSetOS has to move that role to another disk first.
  if (disk->DiskType == "OS") return base::Fail(ErrDeleteOSDisk);

  const auto loc = vmscript::ParseDiskDir(disk->Dir);
  const std::string path = ShellQuoteIfNeeded(vmscript::DiskFilePath(disk->Dir, disk->File));
  std::string s;
  services::AddCmdInfo(s, fmt::format("Ejecting disk {} from VM", disk->File));
  // An eject failure is ignored, so the deletion step runs either way.
  s += fmt::format("/usr/bin/vm disk-eject {} {} || true;", ShellQuoteIfNeeded(vm->Username), path);
  services::AddCmdInfo(s, fmt::format("Deleting disk {}", disk->File));
  if (IsImage(loc.type))
    s += fmt::format("rm -f {} || taskFail 'Failed to delete disk';", path);
  else
    s += fmt::format("lvremove -f {} || taskFail 'Failed to delete disk';", path);
  services::AddCmdInfo(s, "Complete");
  // The task description gets both the file name and the row id.
  return QueueVMTask(*vm, tasks::DescDiskDelete(disk->File, disk->ID),
                     fmt::format("Deleted disk {} ({} MB)", disk->File, disk->Size), s);
}

// Changes only the database, at once and with no task, and only while the VM is stopped.
base::Status DiskSetOS(const models::VM* vm, int64_t disk_id) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (disk_id < 1) return base::Fail(ErrInvalidDiskID);
  if (vm->Status != "stopped") return base::Fail(ErrMustBeStopped);
  // Counts on id and owner together, so another VM's disk id reads as not found.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM vm_disks WHERE id = ? AND owner = ?", disk_id, vm->Username);
  if (!n) return base::Fail(DbError(n.error()));
  if (*n == 0) return base::Fail(ErrDiskNotFound);
  // One transaction: a failure half-way must not leave the VM without a
  // system disk.
  auto moved = db::WithTx([&](db::Tx& tx) -> base::Status {
    // Every disk is reset before the one is marked, which leaves exactly one OS disk; in the
    // reverse order the reset would clear the new mark.
    if (auto r = tx.Exec("UPDATE vm_disks SET disk_type = 'D' WHERE owner = ?", vm->Username); !r)
      return base::Fail(WrapDB("reset disk types", r.error()));
    if (auto r = tx.Exec("UPDATE vm_disks SET disk_type = 'OS' WHERE id = ? AND owner = ?", disk_id, vm->Username); !r)
      return base::Fail(WrapDB("set os disk", r.error()));
    return {};
  });
  if (!moved) return base::Fail(moved.error());
  AuditLog(vm->Username, fmt::format("Set disk {} as OS disk", disk_id), 0);
  return {};
}

}  // namespace vmops
