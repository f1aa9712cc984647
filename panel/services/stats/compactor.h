// The compactor: every 300 s it folds the five hot minutes of the bucket that
// has just ended into the cold slot of every VM and container that wrote
// lately, and rolls the same sums up into the cold series of the entity's
// node, its owner and the cluster. One background thread, started by the
// metrics manager and stopped by it; slot consistency with the node sessions
// writing beside it comes from the slot protocol, not from a lock of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "panel/services/stats/store.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace stats {

// The entities with fresh per-minute data (FreshVMTracker).
class CompactableSource {
 public:
  virtual ~CompactableSource() = default;
  virtual std::vector<std::string> ContainersWithFreshData() const = 0;
  virtual std::vector<std::string> VMsWithFreshData() const = 0;
};

// Node host name and owner user name of a VM; empty when unknown.
class VMResolver {
 public:
  virtual ~VMResolver() = default;
  virtual std::string VMNode(const std::string& vm) = 0;
  virtual std::string VMOwner(const std::string& vm) = 0;
};

class ContainerResolver {
 public:
  virtual ~ContainerResolver() = default;
  virtual std::string ContainerNode(const std::string& name) = 0;
  virtual std::string ContainerOwner(const std::string& name) = 0;
};

struct CompactorOptions {
  std::chrono::seconds period{300};
  std::chrono::seconds cycleLimit{240};
  base::Clock clock = base::SystemClock();
};

class Compactor {
 public:
  // container_resolver may be null: containers then have no node or owner.
  Compactor(std::shared_ptr<FileStore> store, std::shared_ptr<CompactableSource> source,
            std::shared_ptr<VMResolver> resolver, std::shared_ptr<ContainerResolver> container_resolver,
            CompactorOptions options = {});
  ~Compactor();

  // Runs the loop in the background: the first cycle one period after Start.
  void Start();
  // Returns once the loop has ended; a running cycle is finished first.
  void Stop();

  // One cycle, ending early (with the count so far and an error) once the
  // deadline has passed. Answers the number of entities compacted.
  struct Cycle {
    int compacted = 0;
    base::Status status;
  };
  Cycle RunOnce(std::chrono::steady_clock::time_point deadline);

  // The one-time rebuild of the cold node, owner and cluster series of
  // metrics 0 to 9 over the whole cold window, from every VM's and
  // container's series in the store. The manager runs it, under a time
  // limit, while the marker file in the data folder is missing, and writes
  // the marker after a run that succeeded; a run cut short leaves no marker.
  base::Result<bool> ScopeBackfillRequired() const;
  base::Status MarkScopeBackfillComplete() const;
  struct Backfill {
    int64_t points = 0;  // non-zero bucket values summed
    base::Status status;
  };
  Backfill BackfillPerScope(std::chrono::steady_clock::time_point deadline);

 private:
  // Roll-up slots written and entities allocated in this cycle.
  using Done = std::unordered_set<std::string>;
  base::Status CompactEntity(Scope scope, const std::string& entity, int64_t b, Done& done);
  base::Status CompactMetric(Scope scope, const std::string& entity, Metric metric, int64_t b,
                             Done& done);

  std::shared_ptr<FileStore> store_;
  std::shared_ptr<CompactableSource> source_;
  std::shared_ptr<VMResolver> resolver_;
  std::shared_ptr<ContainerResolver> container_resolver_;
  CompactorOptions opt_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread loop_;
};

}  // namespace stats
