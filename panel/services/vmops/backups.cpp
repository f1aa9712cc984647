// Backup creation, restore and deletion as task scripts, and the VM's own
// backup list.
#include "panel/services/vmops/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <optional>

#include "panel/db/db.h"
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

// Separator between a disk's file name and the creation time in every backup name built here, and
// the point where WithoutBackupSuffix cuts.
constexpr std::string_view kBackupMark = "_backup_";
// Disk sizes are kept in MiB, while the catalogue entries record bytes.
constexpr int64_t kMiB = 1048576;

// The backup row a restore or deletion names, of the VM's own account.
struct StoredBackup {
  // The fields mirror the columns FindBackup selects.
  int64_t ID = 0;
  std::string Filename, Owner, Type, Node;
  // Flags that the code treats as set only when equal to 1.
  int Deletable = 0, Compressed = 0;
  int64_t DeleteAfterTime = 0, CreatedAt = 0;
};

// Looks the backup up by exact file name within the VM's own rows, so another account's backup
// reads as invalid.
base::Result<StoredBackup> FindBackup(const models::VM& vm, const std::string& filename) {
  auto rows = db::Query(
      "SELECT id, filename, owner, backup_type, node, compressed, created_at, deletable, delete_after_time "
      "FROM backups WHERE filename = ? AND owner = ? LIMIT 1",
      filename, vm.Username);
  if (!rows) return base::Fail(DbError(rows.error()));
  if (rows->rows.empty()) return base::Fail(ErrInvalidBackup);
  const auto& r = rows->rows[0];
  StoredBackup b;
  b.ID = servermon::CellInt(r[0]);
  b.Filename = CellText(r[1]);
  b.Owner = CellText(r[2]);
  b.Type = CellText(r[3]);
  b.Node = CellText(r[4]);
  b.Compressed = static_cast<int>(servermon::CellInt(r[5]));
  b.CreatedAt = servermon::CellInt(r[6]);
  b.Deletable = static_cast<int>(servermon::CellInt(r[7]));
  b.DeleteAfterTime = servermon::CellInt(r[8]);
  return b;
}

// A backup's file name without the "_backup_<time>..." suffix the creation
// gave it; a name without one is kept whole.
base::Error MissingFilename() {
  return base::Error(fmt::format("{}: missing filename", ErrInvalidBackup.text)).With(ErrInvalidBackup);
}

std::string WithoutBackupSuffix(std::string_view name) {
  // rfind takes the last mark, so "disk1_backup_42.img" becomes "disk1"; everything after the mark
  // goes, extension included.
  auto at = name.rfind(kBackupMark);
  return std::string(at == std::string_view::npos ? name : name.substr(0, at));
}

std::string AfterLastSlash(std::string_view name) {
  // "/dev/vg/disk1" gives "disk1"; a name without a slash stays whole.
  auto at = name.rfind('/');
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// Finds this VM's disk row with that file name. Any lookup failure is reported as
// ErrNoOriginalDisk carrying the underlying message.
base::Result<models::VMDisk> OriginalDisk(const models::VM& vm, const std::string& file) {
  auto d = db::Get<models::VMDisk>("SELECT * FROM vm_disks WHERE file = ? AND owner = ? LIMIT 1", file, vm.Username);
  if (!d)
    return base::Fail(
        base::Error(fmt::format("{}: {}", ErrNoOriginalDisk.text, d.error().message())).With(ErrNoOriginalDisk));
  return *d;
}

// The device or file the disk's data lives in, as the restore writes it.
std::string RestoreTarget(const models::VMDisk& d) {
  const auto loc = vmscript::ParseDiskDir(d.Dir);
  if (loc.type == "lvmthin") return fmt::format("/dev/{}/{}", vmscript::VolumeGroup(loc.path), d.File);
  return vmscript::DiskFilePath(d.Dir, d.File);
}

base::Result<models::Node> LoadNode(const std::string& hostname) {
  auto n = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", hostname);
  if (!n) return base::Fail(DbError(n.error()));
  return *n;
}

// A migrating VM, or one with a blocking task in the queue, can take no backup or restore.
base::Status CheckSchedulable(const models::VM& vm) {
  if (vm.Status == "migrating") return base::Fail(ErrMigrating);
  auto busy = HasBlockingTask(vm.Username);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Fail(ErrTaskQueued);
  return base::Ok();
}

const char* CreateDescription(const std::string& type) {
  if (type == "archive") return tasks::kDescArchiveBackup;
  if (type == "s3") return tasks::kDescS3Backup;
  return tasks::kDescBackup;
}

// The script steps backing up one disk, and the catalogue entry the
// completion hook records for it; false when the disk's location offers
// no backup of this type.
struct DiskStep {
  // Shell steps that each end with "|| exit", so a failed step stops the task.
  std::string script;
  // S3 steps set no entry.
  std::optional<tasks::BackupFile> entry;
};

// Returns an empty optional when the disk's layout and the type give no step. That covers S3 on a
// flatfile or qcow2 disk, and any layout other than lvmthin, flatfile and qcow2.
base::Result<std::optional<DiskStep>> BackupDisk(const models::VMDisk& d, const std::string& type,
                                                 const std::string& time,
                                                 const std::function<base::Result<std::string>()>& archive_path) {
  const auto loc = vmscript::ParseDiskDir(d.Dir);
  // Size 20480 gives 21474836480 bytes.
  const int64_t size = int64_t(d.Size) * kMiB;
  DiskStep step;
  // The archive path is asked for only in the archive branches, so other types never load the
  // node.
  auto archive_file = [&]() -> base::Result<std::string> {
    auto dir = archive_path();
    if (!dir) return base::Fail(dir.error());
    return fmt::format("{}/{}{}{}", *dir, d.File, kBackupMark, time);
  };
  if (loc.type == "lvmthin") {
    const std::string group = vmscript::VolumeGroup(loc.path);
    if (type == "snapshot") {
      const std::string snap = fmt::format("{}{}{}", d.File, kBackupMark, time);
      services::AddCmdInfo(step.script, "Creating snapshot of " + d.File);
      step.script += fmt::format("lvcreate -q -s -n {} /dev/{}/{} || exit;", snap, group, d.File);
      step.entry = tasks::BackupFile{fmt::format("/dev/{}/{}", group, snap), "snapshot", false, size};
    } else if (type == "archive") {
      auto file = archive_file();
      if (!file) return base::Fail(file.error());
      services::AddCmdInfo(step.script, "Creating archive of " + d.File);
      // The raw volume is read by dd in 4 MiB blocks and compressed with lzop, at the lowest
      // best-effort I/O priority.
      step.script += fmt::format("ionice -c2 -n7 dd if=/dev/{}/{} bs=4M | lzop > {} || exit;", group, d.File, *file);
      step.entry = tasks::BackupFile{*file, "archive", true, size};
    } else {
      services::AddCmdInfo(step.script, "S3 backup of " + d.File);
      // The S3 upload is handed to the vm tool.
      step.script += fmt::format("vm backup create --lv {}/{} || exit;", group, d.File);
    }
    return step;
  }
  if (loc.type != "flatfile" && loc.type != "qcow2") return std::optional<DiskStep>();
  const std::string source = vmscript::DiskFilePath(d.Dir, d.File);
  if (type == "snapshot") {
    // The copy sits in the disk's directory, with an extension chosen by format, as loc.path
    // followed by "disk1_backup_42.img" for a flatfile disk.
    const std::string copy =
        fmt::format("{}{}{}{}{}", loc.path, d.File, kBackupMark, time, loc.type == "qcow2" ? ".qcow2" : ".img");
    services::AddCmdInfo(step.script, "Creating snapshot of " + d.File);
    step.script += fmt::format("cp {} {} || exit;", source, copy);
    step.entry = tasks::BackupFile{copy, "snapshot", false, size};
  } else if (type == "archive") {
    auto file = archive_file();
    if (!file) return base::Fail(file.error());
    services::AddCmdInfo(step.script, "Creating archive of " + d.File);
    step.script += fmt::format("ionice -c2 -n7 lzop {} > {} || exit;", source, *file);
    step.entry = tasks::BackupFile{*file, "archive", true, size};
  } else {
    return std::optional<DiskStep>();
  }
  return step;
}

}  // namespace

// Builds one script from the steps of each chosen disk and queues it as a VM task. The catalogue
// entries go along as task vars under one shared timestamp.
base::Result<models::Task> BackupCreate(const models::VM* vm, const models::User* user, const std::string& type,
                                        const std::vector<int64_t>& disk_ids) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (!user) return base::Fail(ErrAccessDenied);
  if (type != "snapshot" && type != "archive" && type != "s3") return base::Fail(ErrInvalidBackupType);
  if (auto ok = CheckSchedulable(*vm); !ok) return base::Fail(ok.error());

  auto disks = db::Select<models::VMDisk>("SELECT * FROM vm_disks WHERE owner = ? ORDER BY dir, file", vm->Username);
  if (!disks) return base::Fail(DbError(disks.error()));
  if (disks->empty()) return base::Fail(ErrNoDisks);
  // An empty disk_ids means every disk; ids that match none of the VM's disks give
  // ErrNoValidDisks.
  if (!disk_ids.empty()) {
    std::erase_if(*disks, [&](const models::VMDisk& d) {
      return std::find(disk_ids.begin(), disk_ids.end(), int64_t(d.ID)) == disk_ids.end();
    });
    if (disks->empty()) return base::Fail(ErrNoValidDisks);
  }

  // Read once, and only when an archive needs it.
  std::optional<std::string> archive_dir;
  auto archive_path = [&]() -> base::Result<std::string> {
    if (!archive_dir) {
      auto node = LoadNode(vm->Node);
      if (!node) return base::Fail(node.error());
      archive_dir = node->ArchivePath;
    }
    return *archive_dir;
  };

  // One timestamp names every backup of this run.
  const std::string time = std::to_string(db::UnixTimestamp());
  tasks::SnapshotBackupVars vars;
  vars.Timestamp = time;
  std::string s;
  for (const auto& d : *disks) {
    auto step = BackupDisk(d, type, time, archive_path);
    if (!step) return base::Fail(step.error());
    // Disks with no step for this type are skipped without an error.
    if (!*step) continue;
    s += (*step)->script;
    if ((*step)->entry) vars.Backups.push_back(*(*step)->entry);
  }
  services::AddCmdInfo(s, "Complete");
  // The description depends on the type; the audit text is "Backup created: <type>".
  return QueueVMTask(*vm, CreateDescription(type), "Backup created: " + type, s, vars.ToJSON());
}

// Stops the VM, replaces the disk data with the backup's and starts the VM again, all in one
// queued task.
base::Result<models::Task> BackupRestore(const models::VM* vm, const models::User* user, const std::string& filename) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (filename.empty()) return base::Fail(MissingFilename());
  if (!user) return base::Fail(ErrAccessDenied);
  if (auto ok = CheckSchedulable(*vm); !ok) return base::Fail(ok.error());
  auto b = FindBackup(*vm, filename);
  if (!b) return base::Fail(b.error());
  // Non-admins cannot restore a backup older than the VM.
  if (user->Level != "admin" && b->CreatedAt < vm->CreatedAt) return base::Fail(ErrRestorePredatesVM);

  // Shutdown comes first so the disk is not in use while it is overwritten.
  std::string s = vmscript::BuildShutdownCommand(*vm, true, false);
  if (b->Type == "s3") {
    // An S3 filename is "<disk file>/<rest>" with an optional leading slash, so "/disk1/obj" maps
    // to disk disk1. No slash left after stripping is a format error.
    std::string_view key = b->Filename;
    if (key.starts_with('/')) key.remove_prefix(1);
    auto slash = key.find('/');
    if (slash == std::string_view::npos) return base::Fail(ErrS3PathFormat);
    auto disk = OriginalDisk(*vm, std::string(key.substr(0, slash)));
    if (!disk) return base::Fail(disk.error());
    services::AddCmdInfo(s, "Restoring from S3");
    s += fmt::format("vm backup restore --file {} --target {} || exit;", ShellQuoteIfNeeded(b->Filename),
                     ShellQuoteIfNeeded(RestoreTarget(*disk)));
  } else if (b->Type == "archive") {
    auto node = LoadNode(vm->Node);
    if (!node) return base::Fail(node.error());
    // The archive is read from the node's archive directory by its base name, whatever directory
    // the stored filename names. Its disk is that base name without the suffix.
    const std::string base_name = AfterLastSlash(b->Filename);
    auto disk = OriginalDisk(*vm, WithoutBackupSuffix(base_name));
    if (!disk) return base::Fail(disk.error());
    services::AddCmdInfo(s, "Restoring archived snapshot");
    // pv reports numeric progress every 5 seconds; lzop -d is added only for backups marked
    // compressed; dd conv=sparse leaves zero blocks unwritten.
    s += fmt::format("ionice -c2 -n7 pv -n -i 5 {}{} | dd conv=sparse of={} || exit;",
                     ShellQuoteIfNeeded(node->ArchivePath + "/" + base_name), b->Compressed == 1 ? " | lzop -d" : "",
                     ShellQuoteIfNeeded(RestoreTarget(*disk)));
  } else if (b->Type == "snapshot") {
    // A snapshot lives on its node, so it can restore only a VM still on that node.
    if (b->Node != vm->Node) return base::Fail(ErrOtherServer);
    // The suffix is stripped first, then the directory, so "/dev/vg/disk1_backup_42" and
    // "/data/disk1_backup_42.img" both give "disk1".
    auto disk = OriginalDisk(*vm, AfterLastSlash(WithoutBackupSuffix(b->Filename)));
    if (!disk) return base::Fail(disk.error());
    const std::string v = ShellQuoteIfNeeded(b->Filename);
    const std::string w = ShellQuoteIfNeeded(disk->File);
    const auto loc = vmscript::ParseDiskDir(disk->Dir);
    // The live disk goes only once the snapshot replacing it is known to be
    // there: a snapshot removed by hand must not cost the VM its disk.
    if (loc.type == "lvmthin") {
      services::AddCmdInfo(s, "Removing current logical volume");
      s += fmt::format("lvs {} >/dev/null 2>&1 || exit;lvremove -f /dev/{}/{};", v,
                       ShellQuoteIfNeeded(vmscript::VolumeGroup(loc.path)), w);
      services::AddCmdInfo(s, "Activating snapshot");
      // -Ky (ignore activation skip) lets the thin snapshot activate, which LVM otherwise skips by
      // default.
      s += fmt::format("lvchange -ay -Ky {} || exit;", v);
      services::AddCmdInfo(s, "Renaming snapshot");
      // Renamed to the disk's file name, so the VM's disk row now points at the restored data.
      s += fmt::format("lvrename {} {} || exit;", v, w);
    } else {
      const std::string p = ShellQuoteIfNeeded(vmscript::DiskFilePath(disk->Dir, disk->File));
      services::AddCmdInfo(s, "Removing current disk");
      // The file check before rm plays the part that lvs plays above.
      s += fmt::format("test -f {} || exit;rm -f {};", v, p);
      services::AddCmdInfo(s, "Restoring Disk");
      // Moving the copy uses up the snapshot, so its file is gone afterwards.
      s += fmt::format("mv {} {};", v, p);
    }
  } else {
    return base::Fail(ErrUnknownBackupType);
  }
  // The start script closes with the "Complete" stage itself.
  auto start = vmscript::BuildStartCommand(*vm);
  // The start script is appended so the VM comes back in the same task; its secrets are passed to
  // the queue apart from the script text.
  s += start.script;
  return QueueVMTask(*vm, tasks::DescRestoreBackup(filename), "Backup restore: " + filename, s, "", "", start.secrets);
}

// Queues removal of one backup on the node that holds it and records the backup id in the task
// vars.
base::Result<models::Task> BackupDelete(const models::VM* vm, const models::User* user, const std::string& filename) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (filename.empty()) return base::Fail(MissingFilename());
  if (!user) return base::Fail(ErrAccessDenied);
  auto b = FindBackup(*vm, filename);
  if (!b) return base::Fail(b.error());
  // Only backups flagged deletable with no positive delete_after_time can be removed here.
  if (b->Deletable != 1 || b->DeleteAfterTime > 0) return base::Fail(ErrNotDeletable);
  if (user->Level != "admin" && b->CreatedAt < vm->CreatedAt) return base::Fail(ErrDeletePredatesVM);

  // The filename is quoted once and used in every branch.
  const std::string q = ShellQuoteIfNeeded(filename);
  std::string s;
  if (b->Type == "s3") {
    services::AddCmdInfo(s, "Removing S3 backup");
    s += fmt::format("vm backup delete {};", q);
  } else if (b->Type == "archive") {
    services::AddCmdInfo(s, "Removing archive");
    s += fmt::format("rm -f {};", q);
  } else if (b->Type == "snapshot") {
    services::AddCmdInfo(s, "Removing snapshot");
    // A snapshot of an image disk is a copy of the file, which lvremove
    // would leave behind.
    const bool image_copy = filename.ends_with(".img") || filename.ends_with(".qcow2");
    s += fmt::format("{} {};", image_copy ? "rm -f" : "lvremove -f", q);
  } else {
    return base::Fail(ErrUnknownBackupType);
  }
  services::AddCmdInfo(s, "Complete");

  // Submitted directly rather than through QueueVMTask, with Server set to the backup's node,
  // which may differ from the VM's; no migration or queue check is made.
  auto task = services::SubmitTask({.Type = "vm",
                                    .Desc = tasks::DescDeleteBackup(filename),
                                    .Server = b->Node,
                                    .Owner = vm->Username,
                                    .Admin = user->Username,
                                    .Script = s,
                                    .Vars = tasks::DeleteBackupVars{b->ID}.ToJSON()});
  if (!task) return base::Fail(DbError(task.error()));
  // The audit row carries the new task's id.
  AuditLog(vm->Username, "Backup deleted: " + filename, task->ID);
  return task;
}

base::Result<BackupList> ListBackups(const models::VM* vm, int limit) {
  if (!vm) return base::Fail(ErrVMNotFound);
  // A non-positive limit means 200.
  if (limit <= 0) limit = 200;
  BackupList out;
  auto rows = db::Select<backups::Backup>("SELECT * FROM backups WHERE owner = ? ORDER BY created_at DESC LIMIT ?",
                                 vm->Username, limit);
  if (!rows) return base::Fail(DbError(rows.error()));
  out.Rows = std::move(*rows);
  // Total counts every backup of the VM, not only the rows returned.
  auto total = db::Get<int64_t>("SELECT COUNT(*) FROM backups WHERE owner = ?", vm->Username);
  if (!total) return base::Fail(DbError(total.error()));
  out.Total = *total;
  return out;
}

// Some fields are renamed in the JSON: Created becomes "created", Server becomes "server" and
// TaskID becomes "taskid".
boost::json::array OwnBackupsJSON(const std::vector<backups::Backup>& rows) {
  boost::json::array out;
  for (const auto& b : rows)
    out.push_back(boost::json::object{{"id", b.ID},
                                      {"owner", b.Owner},
                                      {"created", b.Created},
                                      {"filename", b.Filename},
                                      {"comment", b.Comment},
                                      {"server", b.Server},
                                      {"type", b.Type},
                                      {"deletable", b.Deletable},
                                      {"delete_after_time", b.DeleteAfterTime},
                                      {"taskid", b.TaskID},
                                      {"compressed", b.Compressed},
                                      {"size", b.Size}});
  return out;
}

}  // namespace vmops
