#include "pkg/backup/names.h"

#include <boost/json.hpp>

#include "pkg/base/strings.h"

namespace backup {

base::Result<SnapshotID> ParseSnapshotID(std::string_view name) {
  size_t cut = name.size();
  while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9') --cut;
  std::string_view prefix = name.substr(0, cut);
  std::string_view digits = name.substr(cut);

  if (!digits.empty() && !prefix.ends_with("full") && !prefix.ends_with("snap"))
    return base::Fail("unknown snapshot name: {}({})", name, prefix);
  if (name.ends_with("_full")) return SnapshotID{0, std::string(name)};

  auto n = base::ParseInt(digits);
  if (digits.empty() || !n) return base::Fail("failed to parse int from snapshot name: {}", name);
  return SnapshotID{*n, std::string(prefix)};
}

std::string ToJSON(const BackupResult& r) {
  boost::json::object o;
  o["lv"] = r.LV;
  o["s3_key"] = r.S3Key;
  o["type"] = r.Type;
  o["size"] = r.Size;
  o["timestamp"] = r.Timestamp;
  o["duration_ms"] = r.DurationMs;
  o["source_bytes"] = r.SourceBytes;
  o["disk_read_bps"] = r.DiskReadBps;
  o["s3_upload_bps"] = r.S3UploadBps;
  o["disk_read_iops"] = r.DiskReadIops;
  return boost::json::serialize(o);
}

}  // namespace backup
