// The metrics store: one series file per scope, entity, metric and tier under
// one root (format in format/header.h), written through read-write shared
// mappings kept for the life of the process and read through the bounded
// read-only mapping cache. One store per process, installed by
// InitializeFromConfig and never closed; every method is safe from any
// thread, and writers and readers share no lock (format/slot.h).
//
// Files are created by allocation only; writers and readers never create
// them. A file is replaced by writing a new one beside it and renaming it
// into place, never truncated, so a mapping of the old file stays readable
// until it is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "panel/services/stats/format/header.h"
#include "panel/services/stats/format/mmap_cache.h"
#include "panel/services/stats/format/slot.h"
#include "pkg/agentwire/agentwire.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace stats {

using format::Metric;
using format::Scope;
using format::Tier;

inline constexpr int64_t kHotSpan = 172800;  // the hot ring: 48 hours of minutes

struct StoreConfig {
  std::string DataDir;
  int64_t ColdRetentionDays = 365;     // below 1: 365
  int64_t MmapCacheSize = 128;         // read-only mappings kept; below 1: 128
  int64_t MmapWindowBytes = 33554432;  // below 1: 32 MiB
  base::Clock Clock = base::SystemClock();
  // How long a writer waits on a slot left busy before taking it over.
  std::chrono::nanoseconds BusyTakeover = format::kDefaultTakeover;
};

struct Window {
  int64_t start = 0, end = 0;
  uint64_t slotCount = 0;
  int64_t resolution = 0;
};

struct SlotID {
  uint64_t slot = 0;
  int64_t resolution = 0;
};

// The slot of t in a file with header h, and the file's resolution (both 0
// for a header whose window or count gives no positive resolution).
SlotID SlotIDForUnix(const format::Header& h, int64_t t);
// The start of the period of t in the file: ActiveWindowStart plus a whole
// number of resolutions (t itself when the resolution is 0).
int64_t AlignedUnix(const format::Header& h, int64_t t);

struct DataPoint {
  int64_t Time = 0;
  double Value = 0;
  double Value2 = 0;  // tx of a bw.day point
};

struct P95Slot {
  uint32_t samples = 0;
  bool present = false;
  double rx = 0, tx = 0, total = 0;
};

struct MaxBucket {
  uint64_t value = 0;
  bool present = false;
};

class FileStore {
 public:
  const StoreConfig& Config() const { return cfg_; }
  format::MmapCache& Cache() { return cache_; }

  // ---- layout and allocation ----
  base::Result<std::string> Path(Scope scope, const std::string& entity, Metric metric, Tier tier) const;
  base::Result<std::string> EntityDir(Scope scope, const std::string& entity) const;
  base::Status EnsureDir(Scope scope, const std::string& entity) const;
  Window ActiveWindow(Scope scope, Metric metric, Tier tier, int64_t t) const;
  // Makes sure the entity's 24 files exist with a valid header; answers the
  // first failure, keeping the files already handled.
  base::Status AllocateEntity(Scope scope, const std::string& entity);
  // AllocateEntity once per entity for the life of the process (or until the
  // entity is freed or forgotten): sample processing calls it for every
  // sample, and checking 24 headers each time would cost more than the
  // writes themselves.
  base::Status EnsureEntity(Scope scope, const std::string& entity);
  void ForgetEntity(Scope scope, const std::string& entity);
  // Removes the entity's folder and everything in it, and forgets its
  // mappings; a missing folder is no error.
  base::Status FreeEntity(Scope scope, const std::string& entity);
  base::Status FreeVM(const std::string& vm);

  // ---- writers ----
  base::Status WriteSlot(Scope scope, const std::string& entity, Metric metric, int64_t t, int64_t value);
  base::Status WriteSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier, int64_t t,
                               uint64_t value);
  base::Status AddSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier, int64_t t,
                             uint64_t value);
  // One sample's minute: adds CPU to cpu, BWrxB and BWtxB to bwrx and bwtx,
  // BWrxP and BWtxP to ppsrx and ppstx, DiskRb and DiskWb to diskr and
  // diskw, DiskRi and DiskWi to iopsr and iopsw (in that order; an amount of
  // 0 or below is not written) and, when RAM is above 0, sets the ram level,
  // through writers kept with the entity by EnsureEntity, which it calls.
  base::Status AddHotMinute(Scope scope, const std::string& entity, int64_t minute, const agentwire::Counters& amounts);
  base::Status WritePairedSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier, int64_t t,
                                     uint64_t rx, uint64_t tx);
  base::Status WriteP95Month(Scope scope, const std::string& entity, Metric metric, int64_t t, uint32_t samples,
                             double rx, double tx, double total);
  // Replaces the slots of first, first + step, ... with values, through a
  // mapping of its own that is dropped afterwards.
  base::Status WriteSeriesToTierUncached(Scope scope, const std::string& entity, Metric metric, Tier tier,
                                         int64_t first, int64_t step, const std::vector<uint64_t>& values);

  // Zeroes, in every file this process writes, the periods that have passed
  // since its last current write without a value, so that an entity that
  // stopped reporting does not show its values of a ring earlier. Files not
  // written since the process started are left alone. The compactor calls it
  // every cycle.
  void SweepSkipped();

  // ---- readers (never wait for a writer; a slot being written is absent) ----
  base::Result<std::vector<DataPoint>> Read(Metric metric, Scope scope, const std::string& entity, int64_t from,
                                            int64_t to);
  base::Result<MaxBucket> ReadMaxBucket(Metric metric, Scope scope, const std::string& entity, int64_t from, int64_t to,
                                        int64_t bucket_start, int64_t bucket_len);
  std::pair<uint64_t, uint64_t> ReadPairedSlotFromTier(Metric metric, Scope scope, const std::string& entity,
                                                       int64_t from, int64_t to, Tier tier, int64_t t);
  P95Slot ReadP95Month(Scope scope, const std::string& entity, int64_t t);

  struct Reader {
    format::Header header;
    format::MmapCache::View map;  // keeps the mapping alive while the reader is used
    const uint8_t* data = nullptr;
    size_t dataLen = 0;
  };
  base::Result<Reader> OpenReader(Scope scope, const std::string& entity, Metric metric, Tier tier);
  // The value of the slot holding t (payload width 4 or 8) and whether it
  // was present.
  static std::pair<uint64_t, bool> ReadSlotForReader(const Reader* r, int width, int64_t t);

  // The sum of n hot minutes from start, read through the file's writer
  // mapping for the compactor; nothing when the file cannot be opened or a
  // minute is being written. A minute whose slot this process did not write
  // for that minute counts 0: the slot holds what it held a ring earlier.
  std::optional<uint64_t> SumMinutesForCompactor(Scope scope, const std::string& entity, Metric metric, int64_t start,
                                                 int n);

  int64_t HotColdBoundary() const { return cfg_.Clock() - kHotSpan; }
  Tier TierForUnix(int64_t t) const { return t < HotColdBoundary() ? Tier::kCold : Tier::kHot; }

  struct WriterEntry;  // writer_entry.h

 private:
  explicit FileStore(const StoreConfig& cfg);
  friend base::Result<std::shared_ptr<FileStore>> NewFileStore(StoreConfig* config);

  base::Status AllocateMetric(const std::string& path, Metric metric, Tier tier, int64_t now);
  base::Result<std::shared_ptr<WriterEntry>> OpenWriter(Scope scope, const std::string& entity, Metric metric,
                                                        Tier tier);
  void DropMappings(const std::string& prefix);
  base::Status Replace(WriterEntry& w, Metric metric, int64_t t, const uint64_t* fields, int kind);
  uint64_t SumOrMaxHot(Scope scope, const std::string& entity, Metric metric, int64_t start, int64_t len, bool max,
                       bool& present);
  base::Result<MaxBucket> MaxBucketOf(Metric metric, Scope scope, const std::string& entity, int64_t b, int64_t len,
                                      bool max);

  StoreConfig cfg_;
  std::string root_;  // DataDir, cleaned
  format::MmapCache cache_;
  std::shared_mutex mu_;  // the writer cache
  std::unordered_map<std::string, std::shared_ptr<WriterEntry>> writers_;
  std::mutex alloc_mu_;  // one file checked or rebuilt at a time
  struct HotWriters {
    std::string dir;
    std::shared_ptr<WriterEntry> w[10];  // cpu .. iopsw, ram
  };
  base::Result<std::shared_ptr<HotWriters>> EnsureHot(Scope scope, const std::string& entity);
  base::Status AddTo(WriterEntry& w, Metric metric, int64_t t, uint64_t d, int64_t now);
  std::shared_mutex ensured_mu_;
  std::unordered_map<std::string, std::shared_ptr<HotWriters>> ensured_;  // scope "/" entity
};

// A store over config->DataDir; values below 1 in *config are replaced by
// their defaults there. Creates no folder.
base::Result<std::shared_ptr<FileStore>> NewFileStore(StoreConfig* config);

// The process-wide store; null before one is installed, and every caller
// then shows or computes no metrics.
void SetGlobalStore(std::shared_ptr<FileStore> store);
std::shared_ptr<FileStore> GetStore();

// The names of the folders directly under path, sorted by byte order; none
// when path is missing.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// The VMs and containers that have a folder in the store.
base::Result<std::vector<std::string>> ListVMEntities(const FileStore& store);
base::Result<std::vector<std::string>> ListContainerEntities(const FileStore& store);

// Builds the store from the panel's configuration, installs it, makes it the
// task engine's VM-deletion hook and allocates the cluster's files.
base::Status InitializeFromConfig();
base::Status AllocateVMForVM(const std::string& vm);
base::Status AllocateClusterForStartup();

}  // namespace stats
