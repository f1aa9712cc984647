// ManifestStore: one JSON file per manifest under <root>/manifests/<vm>/,
// restore chains and the census of referenced blocks. Every method is safe
// from any number of threads; compound operations (chains, walks) are
// sequences of locked steps and may see saves and deletes between them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "services/backupd/manifest.h"

namespace backupd {

inline const base::Sentinel ErrManifestNotFound{"manifest not found"};
inline const base::Sentinel ErrInvalidName{"invalid name"};

// A VM or manifest name must be one plain path component, so that no name
// reaches outside its VM's folder. `what` names the parameter in the error.
base::Status CheckName(std::string_view what, std::string_view name);

using ReferenceCounts = std::unordered_map<BlockID, uint64_t, BlockIDHash>;

class ManifestStore {
 public:
  using NowFn = std::function<ManifestTime()>;

  static base::Result<std::unique_ptr<ManifestStore>> New(const std::string& root, NowFn now = ManifestTime::Now);

  base::Result<std::string> ManifestPath(std::string_view vm, std::string_view name) const;
  // Sets m.vm, fills created_at when unset and sha256 always, then replaces
  // the file atomically (synced before the rename).
  base::Status SaveAs(std::string_view vm, std::string_view name, Manifest& m);
  base::Result<Manifest> Load(std::string_view vm, std::string_view name);
  base::Status Delete(std::string_view vm, std::string_view name);
  // Newest first. An empty list when the VM has no folder; no list at all
  // when its folder holds no readable manifest.
  base::Result<std::optional<std::vector<ManifestInfo>>> List(std::string_view vm);
  base::Result<std::vector<std::string>> ListVMs();
  base::Result<Manifest> GetLatestFull(std::string_view vm);
  // Oldest first: the base (when the chain has one), the named manifest last.
  // A parent link that comes back to a manifest already in the chain fails.
  base::Result<std::vector<Manifest>> GetRestoreChain(std::string_view vm, std::string_view name);
  // Every manifest of every VM. Lenient: folders and files that cannot be
  // read are passed over. Strict: any of them ends the walk with an error.
  base::Status WalkManifests(const std::function<base::Status(const std::string& vm, const Manifest&)>& fn,
                             bool strict = false);
  // For each block, how many manifests reference it. Strict, because a
  // collection must not take the blocks of an unreadable manifest for orphans.
  base::Result<ReferenceCounts> GetAllReferencedBlocks();

 private:
  ManifestStore(std::string root, NowFn now) : root_(std::move(root)), now_(std::move(now)) {}
  std::string VMDir(std::string_view vm) const;

  const std::string root_;  // storage root; manifests live in root_/manifests
  const NowFn now_;
  std::shared_mutex mu_;    // over the manifest tree
};

}  // namespace backupd
