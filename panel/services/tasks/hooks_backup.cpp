// Completion hooks of backup tasks and of the node tasks that download and
// verify templates and download ISO images.
#include <re2/re2.h>

#include <boost/json.hpp>
#include <charconv>
#include <string>

#include "panel/db/db.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/hooks_internal.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace tasks::hooks {
namespace {

namespace json = boost::json;

// Drops the backup's row only when the node task completed, so a failed delete keeps it listed;
// unparsable vars or a zero backup id leave the table untouched.
void VmDeleteBackup(Manager&, Task& t) {
  if (t.GetStatus() != kComplete) {
    base::Logf("Tasks Manager: VM_Delete_Backup task failed - DB record preserved (file may still exist)");
    return;
  }
  auto vars = DeleteBackupVars::Parse(t.vars);
  if (!vars) {
    base::Logf("Tasks Manager: VM_Delete_Backup could not parse vars: {}", vars.error().message());
    return;
  }
  if (vars->BackupID == 0) {
    base::Logf("Tasks Manager: VM_Delete_Backup missing backup_id in vars");
    return;
  }
  if (auto r = db::Exec("DELETE FROM backups WHERE id = ?", vars->BackupID); !r)
    base::Logf("Tasks Manager: VM_Delete_Backup failed to delete DB record: {}", r.error().message());
  else
    base::Logf("Tasks Manager: VM_Delete_Backup completed - removed backup ID {}", vars->BackupID);
}

// One "tvr_backup" result line of the node agent's backup command.
struct S3Result {
  // Fields absent or null in the line keep these defaults: empty strings and zeros.
  std::string lv, s3_key, type;
  int64_t size = 0, timestamp = 0, duration_ms = 0, source_bytes = 0, disk_read_bps = 0, s3_upload_bps = 0,
          disk_read_iops = 0;
};

// Reads an optional integer. Absent or null succeeds and leaves out unchanged; a signed value, or
// an unsigned one up to INT64_MAX, is stored. Anything else, such as 2^64-1, a real or a string,
// fails and rejects the whole line.
bool ReadInt(const json::object& o, const char* key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64())
    out = v->as_int64();
  else if (v->is_uint64() && v->as_uint64() <= INT64_MAX)
    out = static_cast<int64_t>(v->as_uint64());
  else
    return false;
  return true;
}
// Same rule for text: absent or null succeeds without touching out, and a non-string fails.
bool ReadText(const json::object& o, const char* key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Accepts only a JSON object whose tvr_backup member is itself an object; a single mistyped field
// drops the line instead of recording it in part.
std::optional<S3Result> ParseS3Line(const std::string& line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto* inner = v.as_object().if_contains("tvr_backup");
  if (!inner || !inner->is_object()) return std::nullopt;
  const auto& o = inner->as_object();
  S3Result r;
  if (!ReadText(o, "lv", r.lv) || !ReadText(o, "s3_key", r.s3_key) || !ReadText(o, "type", r.type) ||
      !ReadInt(o, "size", r.size) || !ReadInt(o, "timestamp", r.timestamp) ||
      !ReadInt(o, "duration_ms", r.duration_ms) || !ReadInt(o, "source_bytes", r.source_bytes) ||
      !ReadInt(o, "disk_read_bps", r.disk_read_bps) || !ReadInt(o, "s3_upload_bps", r.s3_upload_bps) ||
      !ReadInt(o, "disk_read_iops", r.disk_read_iops))
    return std::nullopt;
  return r;
}

// Adds one s3 row for each logged result line that parses and names a key, so a run that uploads
// several volumes yields several rows for the task's owner.
void VmS3(Manager& m, Task& t) {
  if (t.GetStatus() != kComplete) {
    base::Logf("Tasks Manager: S3 backup task did not complete successfully");
    return;
  }
  const std::string& u = t.Owner;
  for (const auto& line : t.finishedLog) {
    if (line.find("tvr_backup") == std::string::npos) continue;
    auto res = ParseS3Line(line);
    if (!res || res->s3_key.empty()) continue;

    // Retention comes from the owner's vm row and defaults to 30 days when the row or value is
    // missing. With 7 days and Now 1000, delete_after is 1000 + 7*86400 = 605800; a retention of 0
    // or less stores 0.
    int64_t retention = 30;
    if (auto rows = db::Query("SELECT backup_retention FROM vm WHERE username = ?", u);
        rows && !rows->rows.empty() && !rows->rows[0][0].IsNull())
      retention = CellInt(rows->rows[0][0]);
    int64_t delete_after = retention > 0 ? Now(m) + retention * 86400 : 0;

    // RETURNING yields the new id that ties the metrics row to this backup; a failed insert skips
    // the metrics for that line too.
    auto id = db::Get<int64_t>(
        "INSERT INTO backups (owner, filename, backup_type, node, created_at, deletable, compressed, comment, "
        "delete_after_time, task_id, size) VALUES (?, ?, 's3', ?, ?, 1, 1, '', ?, ?, ?) RETURNING id",
        u, res->s3_key, t.Server, res->timestamp, delete_after, t.Id, res->size);
    if (!id) {
      base::Logf("Tasks Manager: S3 backup failed to insert record: {}", id.error().message());
      continue;
    }
    base::Logf("Tasks Manager: S3 backup added {} for {} (size: {} bytes, duration: {}ms)", res->s3_key, u, res->size,
               res->duration_ms);
    // Metrics are kept only when the node reported a positive duration, and the compressed_bytes
    // column takes the reported size.
    if (res->duration_ms > 0) {
      auto r = db::Exec(
          "INSERT INTO backup_metrics (time, server, owner, backup_id, backup_type, duration_ms, source_bytes, "
          "compressed_bytes, disk_read_bps, s3_upload_bps, disk_read_iops, lv_name, s3_key) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          Now(m), t.Server, u, *id, res->type, res->duration_ms, res->source_bytes, res->size, res->disk_read_bps,
          res->s3_upload_bps, res->disk_read_iops, res->lv, res->s3_key);
      if (!r) base::Logf("Tasks Manager: Failed to insert backup metrics: {}", r.error().message());
    }
  }
}

// Serves both VM_Backup and VM_Archive_Backup. It inserts one row for each backup listed in the
// vars, all sharing the vars timestamp.
void VmBackup(Manager&, Task& t) {
  if (t.GetStatus() != kComplete) {
    base::Logf("Tasks Manager: Backup task did not complete successfully");
    return;
  }
  auto vars = SnapshotBackupVars::Parse(t.vars);
  if (!vars) {
    base::Logf("Tasks Manager: Backup could not parse vars: {}", vars.error().message());
    return;
  }
  int64_t created = 0;
  // An unparsable timestamp leaves created_at at 0 instead of dropping the rows.
  if (auto ts = base::ParseInt(vars->Timestamp)) created = *ts;
  for (const auto& b : vars->Backups) {
    auto r = db::Exec(
        "INSERT INTO backups (owner, filename, backup_type, node, created_at, deletable, compressed, comment, "
        "delete_after_time, task_id, size) VALUES (?, ?, ?, ?, ?, 1, ?, '', 0, 0, ?)",
        t.Owner, b.Filename, b.Type, t.Server, created, b.Compressed ? 1 : 0, b.Size);
    if (!r)
      base::Logf("Tasks Manager: Backup failed to insert backup record: {}", r.error().message());
    else
      base::Logf("Tasks Manager: Backup added {} for {} (size: {} bytes)", b.Filename, t.Owner, b.Size);
  }
}

// The file is whatever follows 'Restore Backup ' in the description. This runs whatever the final
// status is, and a description that does not match does nothing.
void VmRestore(Manager&, Task& t) {
  static const RE2 kRe("Restore Backup (.*)");
  std::string file;
  if (!RE2::PartialMatch(t.Desc, kRe, &file)) return;
  // Restoring a snapshot consumes it.
  (void)db::Exec("DELETE FROM backups WHERE filename = ? AND backup_type = 'snapshot'", file);
}

// Removes every row with that file name, of any backup type, also whatever the task's status.
void VmErase(Manager&, Task& t) {
  static const RE2 kRe("Erase Backup (.*)");
  std::string file;
  if (!RE2::PartialMatch(t.Desc, kRe, &file)) return;
  (void)db::Exec("DELETE FROM backups WHERE filename = ?", file);
}

// A completed download marks the node's template row complete and verified; any other outcome puts
// it back to queued with verified_ok 0.
void ServerTemplate(Manager& m, Task& t) {
  static const RE2 kRe("Template Download (.*)");
  std::string name;
  if (!RE2::PartialMatch(t.Desc, kRe, &name)) return;
  bool complete = t.GetStatus() == kComplete;
  (void)db::Exec(
      "UPDATE template_status SET status = ?, verified_at = ?, verified_by = 'system', verified_ok = ? "
      "WHERE node = ? AND name = ?",
      complete ? "complete" : "queued", Now(m), complete ? 1 : 0, t.Server, name);
  // The wake-up never waits: a full queue drops it, and the queue's next
  // pass picks the rows up anyway.
  if (complete) m.TriggerTemplateDownload();
}

// Shared by SERVER_Verify and SERVER_ReVerify_Template. It stamps the check time and stores 1 for
// completion and 0 otherwise; the pattern matches 'Template ' anywhere, so the name is the rest of
// the description.
void ServerVerify(Manager& m, Task& t) {
  static const RE2 kRe("Template (.*)");
  std::string name;
  if (!RE2::PartialMatch(t.Desc, kRe, &name)) return;
  (void)db::Exec(
      "UPDATE template_status SET verified_at = ?, verified_by = 'admin', verified_ok = ? WHERE node = ? AND name = ?",
      Now(m), t.GetStatus() == kComplete ? 1 : 0, t.Server, name);
}

// On completion, the size is the last log line that is wholly a positive decimal number: lines
// 'done' and ' 1048576 ' give 1048576, and none leaves 0. Setting task_id to 0 detaches the row
// from the task.
void ServerIso(Manager&, Task& t) {
  std::string status = t.GetStatus();
  if (status == kComplete) {
    auto rows = db::Query("SELECT id, node, owner, filename FROM isos WHERE task_id = ?", t.Id);
    if (!rows || rows->rows.empty()) return;
    int64_t id = CellInt(rows->rows[0][0]);
    int64_t size = 0;
    for (const auto& line : t.finishedLog) {
      std::string s = base::Trim(line);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && n > 0) size = n;
    }
    (void)db::Exec("UPDATE isos SET size = ?, task_id = 0 WHERE id = ?", size, id);
    return;
  }
  // Failed or cancelled downloads drop their rows; any other status leaves them.
  if (status == kFailed || status == kCancelled) (void)db::Exec("DELETE FROM isos WHERE task_id = ?", t.Id);
}

}  // namespace

// Keys are task types; VM_Backup and VM_Archive_Backup share one hook, as do the two verify types.
void RegisterBackup() {
  RegisterHook("VM_Delete_Backup", VmDeleteBackup);
  RegisterHook("VM_S3", VmS3);
  RegisterHook("VM_Backup", VmBackup);
  RegisterHook("VM_Archive_Backup", VmBackup);
  RegisterHook("VM_Restore", VmRestore);
  RegisterHook("VM_Erase", VmErase);
  RegisterHook("SERVER_Template", ServerTemplate);
  RegisterHook("SERVER_Verify", ServerVerify);
  RegisterHook("SERVER_ReVerify_Template", ServerVerify);
  RegisterHook("SERVER_ISO", ServerIso);
}

}  // namespace tasks::hooks
