// The node agent's catalogue of backup objects, as "vm backup list --all
// --json" prints it: one JSON array with a record per object in the node's
// bucket. Keys the panel does not use are ignored; a missing key reads as
// empty or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace servermon {

struct ListedBackup {
  std::string LV;         // "lv": the object key's first path component
  std::string S3Key;      // "s3_key"
  std::string Type;       // "type": "full" or the snapshot name
  int64_t Size = 0;       // "size", bytes
  int64_t Timestamp = 0;  // "timestamp", Unix seconds of the backup
};

// Fails unless the text is one array of records whose used keys hold values
// of their types (null counts as absent).
base::Result<std::vector<ListedBackup>> ParseBackupListing(std::string_view text);

}  // namespace servermon
