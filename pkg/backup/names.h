// How the node agent's backup engine names what it keeps, and the record it
// reports for each backup.
//
// Snapshot names of a volume V, all thin snapshots of V in its pool:
//   V_full        base of a full run, number 0
//   V_snapN       base of the N-th incremental run (N = 1, 2, ...)
//   <either>_lock the snapshot while its run is under way; one found at the
//                 start of a run is left over from a run that did not finish
// Object names in S3 follow the same rule once their extension is cut, so
// one parser serves both. A volume is known by its name alone: volumes of
// one name in two groups share snapshots and keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace backup {

struct SnapshotID {
  int64_t number = 0;
  std::string stem;  // the name without its trailing number ("vm1_os_snap")
};

// "vm1_os_full" -> 0 with the whole name as stem; "vm1_os_snap12" -> 12 with
// stem "vm1_os_snap". Digits after anything but "full"/"snap" are refused, as
// is a name with no number that does not end in "_full".
base::Result<SnapshotID> ParseSnapshotID(std::string_view name);

// One backup run, or one object of a bucket listing (which fills the first
// five fields and leaves the rest 0). Sizes in bytes, times in Unix seconds,
// rates per second.
struct BackupResult {
  std::string LV;         // volume name without its group
  std::string S3Key;      // "/<lv>/<start time><_full|_snapN>.zst"
  std::string Type;       // "full" or "snapN"
  int64_t Size = 0;       // compressed bytes uploaded
  int64_t Timestamp = 0;  // end of the run; a listing has the key's start time
  int64_t DurationMs = 0;
  int64_t SourceBytes = 0;
  int64_t DiskReadBps = 0;
  int64_t S3UploadBps = 0;
  int64_t DiskReadIops = 0;
};

// The record as one JSON object, keys in the fixed order the panel reads.
std::string ToJSON(const BackupResult& r);

}  // namespace backup
