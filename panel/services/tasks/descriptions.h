// Task descriptions and task variables: the contract between the operations
// that create tasks and the completion hooks that read them. The engine picks
// a task's hook from its type and the first words of its description, so a
// description is written here and nowhere else; variables are JSON objects
// written by To and read back by the matching Parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tasks {

// ---- "vm" tasks (owner: the VM's user name) ----
std::string DescDeleteVM(std::string_view vm);                    // VM_Delete_VM
std::string DescDiskDelete(std::string_view file, int64_t disk);  // VM_Disk_Delete: "Disk_Delete %s [%d]"
std::string DescInstall(std::string_view tmpl);                   // VM_Install
inline constexpr const char* kDescStartingVM = "Starting VM";     // VM_Starting
inline constexpr const char* kDescStoppingVM = "Stopping VM";     // VM_Stopping
inline constexpr const char* kDescReboot = "Reboot";              // VM_Reboot
// VM_Expand / VM_Shrink: "%s %s from %d MB to %d MB"
std::string DescResize(bool expand, std::string_view disk_path, int64_t from_mb, int64_t to_mb);
// VM_Transfer: "Transfer <vm> to <node>" [+ " will be started"]
std::string DescTransfer(std::string_view vm, std::string_view node, bool start_after);
std::string DescDeleteBackup(std::string_view file);                 // VM_Delete_Backup
inline constexpr const char* kDescS3Backup = "S3 Backup";            // VM_S3
inline constexpr const char* kDescBackup = "Backup";                 // VM_Backup
inline constexpr const char* kDescArchiveBackup = "Archive Backup";  // VM_Archive_Backup
std::string DescRestoreBackup(std::string_view file);                // VM_Restore
std::string DescEraseBackup(std::string_view file);                  // VM_Erase
// No hook.
inline constexpr const char* kDescCreatingVM = "Creating VM";
std::string DescInstallingTemplate(std::string_view tmpl);
std::string DescBatch(std::string_view desc, int i, int n);  // "%s (%d/%d)"
inline constexpr const char* kDescResetPassword = "Reset Password";
std::string DescCreateDisk(std::string_view file, int64_t gb);  // "Create_Disk %s (%d GB)"

// ---- "server" tasks (owner: the node's host name, or the account for ISOs) ----
std::string DescTemplateDownload(std::string_view tmpl);  // SERVER_Template
std::string DescVerifyTemplate(std::string_view tmpl);    // SERVER_Verify
std::string DescReVerifyTemplate(std::string_view tmpl);  // SERVER_ReVerify_Template
std::string DescISODownload(std::string_view file);       // SERVER_ISO
inline constexpr const char* kDescInstallServer = "Install Server";
std::string DescCPUPin(std::string_view vm);    // no hook
std::string DescCPUReset(std::string_view vm);  // no hook

// ---- "ct" tasks (owner: the acting account) ----
std::string DescCreateContainer(std::string_view name);   // CT_Create
std::string DescStartContainer(std::string_view name);    // CT_Start
std::string DescStopContainer(std::string_view name);     // CT_Stop
std::string DescRestartContainer(std::string_view name);  // CT_Restart
std::string DescDeleteContainer(std::string_view name);   // CT_Delete
std::string DescUpdateImage(std::string_view name);       // CT_Update_Image

// ---- variables ----

// VM_Install: the reinstallation's disks.
struct InstallVars {
  std::string Template;
  int64_t OldDiskID = 0;
  std::string DataDisk;  // the old system disk kept under this name; empty when not kept
  int64_t DiskSize = 0;  // MB
  std::string DiskDir;
  std::string ToJSON() const;  // {"template","old_disk_id","data_disk","disk_size","disk_dir"}
  static base::Result<InstallVars> Parse(std::string_view text);
};

// VM_Delete_Backup.
struct DeleteBackupVars {
  int64_t BackupID = 0;
  std::string ToJSON() const;  // {"backup_id"}
  static base::Result<DeleteBackupVars> Parse(std::string_view text);
};

// VM_Backup (and "Archive Backup"): the files a snapshot backup wrote.
struct BackupFile {
  std::string Filename, Type;
  bool Compressed = false;
  int64_t Size = 0;  // bytes
};
struct SnapshotBackupVars {
  std::vector<BackupFile> Backups;
  std::string Timestamp;  // Unix seconds in decimal
  // {"backups":[{"filename","type","compressed","size"}],"timestamp"}
  std::string ToJSON() const;
  static base::Result<SnapshotBackupVars> Parse(std::string_view text);
};

}  // namespace tasks
