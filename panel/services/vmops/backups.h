// VM backups: a copy of each disk kept next to it on the node ("snapshot"),
// an lzop image in the node's archive directory ("archive"), or an object
// the node agent writes to S3 ("s3"). Create, restore and delete queue one
// bash script as a "vm" task and never touch the node themselves; the
// backups catalogue is written by the completion hooks the task
// descriptions select (panel/services/tasks/hooks_backup.cpp). Same
// threading and refusal rules as the rest of vmops (vmops.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "panel/models/models.h"
#include "panel/services/backups/backups.h"
#include "panel/services/vmops/disk_selection.h"
#include "pkg/base/error.h"

namespace vmops {

inline const base::Sentinel ErrAccessDenied{"access denied", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrInvalidBackupType{"invalid backup type", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoDisks{"no disks found for VM", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoValidDisks{"no valid disks selected", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidBackup{"invalid backup", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrUnknownBackupType{"unknown backup type", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrRestorePredatesVM{
    "this backup predates the current VM and can only be restored by an administrator",
    base::Kind::kPermissionDenied};
inline const base::Sentinel ErrDeletePredatesVM{
    "this backup predates the current VM and can only be deleted by an administrator", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrNoOriginalDisk{"failed to locate original disk for backup restoration",
                                              base::Kind::kInvalidArgument};
inline const base::Sentinel ErrS3PathFormat{"invalid S3 backup path format", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrOtherServer{
    "this snapshot was taken on a different server. Tavrinx is not able to restore this backup automatically",
    base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNotDeletable{"this backup cannot be deleted manually", base::Kind::kInvalidArgument};

// type: "snapshot", "archive" or "s3", exactly. An empty selection backs up
// every disk; disks whose location offers no such backup are skipped.
base::Result<models::Task> BackupCreate(const models::VM* vm, const models::User* user, const std::string& type,
                                        const std::vector<int64_t>& disk_ids);
// Stops the VM, writes the backup over its disk and starts it again; a
// failed restore leaves it stopped.
base::Result<models::Task> BackupRestore(const models::VM* vm, const models::User* user, const std::string& filename);
base::Result<models::Task> BackupDelete(const models::VM* vm, const models::User* user, const std::string& filename);

struct BackupList {
  int64_t Total = 0;  // every backup of the VM, whatever the limit
  std::vector<backups::Backup> Rows;  // newest first
};
// limit <= 0 reads 200.
base::Result<BackupList> ListBackups(const models::VM* vm, int limit);
// The rows as a VM's own list shows them: the stored columns only, the task
// under "taskid".
boost::json::array OwnBackupsJSON(const std::vector<backups::Backup>& rows);

}  // namespace vmops
