// BlockStore: content-addressed backup blocks on disk (format in
// block_format.h). One store per storage root; every method is safe from any
// number of threads at once. Hashing, compression, decompression and the
// syncs of new files and folders happen outside the store's lock; the
// exclusive section is one rename or one unlink.
//
// A new block is named only once its data is synced, and answered stored
// only once its name is durable: its folder synced, and the parent of every
// folder made for it (fan-out folders are made when their first block
// arrives) synced too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "services/backupd/block_id.h"

namespace backupd {

inline const base::Sentinel ErrBlockNotFound{"block not found"};

struct BlockStoreStats {
  int64_t total_blocks = 0;
  int64_t total_bytes = 0;  // twice the bytes on disk: uncompressed sizes are not kept
  int64_t total_bytes_on_disk = 0;
};

struct UploadResult {
  bool stored = false;
  int64_t size = 0;  // bytes of the block file, new or found
};

// One block file met by a walk.
struct BlockFile {
  BlockID id;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds; the block's age for collections
};

struct BatchCheckResult {
  std::vector<BlockID> existing;
  std::vector<BlockID> missing;
};

struct BlockStoreOptions {
  // Makes an open file or folder durable; fsync unless a test watches.
  std::function<int(int fd)> sync;
};

class BlockStore {
 public:
  static base::Result<std::unique_ptr<BlockStore>> New(const std::string& root, BlockStoreOptions opts = {});
  ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  void Close();

  std::string BlockPath(const BlockID& id) const;

  // Stores the block unless a whole copy is already there. Exactly one of
  // several concurrent uploads of one new block answers stored. Finding the
  // block present refreshes its age, since the caller is about to reference it.
  base::Result<UploadResult> Upload(const BlockID& id, std::string_view data);
  base::Result<std::string> Download(const BlockID& id);
  // The block file as stored (one Zstandard frame; empty for the empty block).
  base::Result<std::string> DownloadCompressed(const BlockID& id);
  bool Exists(const BlockID& id);
  int64_t GetSize(const BlockID& id);  // -1 when absent
  // Refreshes the block's age so that a collection within its grace period
  // passes it by; false when the block is absent.
  bool Touch(const BlockID& id);
  // Present blocks are touched as by Touch.
  BatchCheckResult BatchCheck(const std::vector<BlockID>& ids);
  base::Status Delete(const BlockID& id);
  // Deletes the block only when its file was last written or touched before
  // `cutoff` (Unix seconds); answers whether it deleted it.
  base::Result<bool> DeleteIfOlder(const BlockID& id, int64_t cutoff);
  base::Status StreamBlock(const std::function<base::Status(std::string_view)>& write, const BlockID& id);
  // Depth first, names in lexical order, without the lock: files may appear
  // or vanish meanwhile. Files that are not "<32 hex>.blk" are passed over.
  base::Status WalkBlocks(const std::function<base::Status(const BlockFile&)>& fn);
  base::Result<BlockStoreStats> GetStats();

 private:
  BlockStore(std::string root, BlockStoreOptions opts);
  // Size of a whole block file, or -1. A zero-byte file counts only for the
  // empty block: anything else of zero bytes is a damaged write.
  int64_t ExamineLocked(const BlockID& id, const std::string& path) const;
  base::Result<std::string> ReadLocked(const BlockID& id);

  // Opens a new temporary file beside `path`, making its folders when absent.
  base::Result<int> CreateTemp(const std::string& path, std::string& tmp);
  // Folders to sync for a block named in `dir`: the folder itself and, up
  // the tree, the parent of every folder made since its parent was synced.
  // `made` gets the folders whose parents this adds.
  std::vector<std::string> FoldersToSync(const std::string& dir, std::vector<std::string>& made);
  // Forgets folders now durable in their parents.
  void ParentsSynced(const std::vector<std::string>& made);

  const std::string root_;  // storage root; blocks live in root_/blocks
  const std::function<int(int)> sync_;
  std::shared_mutex mu_;    // over the block tree: shared to examine/read, exclusive to rename/unlink
  std::mutex dirs_mu_;
  std::set<std::string> unsynced_dirs_;  // guarded by dirs_mu_: made, not yet durable in their parent
};

}  // namespace backupd
