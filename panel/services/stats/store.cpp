/*
 * Lays out the series files as root/scope/entity/metric.tier, with the cluster scope having no
 * entity folder. Each file's geometry comes from its metric and tier. Files are created or rebuilt
 * only by AllocateEntity, which checks each metric and tier under alloc_mu_. It replaces a file
 * whose header or size does not fit by writing a zero-filled file beside it and renaming it into
 * place. Each replacement or removal then calls DropMappings, which discards the affected entity's
 * kept hot writers, the cached writers and the read-only mappings under that path, so the next use
 * maps the new file. EnsureHot remembers per scope and entity that allocation succeeded, together
 * with hot writers for metrics 0 to 9, and g_store behind g_mu holds the process-wide store.
 */
#include "panel/services/stats/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "panel/config/config.h"
#include "panel/services/stats/fresh.h"
#include "panel/services/stats/writer_entry.h"
#include "panel/services/tasks/hooks.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"

namespace stats {
namespace {

using base::FloorDiv;

// Outside the cluster an entity must be one path component: non-empty, not . or .., and with no
// slash or NUL, so a name like ../x or a/b cannot leave its scope's folder. The cluster accepts
// any entity because EntityDir ignores it.
bool ValidEntity(Scope scope, const std::string& entity) {
  if (scope == Scope::kCluster) return true;
  return !entity.empty() && entity != "." && entity != ".." && entity.find('/') == std::string::npos &&
         entity.find('\0') == std::string::npos;
}

// A header the store can use for metric: right version, the metric's stride,
// at least one slot, and a data section a file can hold.
base::Status Usable(const format::Header& h, Metric metric) {
  uint64_t bytes;
  if (h.SlotStride != format::SlotStride(metric))
    return base::Fail("stats: slot stride {} is not {}'s {}", h.SlotStride, format::String(metric),
                      format::SlotStride(metric));
  // A zero count would leave no slot and give SlotIDForUnix a resolution of 0.
  if (h.SlotCount == 0 || !h.DataBytes(bytes)) return base::Fail("stats: slot count {} unusable", h.SlotCount);
  return {};
}

// Writes content under a temporary name beside path and renames it into
// place. Not synced: the content is a header and zeros, and a file whose
// header a crash lost fails the next allocation's check and is made again.
base::Status WriteFresh(const std::string& path, const std::string& content) {
  // mkstemp replaces the six X characters with a unique suffix and creates the file. Creating it
  // in the same folder keeps the later rename within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return base::Fail("stats: create temporary for {}: {}", path, std::strerror(errno));
  // errno is saved before close and unlink can change it, and the temporary file is removed on
  // every failure path.
  auto fail = [&](const char* what) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::Fail("stats: {} {}: {}", what, tmp, std::strerror(e));
  };
  // mkstemp creates the file readable by its owner only; 0644 gives the renamed file ordinary
  // permissions.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  // 64 KiB writes, so that a huge retention never needs one huge write.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, std::min<size_t>(65536, content.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno of its own, so EIO stands in for the message.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail("write");
    }
    done += size_t(n);
  }
  // close can report a deferred write error, so it is checked before the rename publishes the
  // file.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Fail("stats: close {}: {}", tmp, std::strerror(e));
  }
  // rename swaps path in one step: opening path yields either the old file or the complete new
  // one, and existing mappings keep the old one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Fail("stats: rename {}: {}", tmp, std::strerror(e));
  }
  return {};
}

// Guards g_store.
std::mutex g_mu;
std::shared_ptr<FileStore> g_store;

}  // namespace

SlotID SlotIDForUnix(const format::Header& h, int64_t t) {
  int64_t span = h.ActiveWindowEnd - h.ActiveWindowStart;
  // Rejects an empty or reversed window, a zero count, and a count too large for int64_t
  // arithmetic.
  if (span <= 0 || h.SlotCount == 0 || h.SlotCount > uint64_t(std::numeric_limits<int64_t>::max())) return {};
  int64_t count = int64_t(h.SlotCount);
  // For example, span 172800 over 2880 slots gives a resolution of 60; a span shorter than the
  // count gives 0 and no slot.
  int64_t res = span / count;
  if (res <= 0) return {};
  // The division truncates toward zero and the modulo wraps times past the window into the ring.
  // With start 0, res 60 and count 2880, t=172859 gives 2880 % 2880 = 0, and t=-90 gives -1, which
  // the next line moves to 2879.
  int64_t slot = ((t - h.ActiveWindowStart) / res) % count;
  if (slot < 0) slot += count;
  return {uint64_t(slot), res};
}

int64_t AlignedUnix(const format::Header& h, int64_t t) {
  int64_t res = SlotIDForUnix(h, t).resolution;
  if (res == 0) return t;
  // FloorDiv rounds down, unlike the slot computation: t=-30 aligns to -60 while its slot is 0.
  return h.ActiveWindowStart + res * FloorDiv(t - h.ActiveWindowStart, res);
}

// lexically_normal removes . and .. and repeated slashes but keeps a trailing one. The loop strips
// that, except for a lone /, so joined paths have exactly one separator.
FileStore::FileStore(const StoreConfig& cfg)
    : cfg_(cfg), root_(std::filesystem::path(cfg.DataDir).lexically_normal().string()),
      cache_(cfg.MmapCacheSize, cfg.MmapWindowBytes, cfg.Clock) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

base::Result<std::shared_ptr<FileStore>> NewFileStore(StoreConfig* config) {
  if (config == nullptr) return base::Fail("stats: nil StoreConfig");
  if (config->DataDir.empty()) return base::Fail("stats: empty DataDir");
  // Defaults are written back into *config, so the caller sees the values in use.
  if (config->ColdRetentionDays < 1) config->ColdRetentionDays = 365;
  if (config->MmapCacheSize < 1) config->MmapCacheSize = 128;
  if (config->MmapWindowBytes < 1) config->MmapWindowBytes = 33554432;
  if (!config->Clock) config->Clock = base::SystemClock();
  return std::shared_ptr<FileStore>(new FileStore(*config));
}

base::Result<std::string> FileStore::EntityDir(Scope scope, const std::string& entity) const {
  if (!format::Known(scope)) return base::Fail("stats: unknown scope {}", int(scope));
  if (!ValidEntity(scope, entity)) return base::Fail("stats: invalid entity \"{}\" for scope {}", entity, format::String(scope));
  // root_ is clean and an entity is one plain component, so joining keeps
  // the path clean: every write builds one, so no path library here.
  if (scope == Scope::kCluster) return fmt::format("{}/{}", root_, format::String(scope));
  // For example, root/vms/web01, while the cluster scope gives root/cluster.
  return fmt::format("{}/{}/{}", root_, format::String(scope), entity);
}

base::Result<std::string> FileStore::Path(Scope scope, const std::string& entity, Metric metric, Tier tier) const {
  auto dir = EntityDir(scope, entity);
  if (!dir) return dir;
  // For example, root/vms/web01/cpu.hot.
  return fmt::format("{}/{}.{}", *dir, format::String(metric), format::String(tier));
}

base::Status FileStore::EnsureDir(Scope scope, const std::string& entity) const {
  auto dir = EntityDir(scope, entity);
  if (!dir) return base::Fail(dir.error());
  return base::MakeDirs(*dir, 0755);
}

Window FileStore::ActiveWindow(Scope, Metric metric, Tier tier, int64_t t) const {
  int64_t r = cfg_.ColdRetentionDays;
  Window w;
  // bw.month.p95 keeps 60 periods of 2592000 s in both tiers. bw.day keeps 2 days hot and one day
  // per retention day cold. Other metrics keep 2880 minutes hot and retention days of 5-minute
  // slots cold (105120 for 365 days). The scope plays no part.
  if (metric == Metric::kBWMonthP95) {
    w.resolution = 2592000;
    w.slotCount = 60;
  } else if (metric == Metric::kBWDay) {
    w.resolution = 86400;
    w.slotCount = tier == Tier::kHot ? 2 : uint64_t(r);
  } else if (tier == Tier::kHot) {
    w.resolution = 60;
    w.slotCount = kHotSpan / 60;
  } else {
    w.resolution = 300;
    w.slotCount = uint64_t(r * 86400 / 300);
  }
  // end is t rounded down to the resolution, and start lies slotCount periods before it. cpu.hot
  // at 1700000030 gives end 1699999980 and start 1699827180.
  w.end = t / w.resolution * w.resolution;
  w.start = w.end - int64_t(w.slotCount) * w.resolution;
  return w;
}

base::Status FileStore::AllocateMetric(const std::string& path, Metric metric, Tier tier, int64_t now) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An existing file is kept when its header reads back and fits the metric, and the file holds at
  // least the header plus its data. Its own window and count stay, so a file made under another
  // retention is not rebuilt. A missing file or any failed check falls through to a rebuild.
  if (fd >= 0) {
    auto h = format::ReadHeader(fd);
    struct stat st;
    bool sized = fstat(fd, &st) == 0;
    close(fd);
    uint64_t bytes;
    if (h && Usable(*h, metric) && h->DataBytes(bytes) && sized &&
        uint64_t(st.st_size) >= format::kHeaderSize + bytes)
      return {};
  }
  Window w = ActiveWindow(Scope::kVMs, metric, tier, now);
  format::Header h;
  h.CreationUnix = now;
  h.SlotCount = w.slotCount;
  h.SlotStride = format::SlotStride(metric);
  h.ActiveWindowStart = w.start;
  h.ActiveWindowEnd = w.end;
  // A new file beside the old one, renamed over it: a mapping of the old
  // file (a reader's view, a writer's entry) never sees it shrink.
  std::string content(format::kHeaderSize + h.SlotCount * h.SlotStride, '\0');
  // Marshal fills the header at the start of the buffer; every slot after it stays zero.
  if (auto s = h.Marshal(reinterpret_cast<uint8_t*>(content.data()), content.size()); !s) return s;
  if (auto s = WriteFresh(path, content); !s) return s;
  // Drops the replaced file's writer and read mappings, and its entity's kept hot writers, so
  // later writes reach the new file.
  DropMappings(path);
  return {};
}

base::Status FileStore::AllocateEntity(Scope scope, const std::string& entity) {
  // Gives an empty entity its own message; an unknown scope falls through to EntityDir's error.
  if (scope != Scope::kCluster && entity.empty() && format::Known(scope))
    return base::Fail("stats: AllocateEntity requires non-empty entity for scope {}", format::String(scope));
  if (auto s = EnsureDir(scope, entity); !s) return s;
  // Read once, so every file rebuilt in this call shares one CreationUnix and window end.
  int64_t now = cfg_.Clock();
  // Held across all files, so two allocations of one entity never rebuild the same file at once;
  // FreeEntity takes it too.
  std::lock_guard lock(alloc_mu_);
  // Stops at the first failure, and files already handled stay as they are.
  for (int m = 0; m < format::kMetricCount; ++m) {
    Metric metric = Metric(m);
    for (Tier tier : {Tier::kHot, Tier::kCold}) {
      auto path = Path(scope, entity, metric, tier);
      if (!path) return base::Fail(path.error());
      if (auto s = AllocateMetric(*path, metric, tier, now); !s)
        return base::Fail(s.error().Wrap(fmt::format("allocate {} {}", format::String(metric), format::String(tier))));
    }
  }
  return {};
}

namespace {
std::string EnsuredKey(Scope scope, const std::string& entity) {
  std::string k(format::String(scope));
  // For example, "vms/web01"; the cluster's key is "cluster/" plus whatever entity it was given.
  return k.append(1, '/').append(entity);
}
}  // namespace

base::Result<std::shared_ptr<FileStore::HotWriters>> FileStore::EnsureHot(Scope scope, const std::string& entity) {
  std::string key = EnsuredKey(scope, entity);
  {
    // The fast path after the first success takes only a shared lock.
    std::shared_lock lock(ensured_mu_);
    if (auto it = ensured_.find(key); it != ensured_.end()) return it->second;
  }
  // This runs without ensured_mu_, so two first callers may both allocate and build writers; the
  // entry inserted last is the one kept.
  if (auto s = AllocateEntity(scope, entity); !s) return base::Fail(s.error());
  auto hot = std::make_shared<HotWriters>();
  // Cannot fail here, because AllocateEntity succeeds only after EntityDir has.
  hot->dir = *EntityDir(scope, entity);
  for (int m = 0; m < 10; ++m) {
    auto w = OpenWriter(scope, entity, Metric(m), Tier::kHot);
    if (!w) return base::Fail(w.error());
    hot->w[m] = *w;
  }
  std::unique_lock lock(ensured_mu_);
  ensured_[std::move(key)] = hot;
  return hot;
}

base::Status FileStore::EnsureEntity(Scope scope, const std::string& entity) {
  auto hot = EnsureHot(scope, entity);
  if (!hot) return base::Fail(hot.error());
  return {};
}

void FileStore::ForgetEntity(Scope scope, const std::string& entity) {
  std::unique_lock lock(ensured_mu_);
  ensured_.erase(EnsuredKey(scope, entity));
}

// prefix is either one file's path or a folder path ending in /. A kept entity goes when the file
// lies in its folder or its folder lies under the prefix. The trailing / keeps root/vms/web01/
// from matching root/vms/web010/.
void FileStore::DropMappings(const std::string& prefix) {
  {
    // An entity's kept writers go with any of its files.
    std::unique_lock lock(ensured_mu_);
    for (auto it = ensured_.begin(); it != ensured_.end();) {
      std::string dir = it->second->dir + "/";
      it = (prefix.starts_with(dir) || dir.starts_with(prefix)) ? ensured_.erase(it) : std::next(it);
    }
  }
  {
    std::unique_lock lock(mu_);
    for (auto it = writers_.begin(); it != writers_.end();)
      it = it->first.starts_with(prefix) ? writers_.erase(it) : std::next(it);
  }
  cache_.Forget(prefix);
}

base::Status FileStore::FreeEntity(Scope scope, const std::string& entity) {
  auto dir = EntityDir(scope, entity);
  if (!dir) return base::Fail(dir.error());
  // Keeps allocation from recreating files while the folder is being removed.
  std::lock_guard lock(alloc_mu_);
  std::error_code ec;
  // A missing folder removes nothing and sets no error.
  std::filesystem::remove_all(*dir, ec);
  // Forgotten even when removal fails, so the next EnsureEntity allocates the entity again.
  ForgetEntity(scope, entity);
  if (ec) return base::Fail("stats: remove {}: {}", *dir, ec.message());
  // Mappings are dropped only after a successful removal.
  DropMappings(*dir + "/");
  return {};
}

base::Status FileStore::FreeVM(const std::string& vm) {
  ClearFreshVM(vm);
  return FreeEntity(Scope::kVMs, vm);
}

base::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return base::Fail("{}", ec.message());
    return out;
  }
  // increment(ec) ends the loop on the first error; entries that are not folders are skipped.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path().filename().string());
  if (ec) return base::Fail("{}", ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> ListVMEntities(const FileStore& store) {
  return ReadDirNames(fmt::format("{}/{}", store.Config().DataDir, format::String(Scope::kVMs)));
}

base::Result<std::vector<std::string>> ListContainerEntities(const FileStore& store) {
  return ReadDirNames(fmt::format("{}/{}", store.Config().DataDir, format::String(Scope::kContainers)));
}

void SetGlobalStore(std::shared_ptr<FileStore> store) {
  std::lock_guard lock(g_mu);
  g_store = std::move(store);
}

std::shared_ptr<FileStore> GetStore() {
  std::lock_guard lock(g_mu);
  return g_store;
}

base::Status AllocateVMForVM(const std::string& vm) {
  auto s = GetStore();
  // Without an installed store nothing is allocated.
  if (!s) return base::Fail("stats: store not initialized");
  return s->AllocateEntity(Scope::kVMs, vm);
}

base::Status AllocateClusterForStartup() {
  auto s = GetStore();
  if (!s) return base::Fail("stats: store not initialized");
  return s->AllocateEntity(Scope::kCluster, "");
}

base::Status InitializeFromConfig() {
  auto cfg = config::Get();
  StoreConfig sc;
  sc.DataDir = cfg->StatsDataDir.empty() ? "/var/lib/tavrinx/stats" : cfg->StatsDataDir;
  sc.ColdRetentionDays = cfg->StatsRetentionDays > 0 ? cfg->StatsRetentionDays : 365;
  sc.MmapCacheSize = cfg->StatsMmapCacheSize > 0 ? cfg->StatsMmapCacheSize : 128;
  sc.MmapWindowBytes = 33554432;
  auto store = NewFileStore(&sc);
  if (!store) return base::Fail(store.error());
  SetGlobalStore(*store);
  // The hook holds its own shared_ptr, so the store stays alive for the hook even if the global
  // store is replaced.
  tasks::SetVMDeleteStatsHook([s = *store](const std::string& vm) { return s->FreeVM(vm); });
  base::Logf("Stats: binary file format initialized at {} (retention={}d, mmap cache={})", sc.DataDir,
             sc.ColdRetentionDays, sc.MmapCacheSize);
  // The store stays installed even when the cluster allocation fails; only the result is returned.
  return AllocateClusterForStartup();
}

}  // namespace stats
