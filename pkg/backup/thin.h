// What the backup engine learns from a volume's thin pool: sizes and thin
// ids (lvs), the pool and metadata devices (dmsetup), and which pool chunks
// differ between two thin snapshots of one volume (thin_delta run against a
// reserved metadata snapshot). Chunk numbers count the pool's data blocks
// from the start of the volume; byte offset = chunk number × chunk size.
//
// Every outside program is started directly with an argument list through
// SnapshotManager::run, which tests replace. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace backup {

class Client;

struct Range {
  uint64_t Begin = 0;   // first chunk
  uint64_t Length = 0;  // chunks
  std::string Type;     // "same", "different", "right_only", "left_only"
};

// The "diff" element of a thin_delta report, each list in report order.
struct ThinDiff {
  std::string Left, Right;
  std::vector<Range> SameRanges, DiffRanges, RightOnlyRanges, LeftOnlyRanges;

  // Same, then different, right_only, left_only; Type set from the list.
  std::vector<Range> GetAllRanges() const;
};

// Reads the report: text before the "superblock" element and after its end
// is passed over (thin_delta's warnings share the captured output).
base::Result<ThinDiff> ParseThinDelta(std::string_view output);

// Every range must end at or before max (the volume's size in chunks); a
// zero-length range is only logged.
base::Status ValidateThinDeltaRanges(const ThinDiff& diff, uint64_t max);

// "-" doubled, as device-mapper writes names of groups and volumes.
std::string DeviceMapperName(std::string_view name);

// An outside program's output (standard output, or both streams as one text
// when combined); a failure to start or a non-zero end is an error whose text
// is "exit status N" (or the reason it could not start).
struct ProgramOutput {
  base::Status status;
  std::string output;
  std::optional<int> exit_code = std::nullopt;  // set when the program ran and failed: its status, -1 for a signal
};
using ProgramRunner = std::function<ProgramOutput(const std::vector<std::string>& argv, bool combined)>;
ProgramOutput RunProgram(const std::vector<std::string>& argv, bool combined);

// The figures of one backup stream.
struct BackupMetrics {
  std::chrono::system_clock::time_point StartTime;  // before the upload was opened
  std::chrono::system_clock::time_point EndTime;    // after the upload's result arrived
  int64_t SourceBytes = 0;      // bytes the stream covers on the volume
  int64_t CompressedBytes = 0;  // bytes the upload reports
  int64_t ReadOps = 0;
};

// What a backup stream hands back; Err may be set alongside the rest.
struct StreamOutcome {
  std::string Device;  // the snapshot's block device, once known
  int64_t Size = 0;    // compressed bytes stored
  BackupMetrics Metrics;
  base::Status Err;
};

inline const base::Sentinel ErrSnapshotSkipped{"snapshot skipped due to no changes"};

// One backup of one volume.
struct SnapshotManager {
  std::string VG;
  std::string ThinPool;
  std::string LV;
  uint64_t ChunkSize = 0;  // bytes; set from GetChunkSize
  Client* S3 = nullptr;

  std::string lock_dir;  // of the pool's lock; empty: the default lock folder

  ProgramRunner run = RunProgram;
  std::function<bool(const std::string&)> exists;  // a path exists; the file system's answer when empty
  std::function<void(std::string_view)> print;     // standard output when empty

  base::Result<uint64_t> GetChunkSize() const;
  base::Result<uint64_t> GetSnapshotID(const std::string& snapshot) const;
  base::Result<uint64_t> GetLVSize(const std::string& vg, const std::string& lv) const;
  std::string GetThinPoolDevice() const;
  std::string GetMetadataDevice() const;
  base::Status ReserveMetadataSnapshot() const;
  base::Status ReleaseMetadataSnapshot() const;
  base::Result<ThinDiff> GetBlockChanges(uint64_t older_id, uint64_t newer_id) const;
  base::Status FlushThinPool() const;

  // The two backup streams (archive.cpp): a changed-block archive of what
  // differs between two snapshots, or the whole snapshot. Each ends its
  // upload exactly once, aborting it on any failure, and waits for its result.
  StreamOutcome ArchiveChanges(const ThinDiff& diff, const std::string& device, const std::string& key) const;
  // ErrSnapshotSkipped (with the device set) when nothing changed.
  StreamOutcome ProcessIncrementalBackup(const std::string& older, const std::string& newer,
                                         const std::string& key) const;
  StreamOutcome ProcessFullBackup(const std::string& snapshot, const std::string& key) const;

  std::string dev_root = "/dev";  // block devices are dev_root/<group>/<volume>
  std::chrono::milliseconds flush_pause{500};  // lets a flushed pool settle before changed chunks are read
  std::function<bool()> interactive;  // standard output is a terminal; isatty when empty

  void Print(std::string_view text) const;
};

}  // namespace backup
