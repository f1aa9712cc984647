/*
 * Formats task descriptions and converts task variable structs to and from JSON with Boost.JSON.
 * Each ToJSON writes every field under a fixed key. Each Parse first requires the text to be a
 * JSON object, then reads keys through the typed Read helpers. Missing or null keys keep the
 * struct's defaults, and a value of the wrong JSON kind fails with the key's name. Keys that Parse
 * does not read are ignored.
 */
#include "panel/services/tasks/descriptions.h"

#include <fmt/format.h>

#include <boost/json.hpp>

namespace tasks {

namespace json = boost::json;

std::string DescDeleteVM(std::string_view vm) { return fmt::format("Delete VM {}", vm); }
std::string DescDiskDelete(std::string_view file, int64_t disk) {
  // For example, ("a.qcow2", 3) gives "Disk_Delete a.qcow2 [3]".
  return fmt::format("Disk_Delete {} [{}]", file, disk);
}
std::string DescInstall(std::string_view tmpl) { return fmt::format("Install {}", tmpl); }
std::string DescResize(bool expand, std::string_view disk_path, int64_t from_mb, int64_t to_mb) {
  // For example, (true, "/d/x", 1024, 2048) gives "Expand /d/x from 1024 MB to 2048 MB".
  return fmt::format("{} {} from {} MB to {} MB", expand ? "Expand" : "Shrink", disk_path, from_mb, to_mb);
}
std::string DescTransfer(std::string_view vm, std::string_view node, bool start_after) {
  // The suffix is appended directly: ("vm1", "n2", true) gives "Transfer vm1 to n2 will be
  // started".
  return fmt::format("Transfer {} to {}{}", vm, node, start_after ? " will be started" : "");
}
std::string DescDeleteBackup(std::string_view file) { return fmt::format("Delete Backup {}", file); }
std::string DescRestoreBackup(std::string_view file) { return fmt::format("Restore Backup {}", file); }
std::string DescEraseBackup(std::string_view file) { return fmt::format("Erase Backup {}", file); }
std::string DescInstallingTemplate(std::string_view tmpl) { return fmt::format("Installing template {}", tmpl); }
// For example, ("Backup", 2, 5) gives "Backup (2/5)".
std::string DescBatch(std::string_view desc, int i, int n) { return fmt::format("{} ({}/{})", desc, i, n); }
std::string DescCreateDisk(std::string_view file, int64_t gb) {
  return fmt::format("Create_Disk {} ({} GB)", file, gb);
}

std::string DescTemplateDownload(std::string_view tmpl) { return fmt::format("Template Download {}", tmpl); }
std::string DescVerifyTemplate(std::string_view tmpl) { return fmt::format("Verify Template {}", tmpl); }
std::string DescReVerifyTemplate(std::string_view tmpl) { return fmt::format("ReVerify Template {}", tmpl); }
std::string DescISODownload(std::string_view file) { return fmt::format("ISO Download: {}", file); }
std::string DescCPUPin(std::string_view vm) { return fmt::format("CPU Pin {}", vm); }
std::string DescCPUReset(std::string_view vm) { return fmt::format("CPU Reset {}", vm); }

std::string DescCreateContainer(std::string_view name) { return fmt::format("Create container: {}", name); }
std::string DescStartContainer(std::string_view name) { return fmt::format("Start container: {}", name); }
std::string DescStopContainer(std::string_view name) { return fmt::format("Stop container: {}", name); }
std::string DescRestartContainer(std::string_view name) { return fmt::format("Restart container: {}", name); }
std::string DescDeleteContainer(std::string_view name) { return fmt::format("Delete container: {}", name); }
std::string DescUpdateImage(std::string_view name) { return fmt::format("Update image: {}", name); }

namespace {

base::Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // A syntax error is reported with Boost's own error message.
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("vars are not a JSON object");
  return v.as_object();
}

// Absent keys keep the default; a key of the wrong kind is an error.
base::Status Read(const json::object& o, const char* key, std::string& out) {
  auto* v = o.if_contains(key);
  // A null value is treated like an absent key, so the default stays.
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail("{}: not a string", key);
  out = std::string(v->as_string());
  return base::Ok();
}
base::Status Read(const json::object& o, const char* key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  // A uint64 value is accepted only when it fits in int64. A double such as 5.0, or a larger
  // unsigned number, fails.
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v->as_uint64());
  } else {
    return base::Fail("{}: not an integer", key);
  }
  return base::Ok();
}
base::Status Read(const json::object& o, const char* key, bool& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_bool()) return base::Fail("{}: not a boolean", key);
  out = v->as_bool();
  return base::Ok();
}

}  // namespace

std::string InstallVars::ToJSON() const {
  json::object o;
  o["template"] = Template;
  // Integers are written as JSON numbers; DataDisk is written as an empty string when the old disk
  // is not kept.
  o["old_disk_id"] = OldDiskID;
  o["data_disk"] = DataDisk;
  o["disk_size"] = DiskSize;
  o["disk_dir"] = DiskDir;
  return json::serialize(o);
}

base::Result<InstallVars> InstallVars::Parse(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return base::Fail(o.error());
  InstallVars v;
  // The braced list evaluates every Read from left to right before the loop checks them. The error
  // reported is therefore the first one in key order, and v is discarded on any failure.
  for (auto s : {Read(*o, "template", v.Template), Read(*o, "old_disk_id", v.OldDiskID),
                 Read(*o, "data_disk", v.DataDisk), Read(*o, "disk_size", v.DiskSize), Read(*o, "disk_dir", v.DiskDir)})
    if (!s) return base::Fail(s.error());
  return v;
}

std::string DeleteBackupVars::ToJSON() const {
  json::object o;
  o["backup_id"] = BackupID;
  return json::serialize(o);
}

base::Result<DeleteBackupVars> DeleteBackupVars::Parse(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return base::Fail(o.error());
  DeleteBackupVars v;
  if (auto s = Read(*o, "backup_id", v.BackupID); !s) return base::Fail(s.error());
  return v;
}

std::string SnapshotBackupVars::ToJSON() const {
  json::array list;
  for (auto& b : Backups) {
    json::object e;
    e["filename"] = b.Filename;
    e["type"] = b.Type;
    e["compressed"] = b.Compressed;
    e["size"] = b.Size;
    list.push_back(std::move(e));
  }
  json::object o;
  o["backups"] = std::move(list);
  // Timestamp is written as a JSON string, matching its string field.
  o["timestamp"] = Timestamp;
  return json::serialize(o);
}

base::Result<SnapshotBackupVars> SnapshotBackupVars::Parse(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return base::Fail(o.error());
  SnapshotBackupVars v;
  if (auto s = Read(*o, "timestamp", v.Timestamp); !s) return base::Fail(s.error());
  // An absent or null "backups" key leaves the list empty. A non-list value, a non-object entry or
  // a wrongly typed field fails the whole parse.
  if (auto* list = o->if_contains("backups"); list && !list->is_null()) {
    if (!list->is_array()) return base::Fail("backups: not a list");
    for (auto& e : list->as_array()) {
      if (!e.is_object()) return base::Fail("backups: entry is not an object");
      BackupFile b;
      auto& eo = e.as_object();
      // As in InstallVars::Parse, all four fields are read before the first error, in key order,
      // is returned.
      for (auto s : {Read(eo, "filename", b.Filename), Read(eo, "type", b.Type), Read(eo, "compressed", b.Compressed),
                     Read(eo, "size", b.Size)})
        if (!s) return base::Fail(s.error());
      v.Backups.push_back(std::move(b));
    }
  }
  return v;
}

}  // namespace tasks
