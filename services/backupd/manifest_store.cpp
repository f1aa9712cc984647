/*
 * Keeps manifests as JSON files under root/manifests/<vm>/<name>.json and provides save, load,
 * delete, listing and walks over them. Every manifest path is built through ManifestPath, which
 * rejects names that are not one plain component. A lock guards file access: writes and deletes
 * take it exclusively, reads and directory scans share it, and each call releases it before
 * returning. Compound calls such as GetRestoreChain and WalkManifests therefore see each file as
 * of its own read. Listings skip manifests that cannot be read, while the strict walk used for
 * reference counts fails on them.
 */
#include "services/backupd/manifest_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/file.h"

namespace backupd {
namespace {

constexpr std::string_view kJson = ".json";

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Entries in name order; ENOENT is reported through `missing`.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir, bool& missing) {
  // Reset first, so callers see false on every path except a missing directory.
  missing = false;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) {
      missing = true;
      return std::vector<DirEntry>{};
    }
    return base::Fail("open {}: {}", dir, std::strerror(errno));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, so errno is cleared before the loop and
  // checked after it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // A failed stat counts the entry as a file. stat follows symbolic links, so a link to a
    // directory counts as a directory.
    bool is_dir = stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::string(n), is_dir});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return base::Fail("read {}: {}", dir, std::strerror(err));
  // Name order gives List and WalkManifests a fixed order before any other sorting.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

ManifestInfo InfoOf(std::string name, const Manifest& m) {
  ManifestInfo info;
  info.name = std::move(name);
  info.type = m.type;
  info.timestamp = m.timestamp;
  info.source_size = m.source_size;
  info.block_count = m.block_count;
  // Counts distinct ids across data ranges, not block entries.
  info.unique_blocks = DataBlockIDs(m).size();
  info.created_at = m.created_at;
  return info;
}

}  // namespace

base::Status CheckName(std::string_view what, std::string_view name) {
  // Rejects names that are empty, "." or "..", or that contain "/" or NUL, so a name always stays
  // one component under its parent directory. The error carries ErrInvalidName.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(base::Errorf("invalid {}: \"{}\" is not a plain name", what, name).With(ErrInvalidName));
  return base::Ok();
}

base::Result<std::unique_ptr<ManifestStore>> ManifestStore::New(const std::string& root, NowFn now) {
  if (auto st = base::MakeDirs(root + "/manifests", 0755); !st)
    return base::Fail(st.error().Wrap("failed to create manifests directory"));
  return std::unique_ptr<ManifestStore>(new ManifestStore(root, std::move(now)));
}

std::string ManifestStore::VMDir(std::string_view vm) const { return root_ + "/manifests/" + std::string(vm); }

base::Result<std::string> ManifestStore::ManifestPath(std::string_view vm, std::string_view name) const {
  if (auto st = CheckName("vm", vm); !st) return std::unexpected(st.error());
  if (auto st = CheckName("manifest name", name); !st) return std::unexpected(st.error());
  std::string file(name);
  // "a" and "a.json" name the same file.
  if (!name.ends_with(kJson)) file += kJson;
  return VMDir(vm) + "/" + file;
}

// m is updated in place (vm, created_at when zero, sha256), and those changes stay even if a later
// step fails.
base::Status ManifestStore::SaveAs(std::string_view vm, std::string_view name, Manifest& m) {
  auto path = ManifestPath(vm, name);
  if (!path) return std::unexpected(path.error());
  m.vm = std::string(vm);
  if (m.created_at.IsZero()) m.created_at = now_();
  // The hash covers the indented encoding with sha256 empty. A reader checks it by clearing
  // sha256, encoding indented again and hashing.
  m.sha256.clear();
  auto blank = EncodeManifest(m, true);
  if (!blank) return base::Fail(blank.error().Wrap("failed to marshal manifest"));
  m.sha256 = SHA256Block(*blank);
  auto bytes = EncodeManifest(m, true);
  if (!bytes) return base::Fail(bytes.error().Wrap("failed to marshal manifest"));

  // Encoding and hashing happen outside the lock. Only the directory creation and the atomic write
  // are exclusive.
  std::unique_lock lock(mu_);
  if (auto st = base::MakeDirs(VMDir(vm), 0755); !st)
    return base::Fail(st.error().Wrap("failed to create VM manifest directory"));
  if (auto st = base::WriteFileAtomic(*path, *bytes, 0644); !st)
    return base::Fail(st.error().Wrap("failed to write manifest"));
  return base::Ok();
}

base::Result<Manifest> ManifestStore::Load(std::string_view vm, std::string_view name) {
  auto path = ManifestPath(vm, name);
  if (!path) return std::unexpected(path.error());
  base::Result<std::string> data;
  {
    std::shared_lock lock(mu_);
    data = base::ReadFile(*path);
    // A read that fails because the file is absent is reported as ErrManifestNotFound. Other read
    // failures are wrapped below.
    if (!data && !base::FileExists(*path))
      return base::Fail(base::Errorf("manifest not found: {}/{}", vm, name).With(ErrManifestNotFound));
  }
  if (!data) return base::Fail(data.error().Wrap("failed to read manifest"));
  // Parsing runs after the lock is released.
  auto m = ParseManifest(*data);
  if (!m) return base::Fail(m.error().Wrap("failed to parse manifest"));
  return m;
}

base::Status ManifestStore::Delete(std::string_view vm, std::string_view name) {
  auto path = ManifestPath(vm, name);
  if (!path) return std::unexpected(path.error());
  std::unique_lock lock(mu_);
  // Deleting a missing manifest succeeds.
  if (unlink(path->c_str()) != 0 && errno != ENOENT)
    return base::Fail("failed to delete manifest: unlink {}: {}", *path, std::strerror(errno));
  return base::Ok();
}

base::Result<std::optional<std::vector<ManifestInfo>>> ManifestStore::List(std::string_view vm) {
  if (auto st = CheckName("vm", vm); !st) return std::unexpected(st.error());
  std::string dir = VMDir(vm);
  std::shared_lock lock(mu_);
  bool missing;
  auto entries = ReadDir(dir, missing);
  if (!entries) return base::Fail(entries.error().Wrap("failed to read manifest directory"));
  // A missing VM directory gives an empty list. An existing directory with no readable manifest
  // gives nullopt, because out is created only on the first success.
  if (missing) return std::optional<std::vector<ManifestInfo>>(std::vector<ManifestInfo>{});
  std::optional<std::vector<ManifestInfo>> out;
  for (const DirEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(kJson)) continue;
    auto data = base::ReadFile(dir + "/" + e.name);
    // Files that cannot be read or parsed are skipped without an error.
    if (!data) continue;
    auto m = ParseManifest(*data);
    if (!m) continue;
    if (!out) out.emplace();
    out->push_back(InfoOf(e.name.substr(0, e.name.size() - kJson.size()), *m));
  }
  if (out)
    std::stable_sort(out->begin(), out->end(), [](auto& a, auto& b) { return a.timestamp > b.timestamp; });
  return out;
}

base::Result<std::vector<std::string>> ManifestStore::ListVMs() {
  std::shared_lock lock(mu_);
  bool missing;
  auto entries = ReadDir(root_ + "/manifests", missing);
  if (!entries) return base::Fail(entries.error().Wrap("failed to read manifests directory"));
  std::vector<std::string> out;
  for (const DirEntry& e : *entries)
    if (e.is_dir) out.push_back(e.name);
  return out;
}

base::Result<Manifest> ManifestStore::GetLatestFull(std::string_view vm) {
  auto list = List(vm);
  if (!list) return std::unexpected(list.error());
  if (*list)
    for (const ManifestInfo& info : **list)
      if (info.type == "full" || info.type == "merged") return Load(vm, info.name);
  return base::Fail("no full backup found for VM: {}", vm);
}

base::Result<std::vector<Manifest>> ManifestStore::GetRestoreChain(std::string_view vm, std::string_view name) {
  auto first = Load(vm, name);
  if (!first) return std::unexpected(first.error());
  // The chain holds the oldest manifest first and the requested one last. For c with parent b, and
  // b with parent a, a full backup, the result is [a, b, c].
  std::vector<Manifest> chain{*first};
  // Visited files are tracked by path, so "b" and "b.json" count as the same parent.
  std::set<std::string> seen{*ManifestPath(vm, name)};
  // Stops at a full or merged manifest, or at one with no parent.
  while (!chain.front().IsBase() && !chain.front().parent.empty()) {
    std::string parent = chain.front().parent;
    auto path = ManifestPath(vm, parent);
    if (!path) return base::Fail(path.error().Wrap(fmt::format("failed to load parent manifest {}", parent)));
    if (!seen.insert(*path).second)
      return base::Fail("failed to load parent manifest {}: parent links loop back to it", parent);
    auto m = Load(vm, parent);
    if (!m) return base::Fail(m.error().Wrap(fmt::format("failed to load parent manifest {}", parent)));
    chain.insert(chain.begin(), std::move(*m));
  }
  return chain;
}

base::Status ManifestStore::WalkManifests(
    const std::function<base::Status(const std::string& vm, const Manifest&)>& fn, bool strict) {
  auto vms = ListVMs();
  if (!vms) return std::unexpected(vms.error());
  for (const std::string& vm : *vms) {
    // Non-strict mode goes through List and Load and skips anything that cannot be read. Only a
    // callback error stops the walk.
    if (!strict) {
      auto list = List(vm);
      if (!list || !*list) continue;
      for (const ManifestInfo& info : **list) {
        auto m = Load(vm, info.name);
        if (!m) continue;
        if (auto st = fn(vm, *m); !st) return st;
      }
      continue;
    }
    std::vector<std::string> names;
    {
      std::shared_lock lock(mu_);
      bool missing;
      auto entries = ReadDir(VMDir(vm), missing);
      if (!entries) return base::Fail(entries.error().Wrap("failed to read manifest directory"));
      for (const DirEntry& e : *entries)
        if (!e.is_dir && e.name.ends_with(kJson)) names.push_back(e.name);
    }
    for (const std::string& name : names) {
      // Names already end in ".json", and ManifestPath does not add it twice.
      auto m = Load(vm, name);
      if (!m) {
        if (base::Is(m.error(), ErrManifestNotFound)) continue;  // deleted since the listing
        return base::Fail(m.error().Wrap(fmt::format("manifest {}/{}", vm, name)));
      }
      if (auto st = fn(vm, *m); !st) return st;
    }
  }
  return base::Ok();
}

base::Result<ReferenceCounts> ManifestStore::GetAllReferencedBlocks() {
  ReferenceCounts counts;
  // Strict, so a manifest that cannot be read fails the count instead of leaving its blocks out.
  // Each manifest adds at most one per id, because DataBlockIDs removes duplicates.
  auto st = WalkManifests(
      [&](const std::string&, const Manifest& m) {
        for (const BlockID& id : DataBlockIDs(m)) ++counts[id];
        return base::Ok();
      },
      true);
  if (!st) return std::unexpected(st.error());
  return counts;
}

}  // namespace backupd
