/*
 * Splits snapshot and object names into a number and a stem, and writes a BackupResult as the one
 * JSON object the panel reads, with text fields escaped and the numbers written bare.
 */
#include "pkg/backup/names.h"

#include <fmt/core.h>

#include "pkg/base/json_text.h"
#include "pkg/base/strings.h"

namespace backup {

base::Result<SnapshotID> ParseSnapshotID(std::string_view name) {
  size_t cut = name.size();
  while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9') --cut;
  std::string_view prefix = name.substr(0, cut);
  std::string_view digits = name.substr(cut);

  // A name without digits passes this check and goes on to the "_full" test.
  if (!digits.empty() && !prefix.ends_with("full") && !prefix.ends_with("snap"))
    return base::Fail("unknown snapshot name: {}({})", name, prefix);
  if (name.ends_with("_full")) return SnapshotID{0, std::string(name)};

  auto n = base::ParseInt(digits);
  // Empty digits ("vm1_os_snap", or any "_lock" name) or a number ParseInt refuses, such as
  // "99999999999999999999", ends here.
  if (digits.empty() || !n) return base::Fail("failed to parse int from snapshot name: {}", name);
  return SnapshotID{*n, std::string(prefix)};
}

std::string ToJSON(const BackupResult& r) {
  // Written by hand: the panel reads the members in this order, and texts
  // take the tree's escaping of "<", ">" and "&".
  std::string out = "{";
  auto text = [&](std::string_view key, std::string_view v) {
    out += fmt::format("\"{}\":\"", key);
    base::AppendJSONEscaped(out, v);
    out += "\",";
  };
  text("lv", r.LV);
  text("s3_key", r.S3Key);
  text("type", r.Type);
  // The doubled brace at the end of the format closes the object with one "}".
  out += fmt::format(
      "\"size\":{},\"timestamp\":{},\"duration_ms\":{},\"source_bytes\":{},\"disk_read_bps\":{},"
      "\"s3_upload_bps\":{},\"disk_read_iops\":{}}}",
      r.Size, r.Timestamp, r.DurationMs, r.SourceBytes, r.DiskReadBps, r.S3UploadBps, r.DiskReadIops);
  return out;
}

}  // namespace backup
