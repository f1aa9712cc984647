// Reinstallation from a template: the system disk is replaced under its
// own name, the old one kept as a data disk or removed.
#include <fmt/format.h>

#include <set>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/disk.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// Describes one disk location. Path serves the file kinds and Volume serves lvmthin.
struct Disk {
  std::string type, dir;  // dir: the location's path, used as written
  std::string group;      // lvmthin only
  std::string ext, format;
  // Joins dir, file and ext with nothing in between, so dir must end in its separator. For example
  // "/data/" + "web_disk1" + ".qcow2" gives "/data/web_disk1.qcow2".
  std::string Path(const std::string& file) const { return ShellQuoteIfNeeded(dir + file + ext); }
  std::string Volume(const std::string& file) const {
    // For example, group "vg0" and file "web_disk1" give "/dev/vg0/web_disk1".
    return "/dev/" + ShellQuoteIfNeeded(group) + "/" + ShellQuoteIfNeeded(file);
  }
};

// The first "<vm>_disk<n>" from n = number of disks + 1 that no disk of the
// VM carries.
std::string KeptName(const std::string& vm, const std::vector<models::VMDisk>& disks) {
  std::set<std::string> taken;
  for (const auto& d : disks) taken.insert(d.File);
  // Example: the disks web_disk1 and web_disk3 make n start at 3. web_disk3 is taken, so the
  // result is web_disk4. The set is finite, so the loop always returns.
  for (size_t n = disks.size() + 1;; ++n) {
    std::string name = fmt::format("{}_disk{}", vm, n);
    if (!taken.contains(name)) return name;
  }
}

// Builds the task's script in this order: power off, rename or remove the old disk, create the new
// disk from the template volume, resize it, and, for UEFI, reset the firmware variables. Install
// appends the start command after this.
std::string Script(const models::VM& vm, const Disk& d, const models::VMDisk& os, const std::string& kept,
                   const std::string& tmpl, int64_t mb, bool uefi) {
  // The tests expect "Powering off server" in this output and no "Attempting graceful shutdown".
  std::string s = vmscript::BuildShutdownCommand(vm, true, false);
  // Quoted as a single shell word so grep -E gets the whole pattern.
  const std::string pattern = base::ShellQuote(TemplateVolumePattern(tmpl));
  const bool lvm = d.type == "lvmthin";
  if (!kept.empty()) {
    services::AddCmdInfo(s, "Renaming old OS disk to " + kept);
    // If the old volume is gone but the kept name already exists, the step passes. A script that
    // has already renamed the disk therefore passes this step again, and it fails only when
    // neither name exists.
    if (lvm)
      s += fmt::format(
          "if lvs {0} &>/dev/null; then lvrename {0} {1} || taskFail 'Failed to rename old OS disk'; "
          "elif ! lvs {1} &>/dev/null; then taskFail 'Old OS disk not found'; fi;",
          d.Volume(os.File), d.Volume(kept));
    else
      s += fmt::format(
          "if [ -f {0} ]; then mv {0} {1} || taskFail 'Failed to rename old OS disk'; "
          "elif [ ! -f {1} ]; then taskFail 'Old OS disk not found'; fi;",
          d.Path(os.File), d.Path(kept));
  } else {
    services::AddCmdInfo(s, "Removing old OS disk");
    // Failures of the removal are ignored, and rm -f does not fail on a missing file.
    if (lvm)
      s += fmt::format("lvremove -f {} 2>/dev/null || true;", d.Volume(os.File));
    else
      s += fmt::format("rm -f {};", d.Path(os.File));
  }

  if (lvm) {
    const std::string g = ShellQuoteIfNeeded(d.group);
    // Lists the LVs of the disk's group, keeps those matching the template pattern, and takes the
    // last one listed. No match fails the task.
    s += fmt::format("tpl_lv=$(lvs --noheadings -o lv_name {} 2>/dev/null | tr -d ' ' | grep -E {} | tail -1);", g,
                     pattern);
    s += "if [ -z \"$tpl_lv\" ]; then taskFail \"Template LV not found\"; fi;";
    s += "echo \"Using template LV: $tpl_lv\";";
    services::AddCmdInfo(s, "Creating new OS disk from template");
    // Frees the OS disk's name whatever the earlier step left behind, because lvcreate -n would
    // fail on a name that already exists.
    s += fmt::format("lvremove -f {} 2>/dev/null || true;", d.Volume(os.File));
    // Creates a thin snapshot of the template in the pool named "thin_<group>", for example
    // vg0/thin_vg0.
    s += fmt::format(
        "lvcreate -q -s -n {1} /dev/{0}/$tpl_lv --thinpool {0}/thin_{0} || taskFail \"Failed to create disk "
        "snapshot\";",
        g, ShellQuoteIfNeeded(os.File));
    // -K activates the volume even when the activation-skip flag that LVM puts on thin snapshots
    // is set.
    s += fmt::format("lvchange -ay -K {}/{};", g, ShellQuoteIfNeeded(os.File));
    // Grows the volume to the final size. A failed resize is ignored, which leaves the snapshot at
    // the template's size.
    s += fmt::format("lvresize -q -L {}M {} 2>/dev/null || true;", mb, d.Volume(os.File));
  } else {
    services::AddCmdInfo(s, "Creating new OS disk from template");
    // Unlike the lvmthin branch, this lists the LVs of every group, while the convert below reads
    // from /dev/vg0.
    s += fmt::format("tpl_lv=$(lvs --noheadings -o lv_name 2>/dev/null | tr -d ' ' | grep -E {} | tail -1);", pattern);
    s += "if [ -z \"$tpl_lv\" ]; then taskFail \"Template LV not found\"; fi;";
    s += "echo \"Using template LV: $tpl_lv\";";
    // Clears the old file name first. In the kept case the file has already been moved away.
    s += fmt::format("rm -f {};", d.Path(os.File));
    // Writes the raw template into the disk's own format, raw for flatfile and qcow2 for qcow2.
    s += fmt::format("qemu-img convert -f raw -O {0} /dev/vg0/$tpl_lv {1} || taskFail \"Failed to convert template to "
                     "{0}\";",
                     d.format, d.Path(os.File));
    s += fmt::format("qemu-img resize {} {}M 2>/dev/null || true;", d.Path(os.File), mb);
  }
  if (uefi) {
    services::AddCmdInfo(s, "Resetting UEFI boot variables");
    // Deletes the per-VM UEFI variables file under /home/<username>.
    s += fmt::format("rm -f /home/{}/OVMF_VARS.fd;", ShellQuoteIfNeeded(vm.Username));
  }
  return s;
}

}  // namespace

base::Result<InstallResult> Install(const models::VM* vm, const std::string& tmpl, const std::string& password,
                                    bool keep_old_disk) {
  // Every refusal up to the first write returns before anything is stored. The test
  // RefusesBeforeWritingAnything relies on this.
  if (!vm) return base::Fail(ErrVMNotFound);
  if (tmpl.empty()) return base::Fail(ErrTemplateRequired);
  if (!LongEnough(password)) return base::Fail(ErrPasswordLength);
  if (!HasAllClasses(password)) return base::Fail(ErrPasswordClasses);

  // The template must be complete on the VM's own node. A status that is not 'complete', or a row
  // on another node, both count as unavailable. If several archs qualify, LIMIT 1 takes one of
  // them.
  auto arch = db::Get<std::string>(
      "SELECT arch FROM template_status WHERE node = ? AND name = ? AND status = 'complete' LIMIT 1", vm->Node, tmpl);
  if (!arch) {
    if (base::Is(arch.error(), db::ErrNoRows)) return base::Fail(ErrTemplateNotAvailable);
    return base::Fail(DbError(arch.error()));
  }
  // A NULL settings column becomes '{}', so a template with no settings parses as empty and every
  // default applies.
  auto settings_text =
      db::Get<std::string>("SELECT COALESCE(settings, '{}') FROM templates WHERE name = ? AND arch = ?", tmpl, *arch);
  if (!settings_text) {
    // A status row with no matching templates row gives, for example, "invalid template: ghost
    // (amd64)".
    if (base::Is(settings_text.error(), db::ErrNoRows))
      return base::Fail(
          base::Error(fmt::format("{}: {} ({})", ErrInvalidTemplate.text, tmpl, *arch)).With(ErrInvalidTemplate));
    return base::Fail(DbError(settings_text.error()));
  }

  auto blocked = HasBlockingTask(vm->Username);
  if (!blocked) return base::Fail(blocked.error());
  if (*blocked) return base::Fail(ErrTaskQueued);
  if (vm->Status == "migrating") return base::Fail(ErrMigrating);

  // The ordering makes the first OS disk found the same on every call when a VM has more than one.
  auto disks = db::Select<models::VMDisk>("SELECT * FROM vm_disks WHERE owner = ? ORDER BY dir, file", vm->Username);
  if (!disks) return base::Fail(DbError(disks.error()));
  const models::VMDisk* os = nullptr;
  for (const auto& d : *disks)
    if (d.DiskType == "OS") {
      os = &d;
      break;
    }
  if (!os) return base::Fail(ErrNoOSDisk);
  const auto loc = vmscript::ParseDiskDir(os->Dir);
  // The location type is the prefix of the stored dir, for example "lvmthin:/dev/vg0/".
  if (loc.type != "lvmthin" && loc.type != "flatfile" && loc.type != "qcow2") return base::Fail(ErrReinstallUnsupported);
  // A dir such as "lvmthin" has a type but no path, so it is refused here.
  if (os->Dir.find(':') == std::string::npos) return base::Fail(ErrInvalidDiskPath);

  auto settings = ParseTemplateSettings(*settings_text);
  // A settings text that will not parse is reported as a database error with this context.
  if (!settings) return base::Fail(WrapDB("parse template settings", settings.error()));

  int64_t final_mb = os->Size;
  // DiskSize is in bytes and the disk size in MB. For example, 21474836480 / 1048576 = 20480,
  // which is larger than 10240, so the final size becomes 20480. A smaller template size never
  // shrinks the disk.
  if (settings->DiskSize > 0 && settings->DiskSize / 1048576 > final_mb) final_mb = settings->DiskSize / 1048576;

  // qcow2 locations use ".qcow2" and format qcow2; lvmthin and flatfile use ".img" and raw.
  Disk d{loc.type, loc.path, "", loc.type == "qcow2" ? ".qcow2" : ".img", loc.type == "qcow2" ? "qcow2" : "raw"};
  if (loc.type == "lvmthin") d.group = vmscript::VolumeGroup(loc.path);
  // An empty kept name makes Script remove the old disk instead of renaming it.
  const std::string kept = keep_old_disk ? KeptName(vm->Username, *disks) : "";
  // Only the exact text "UEFI" resets the firmware variables. A lowercase "uefi" is stored in the
  // bios column but does not trigger the reset.
  const std::string bios = settings->Bios.empty() ? "Legacy" : settings->Bios;
  std::string script = Script(*vm, d, *os, kept, tmpl, final_mb, bios == "UEFI");

  // The password is stored only in reset_password, in encrypted form; the password column is left
  // as it was.
  auto sealed = services::Encrypt(password);
  if (!sealed) return base::Fail(DbError(sealed.error()));
  auto or_default = [](const std::string& v, const char* def) { return v.empty() ? std::string(def) : v; };
  if (auto r = db::Exec(
          "UPDATE vm SET template = ?, bios = ?, driver_net = ?, driver_disk = ?, os_user = ?, kvm_enabled = ?, "
          "reset_password = ? WHERE username = ?",
          tmpl, bios, or_default(settings->DriverNet, "virtio"), or_default(settings->DriverDisk, "scsi"),
          or_default(settings->User, "root"), base::ToLower(tmpl).find("windows") != std::string::npos ? 1 : 0, *sealed,
          vm->Username);
      !r)
    return base::Fail(DbError(r.error()));
  // The row is read back after the update so the start command sees the new template, bios,
  // drivers and reset_password.
  auto stored = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", vm->Username);
  if (!stored) return base::Fail(DbError(stored.error()));
  // The start command comes back as script text plus secrets, and the secrets travel with the task
  // rather than inside the script.
  auto start = vmscript::BuildStartCommand(*stored);
  script += start.script;

  // The stored size is written only when the disk grows.
  if (final_mb > os->Size)
    if (auto r = db::Exec("UPDATE vm_disks SET size = ? WHERE id = ?", final_mb, os->ID); !r)
      return base::Fail(WrapDB("update os disk size", r.error()));

  // The vars carry the old disk's ID, the kept name, the final size and the stored dir for the
  // task.
  tasks::InstallVars vars{tmpl, os->ID, kept, final_mb, os->Dir};
  // task_error is empty, so a failed submit comes back as a database error.
  auto task =
      QueueVMTask(*vm, tasks::DescInstall(tmpl), "Install template " + tmpl, script, vars.ToJSON(), "", start.secrets);
  if (!task) return base::Fail(task.error());
  return InstallResult{*task, kept, final_mb};
}

}  // namespace vmops
