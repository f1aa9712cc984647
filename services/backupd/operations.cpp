/*
 * Operations on stored backups: merging a manifest chain into one manifest, streaming a restore as
 * raw disk bytes, checking client blocks against the latest full backup, handling a merge request,
 * and collecting unreferenced blocks. BlocksByOffset is the shared step; it flattens the data
 * ranges of one or more manifests into an offset-ordered table with the last writer winning.
 * StreamRestore walks that table while OrderedBlockReader fetches the blocks ahead in parallel.
 * CollectGarbage takes the strict census from ManifestStore and compares it with a walk of the
 * block store.
 */
#include "services/backupd/operations.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <set>
#include <unordered_map>

#include "pkg/base/log.h"
#include "services/backupd/block_format.h"

namespace backupd {
namespace {

// Data blocks by offset, later entries replacing earlier ones.
std::map<uint64_t, BlockRef> BlocksByOffset(const std::vector<const Manifest*>& list) {
  // A std::map, so callers visit offsets in ascending order.
  std::map<uint64_t, BlockRef> table;
  for (const Manifest* m : list) {
    // Manifests without ranges add nothing.
    if (!m->ranges) continue;
    for (const ManifestRange& r : *m->ranges)
      if (r.type == kRangeData)
        for (const BlockRef& b : r.blocks) table[b.offset] = b;
  }
  return table;
}

}  // namespace

Manifest MergeManifestChain(const std::vector<Manifest>& list, const ManifestTime& now) {
  // A single manifest is returned as it is, keeping its own type and parent.
  if (list.size() == 1) return list.front();
  std::vector<const Manifest*> ptrs;
  for (const Manifest& m : list) ptrs.push_back(&m);
  auto table = BlocksByOffset(ptrs);
  Manifest out;
  out.version = 2;
  out.type = "merged";
  // With an empty list the result is a merged manifest with no blocks and zero sizes.
  if (!list.empty()) {
    out.vm = list.front().vm;
    out.chunk_size = list.front().chunk_size;
    out.source_size = list.front().source_size;
    // Sizes come from the oldest manifest and the timestamp from the newest; parent is left empty.
    out.timestamp = list.back().timestamp;
  }
  // One block per distinct offset, since later manifests replaced earlier blocks at the same
  // offset.
  out.block_count = table.size();
  out.created_at = now;
  ManifestRange r;
  r.start_block = 0;
  r.count = table.size();
  r.type = kRangeData;
  r.blocks.reserve(table.size());
  for (auto& [offset, b] : table) r.blocks.push_back(b);
  out.ranges = std::vector<ManifestRange>{std::move(r)};
  return out;
}

namespace {

// Blocks read ahead of the writer: enough to keep every reader busy while
// the writer waits on a slow client, small enough to bound memory per restore.
constexpr size_t kReadAhead = 64;

// Reads blocks in a fixed order with a few threads, at most `window` ahead
// of the consumer, so the disk sees several reads at once while the stream
// stays in order and memory stays bounded (window blocks).
class OrderedBlockReader {
 public:
  OrderedBlockReader(BlockStore& blocks, std::vector<BlockID> ids, size_t workers, size_t window)
      : blocks_(blocks), ids_(std::move(ids)), results_(ids_.size()), window_(window) {
    // Never more threads than blocks; with no IDs no thread starts.
    workers = std::min(workers, ids_.size());
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~OrderedBlockReader() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so a worker between its check and its wait cannot miss it.
      stop_ = true;
    }
    // Wakes workers held back by the window so they see stop_ and return.
    room_.notify_all();
    // A worker in the middle of a download finishes it, stores the result, then sees stop_ on its
    // next pass.
    threads_.clear();  // joins
  }

  // The i-th block, i counting up from 0 one call at a time.
  base::Result<std::string> Take(size_t i) {
    std::unique_lock lock(mu_);
    // Precondition: i is below the number of IDs and one past the previous call, otherwise this
    // waits forever.
    ready_.wait(lock, [&] { return results_[i].has_value(); });
    base::Result<std::string> r = std::move(*results_[i]);
    // Frees the slot so at most a window of blocks is held in memory.
    results_[i].reset();
    taken_ = i + 1;
    // Raising taken_ lets workers claim further indexes.
    room_.notify_all();
    return r;
  }

 private:
  void Work() {
    while (true) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        // An index is claimed only inside the window: with window 64 and taken_ 10, indexes up to
        // 73.
        room_.wait(lock, [&] { return stop_ || next_ >= ids_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= ids_.size()) return;
        i = next_++;
      }
      // Downloaded outside the lock so several reads run at once; an error is stored like data and
      // handed to Take.
      auto data = blocks_.Download(ids_[i]);
      std::lock_guard lock(mu_);
      results_[i] = std::move(data);
      ready_.notify_all();
    }
  }

  BlockStore& blocks_;
  const std::vector<BlockID> ids_;
  std::vector<std::optional<base::Result<std::string>>> results_;  // guarded by mu_
  const size_t window_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  size_t next_ = 0, taken_ = 0;  // guarded by mu_
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Status StreamRestore(BlockStore& blocks, const Manifest& m,
                           const std::function<base::Status(std::string_view)>& write) {
  // Shared source of zero bytes for the gaps between blocks and after the last one.
  static const std::string kZeros(kMaxBlockSize, '\0');
  auto fill = [&](uint64_t from, uint64_t to) -> base::Status {
    while (from < to) {
      uint64_t n = std::min<uint64_t>(to - from, kZeros.size());
      if (auto st = write(std::string_view(kZeros.data(), n)); !st) return st;
      from += n;
    }
    return base::Ok();
  };
  auto table = BlocksByOffset({&m});
  // A run of one block (the zeros of an empty disk, mostly) is read once.
  std::vector<BlockID> ids;
  ids.reserve(table.size());
  for (const auto& [offset, ref] : table)
    if (ids.empty() || ids.back() != ref.id) ids.push_back(ref.id);
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  OrderedBlockReader reader(blocks, std::move(ids), workers, kReadAhead);
  uint64_t pos = 0;
  size_t next = 0;
  std::optional<BlockID> current_id;
  std::string current;
  for (const auto& [offset, ref] : table) {
    auto fail = [&](base::Error e) {
      base::Logf("Error streaming block {}: {}", ref.id.String(), e.message());
      return base::Fail(std::move(e));
    };
    // Offsets ascend, so a block that starts before the end of the previous one overlaps it.
    if (offset < pos)
      return fail(base::Errorf("block at offset {} overlaps the data before it, which ends at {}", offset, pos));
    if (offset > m.source_size)
      return fail(base::Errorf("block at offset {} lies past the source size {}", offset, m.source_size));
    if (current_id != ref.id) {
      auto data = reader.Take(next++);
      if (!data) return fail(data.error());
      current = std::move(*data);
      current_id = ref.id;
    }
    // offset is at most source_size here, so the subtraction cannot wrap.
    if (current.size() > m.source_size - offset)
      return fail(base::Errorf("block at offset {} of {} bytes runs past the source size {}", offset, current.size(),
                               m.source_size));
    // Zeros for the gap, then the block. Example with chunks of 131072 bytes and blocks at 0 and
    // 262144: block, 131072 zeros, block.
    if (auto st = fill(pos, offset); !st) return fail(st.error());
    if (auto st = write(current); !st) return fail(st.error());
    pos = offset + current.size();
  }
  // Pads the stream with zeros up to source_size; an early return above instead destroys the
  // reader, which stops its workers.
  return fill(pos, m.source_size);
}

base::Result<VerifyResponse> Verify(ManifestStore& manifests, std::string_view vm,
                                    const std::vector<VerifyBlock>& request) {
  auto base_manifest = manifests.GetLatestFull(vm);
  // Any failure to find a full backup is reported as ErrNoBackup.
  if (!base_manifest) return base::Fail(ErrNoBackup);
  auto table = BlocksByOffset({&*base_manifest});
  VerifyResponse out;
  for (const VerifyBlock& b : request) {
    auto it = table.find(b.offset);
    if (it == table.end()) {
      out.missing.push_back(b.offset);
      continue;
    }
    // A hash that does not parse counts as a mismatch.
    auto id = ParseBlockID(b.hash);
    (id && *id == it->second.id ? out.matching : out.mismatched).push_back(b.offset);
  }
  return out;
}

base::Result<MergeResponse> Merge(ManifestStore& manifests, std::string_view vm, const MergeRequest& request,
                                  const ManifestTime& now) {
  if (request.manifests.size() < 2) return base::Fail(ErrNeedTwoManifests);
  // All names are checked before anything is loaded or saved.
  if (auto st = CheckName("vm", vm); !st) return std::unexpected(st.error());
  for (const std::string& name : request.manifests)
    if (auto st = CheckName("manifest name", name); !st) return std::unexpected(st.error());
  if (auto st = CheckName("output name", request.output_name); !st) return std::unexpected(st.error());

  std::vector<Manifest> loaded;
  for (const std::string& name : request.manifests) {
    auto m = manifests.Load(vm, name);
    // The first manifest that fails to load ends the merge, wrapped as ErrMergeSourceMissing with
    // its name.
    if (!m) return base::Fail(base::Errorf("manifest not found: {}", name).With(ErrMergeSourceMissing));
    loaded.push_back(std::move(*m));
  }
  Manifest result = MergeManifestChain(loaded, now);
  // The output is saved before any source is deleted, so a failed save leaves every source in
  // place.
  if (auto st = manifests.SaveAs(vm, request.output_name, result); !st) return std::unexpected(st.error());

  if (request.delete_source) {
    // "daily" and "daily.json" are one file: compare where they live.
    std::string output_path = *manifests.ManifestPath(vm, request.output_name);
    for (const std::string& name : request.manifests)
      if (*manifests.ManifestPath(vm, name) != output_path) (void)manifests.Delete(vm, name);
  }
  return MergeResponse{request.output_name, result.block_count};
}

base::Result<GCResponse> CollectGarbage(BlockStore& blocks, ManifestStore& manifests, bool dry_run,
                                        int64_t grace_seconds, int64_t now) {
  // The strict census: one unreadable manifest stops the collection instead of making its blocks
  // look orphaned.
  auto referenced = manifests.GetAllReferencedBlocks();
  if (!referenced) return std::unexpected(referenced.error());
  // Blocks written or touched at or after this second are too young: they
  // may belong to a backup whose manifest is still on its way.
  int64_t cutoff = now - grace_seconds + 1;
  GCResponse out;
  std::vector<BlockFile> orphans;
  auto walked = blocks.WalkBlocks([&](const BlockFile& f) {
    // A block is an orphan only if no manifest references it and it is older than the cutoff.
    if (referenced->contains(f.id) || f.mtime >= cutoff) return base::Ok();
    orphans.push_back(f);
    ++out.orphaned_blocks;
    out.bytes_reclaimable += f.size;
    return base::Ok();
  });
  if (!walked) return std::unexpected(walked.error());
  if (dry_run) return out;
  for (const BlockFile& f : orphans) {
    // The age is checked again at deletion, because a block may be written or touched after the
    // walk saw it.
    auto deleted = blocks.DeleteIfOlder(f.id, cutoff);
    // A block that cannot be deleted is logged and skipped; the rest are still tried.
    if (!deleted) {
      base::Logf("Failed to delete orphaned block {}: {}", f.id.String(), deleted.error().message());
      continue;
    }
    // false means the block was not deleted, so it adds to neither count.
    if (*deleted) {
      ++out.blocks_deleted;
      out.bytes_freed += f.size;
    }
  }
  return out;
}

}  // namespace backupd
