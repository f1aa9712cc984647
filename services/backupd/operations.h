// Operations on whole backups: folding manifests into one, streaming the
// disk image a manifest describes, comparing a client's blocks with the
// newest base backup, merging named manifests and collecting unreferenced
// blocks. Each takes the stores' own locks step by step and holds none
// across the whole operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "services/backupd/block_store.h"
#include "services/backupd/manifest_store.h"

namespace backupd {

inline const base::Sentinel ErrNoBackup{"no backup found for VM"};
inline const base::Sentinel ErrNeedTwoManifests{"need at least 2 manifests to merge"};
inline const base::Sentinel ErrMergeSourceMissing{"manifest not found"};

struct VerifyBlock {
  uint64_t offset = 0;
  std::string hash;
};

struct VerifyResponse {
  std::vector<uint64_t> matching;
  std::vector<uint64_t> mismatched;
  std::vector<uint64_t> missing;
};

struct MergeRequest {
  std::vector<std::string> manifests;  // later names win at the same offset
  std::string output_name;
  bool delete_source = false;
};

struct MergeResponse {
  std::string manifest;
  uint64_t blocks_merged = 0;
};

struct GCResponse {
  int64_t orphaned_blocks = 0;
  int64_t bytes_reclaimable = 0;
  int64_t blocks_deleted = 0;
  int64_t bytes_freed = 0;
};

// One manifest answers itself unchanged. Two or more answer a "merged"
// manifest: one data range of the blocks by offset, later manifests (and
// later blocks within one) winning.
Manifest MergeManifestChain(const std::vector<Manifest>& list, const ManifestTime& now);

// Writes exactly m.source_size bytes: each data block at its offset (a later
// block at the same offset wins), zeros where no block lies. A block that
// overlaps the data before it or runs past source_size, or that cannot be
// read, ends the stream with an error (and the log line) after whatever was
// written, so the reader sees a short image, never a shifted one. One
// thread per processor (4 to 16) reads and decompresses up to 64 blocks
// ahead of the writer (8 MiB at the most); a block repeated at consecutive
// offsets is read once.
base::Status StreamRestore(BlockStore& blocks, const Manifest& m,
                           const std::function<base::Status(std::string_view)>& write);

base::Result<VerifyResponse> Verify(ManifestStore& manifests, std::string_view vm,
                                    const std::vector<VerifyBlock>& request);

// Stores the merge of the named manifests under output_name and, when asked,
// deletes the sources, never the file it has just written.
base::Result<MergeResponse> Merge(ManifestStore& manifests, std::string_view vm, const MergeRequest& request,
                                  const ManifestTime& now);

// Deletes (or with dry_run only counts) the blocks no manifest references
// and that were not written or touched within `grace_seconds` before `now`.
// Deletes nothing when any manifest cannot be read.
base::Result<GCResponse> CollectGarbage(BlockStore& blocks, ManifestStore& manifests, bool dry_run,
                                        int64_t grace_seconds, int64_t now);

}  // namespace backupd
