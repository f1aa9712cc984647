// Sample processing: turns the cumulative counters node agents send into
// rates for the live view, per-minute amounts in the entity's hot series, a
// fresh mark for the compactor and a live event; keeps the last sample of
// every VM and container (the live cache) and the previous counters of every
// (node, name), and saves both to a checkpoint so a restart keeps the rates.
//
// Node sessions call in from their own threads: one node's frames in order,
// different nodes at once. Each table has its own lock and no lock is held
// while another is taken.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panel/services/access/access.h"
#include "panel/services/stats/store.h"
#include "pkg/agentwire/agentwire.h"
#include "pkg/base/error.h"

namespace stats {

// The last computed sample of one VM or container; also the live events'
// payload and a checkpoint entry.
struct SubStat {
  std::string vm;
  int64_t ts = 0;  // the frame's time, Unix seconds
  int64_t cpu = 0, ram = 0, ramBuffer = 0;
  int64_t BwRX = 0, BwTX = 0, ppsRX = 0, ppsTX = 0, diskR = 0, diskW = 0, iopsR = 0, iopsW = 0;
};
boost::json::value ToJSON(const SubStat& s);
std::optional<SubStat> SubStatFromJSON(const boost::json::value& v);

// The entity a container's series and live entry are kept under: its name
// and its node's host name. Container names are unique per node only, and
// may equal a VM's; neither those names nor host names hold "@".
std::string ContainerEntity(const std::string& name, const std::string& host);
// The name and host of a container entity; a bare name (a series stored
// before entities held the node) gives an empty host.
std::pair<std::string, std::string> SplitContainerEntity(const std::string& entity);

// One container's figures taken from a frame, with the frame's time.
struct ContainerSample : agentwire::Counters {
  int64_t Time = 0;       // Unix seconds
  int64_t TimeNanos = 0;  // the frame's, for ordering
};

// Each figure under the instance name when the frame has it there,
// otherwise under the container's panel name.
ContainerSample RekeyStatsForContainer(const agentwire::StatsRecord& f, const std::string& incus_name,
                                       const std::string& container_name);

// Publishes one live event (name, data, filter, whose it is).
using StatsBroadcastHook = std::function<void(const std::string& event, const boost::json::value& data,
                                              const std::string& filter, const acl::EventSubject& about)>;

// username and plan_memory text of every VM.
using PlanRowsFn = std::function<base::Result<std::vector<std::pair<std::string, std::string>>>()>;

inline constexpr int64_t kPlanMemoryTTL = 300;
inline constexpr int64_t kCheckpointMaxAge = 1800;
inline constexpr int64_t kCheckpointEntryMaxAge = 900;
inline constexpr const char* kCheckpointPath = "/etc/tavrinx/stats_checkpoint.json";

struct SamplesOptions {
  std::function<std::shared_ptr<FileStore>()> Store = GetStore;  // null: nothing is written
  std::function<int64_t()> NowNanos = base::UnixNowNanos;
  PlanRowsFn PlanRows;  // empty: the panel database
  std::string CheckpointPath = kCheckpointPath;
};

class Samples {
 public:
  explicit Samples(SamplesOptions o = {});

  void SendStats(const std::string& vm, int64_t cpu, const agentwire::StatsRecord& f, const std::string& host);
  void SendContainerStats(const std::string& name, const std::string& host, const ContainerSample& s);

  // Adds one sample's amounts to the entity's hot minute (FileStore::
  // AddHotMinute), in the figures' own fields: CPU seconds, BWrxB, BWtxB,
  // DiskRb and DiskWb in KiB, packets and disk calls as counted, RAM the
  // level in KiB; RAMBuffer and Procs are not stored.
  base::Status AccumulateEntityStatsToHot(Scope scope, const std::string& name, int64_t minute,
                                          const agentwire::Counters& amounts);
  base::Status AccumulateContainerStatsToHot(const std::string& name, int64_t minute,
                                             const agentwire::Counters& amounts);

  std::optional<SubStat> GetCachedStats(const std::string& name);
  int64_t GetVMPlanMemory(const std::string& vm);  // MiB, 0 when unknown

  base::Status SaveCheckpoint();
  base::Status RestoreCheckpoint();
  base::Status EnsureCheckpointDir();

  void SetHook(StatsBroadcastHook hook);

 private:
  struct PrevStats {
    int64_t Ts = 0;                // when the panel received the frame, Unix nanoseconds
    int64_t Frame = 0;             // the agent's sample time, Unix nanoseconds
    agentwire::Counters Counters;  // the frame's; only the cumulative ones are read back
  };
  enum class Kind { kVM, kContainer };
  void Process(Kind kind, const std::string& name, const std::string& host, const agentwire::Counters& c,
               int64_t frame_nanos, int64_t frame_unix);

  SamplesOptions o_;

  std::shared_mutex prev_mu_;
  std::unordered_map<std::string, PrevStats> prev_;  // "host:name"

  std::shared_mutex live_mu_;
  std::unordered_map<std::string, SubStat> live_;  // VM name, or container entity

  std::shared_mutex plan_mu_;
  std::unordered_map<std::string, int64_t> plan_;
  int64_t plan_loaded_ = 0;  // Unix seconds; 0 never
  bool plan_ever_loaded_ = false;

  std::atomic<std::shared_ptr<const StatsBroadcastHook>> hook_;
};

// The process's sample processing.
Samples& Live();
// The live cache entry of a VM (by name) or container (by its entity), from
// memory only.
std::optional<SubStat> GetCachedStats(const std::string& name);
// Installed by start-up; no event is sent while it is unset.
void SetStatsBroadcastHook(StatsBroadcastHook hook);

// A duration with unit suffixes and no spaces (1h2m3.5s, 4m0s, 350ms).
std::string DurationString(int64_t nanos);

}  // namespace stats
