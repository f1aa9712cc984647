/*
 * Folds each 300 s bucket's per-minute hot values into cold slots and rolls the sums up by node,
 * owner and cluster. Start's thread wakes on a fixed schedule and calls RunOnce. RunOnce takes the
 * entities the source reports as fresh and walks VMs, then containers, calling CompactEntity,
 * which runs CompactMetric for each metric up to kRAM. A Done set lives for one cycle and records
 * which roll-up slots were already reset and which node and owner entities were allocated. The
 * first contributor to a roll-up slot therefore overwrites it, and later ones add to it.
 */
#include "panel/services/stats/compactor.h"

#include <algorithm>
#include <unordered_set>

#include "panel/services/stats/writer_entry.h"
#include "pkg/base/log.h"

namespace stats {

Compactor::Compactor(std::shared_ptr<FileStore> store, std::shared_ptr<CompactableSource> source,
                     std::shared_ptr<VMResolver> resolver, std::shared_ptr<ContainerResolver> container_resolver,
                     CompactorOptions options)
    : store_(std::move(store)),
      source_(std::move(source)),
      resolver_(std::move(resolver)),
      container_resolver_(std::move(container_resolver)),
      opt_(std::move(options)) {}

Compactor::~Compactor() { Stop(); }

void Compactor::Start() {
  loop_ = std::jthread([this](std::stop_token stop) {
    // next advances by a whole period each time, so cycles keep a fixed cadence however long one
    // takes; after an overrun the next wait returns at once.
    auto next = std::chrono::steady_clock::now() + opt_.period;
    while (true) {
      {
        std::unique_lock lock(mu_);
        // The predicate is never true, so the wait ends only at next or on a stop request, and a
        // stop ends the thread before another cycle starts.
        if (wake_.wait_until(lock, stop, next, [] { return false; }); stop.stop_requested()) return;
      }
      next += opt_.period;
      // Each cycle's deadline is cycleLimit (240 s by default) after it starts, which is inside
      // the 300 s period.
      Cycle c = RunOnce(std::chrono::steady_clock::now() + opt_.cycleLimit);
      if (!c.status) base::Logf("stats: compactor cycle: {}", c.status.error().message());
      else if (c.compacted > 0) base::Logf("stats: compactor cycle: {} entities (VMs+containers)", c.compacted);
    }
  });
}

void Compactor::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

Compactor::Cycle Compactor::RunOnce(std::chrono::steady_clock::time_point deadline) {
  store_->SweepSkipped();
  auto vms = source_->VMsWithFreshData();
  auto containers = source_->ContainersWithFreshData();
  // With nothing fresh, the cycle returns success and touches no file, not even the cluster's.
  if (vms.empty() && containers.empty()) return {};
  // Floors the clock to a 300 s boundary, and the bucket compacted is [b − 300, b). For example,
  // at 1700000100 that bucket is [1699999800, 1700000100).
  int64_t b = opt_.clock() / 300 * 300;
  Done done;
  Cycle c;
  // The cluster's files exist from start-up; made again here in case they
  // were removed since.
  if (auto s = store_->AllocateEntity(Scope::kCluster, ""); !s)
    base::Logf("stats: compactor: allocate cluster: {}", s.error().message());
  for (auto [scope, names, what] :
       {std::tuple{Scope::kVMs, &vms, "vm"}, std::tuple{Scope::kContainers, &containers, "container"}}) {
    for (const auto& name : *names) {
      // The deadline is checked only between entities. An entity already started is finished, and
      // those not reached wait for a later cycle.
      if (std::chrono::steady_clock::now() >= deadline) {
        c.status = base::Fail("context deadline exceeded");
        return c;
      }
      // A failing entity is logged and left out of the count, and the cycle goes on with the next
      // entity.
      if (auto s = CompactEntity(scope, name, b, done); !s)
        base::Logf("stats: compactor: {} {}: {}", what, name, s.error().message());
      else
        ++c.compacted;
    }
  }
  return c;
}

base::Status Compactor::CompactEntity(Scope scope, const std::string& entity, int64_t b,
                                      Done& done) {
  // The first failing metric ends the entity, and its later metrics are not compacted in this
  // cycle.
  for (int m = 0; m <= int(Metric::kRAM); ++m)
    if (auto s = CompactMetric(scope, entity, Metric(m), b, done); !s) return s;
  return {};
}

base::Status Compactor::CompactMetric(Scope scope, const std::string& entity, Metric metric, int64_t b,
                                      Done& done) {
  // The five minutes of [b - 300, b) through the writer's own mapping. A
  // minute this process did not write into its slot counts 0: the slot still
  // holds what it held one ring earlier.
  auto sum = store_->SumMinutesForCompactor(scope, entity, metric, b - 300, 5);
  // When the store gives no sum, the metric is skipped with success, and its cold slot keeps its
  // old value.
  if (!sum) return {};
  // Caps the sum at the metric's largest storable value. For example, five bw.rx minutes of
  // 4294967295 store as 4294967295.
  uint64_t v = std::min(*sum, format::MaxValue(metric));
  int64_t t = b - 300;
  if (auto s = store_->WriteSlotToTier(scope, entity, metric, Tier::kCold, t, v); !s) return s;

  std::string node, owner;
  if (scope == Scope::kVMs && resolver_) {
    node = resolver_->VMNode(entity);
    owner = resolver_->VMOwner(entity);
  } else if (scope == Scope::kContainers && container_resolver_) {
    node = container_resolver_->ContainerNode(entity);
    owner = container_resolver_->ContainerOwner(entity);
  }
  // Allocated once a cycle: allocation checks all 24 files.
  if (!node.empty() && done.insert("alloc/nodes/" + node).second)
    if (auto s = store_->AllocateEntity(Scope::kNodes, node); !s) {
      // Removed again so that a later entity in the same cycle retries the allocation.
      done.erase("alloc/nodes/" + node);
      return base::Fail(s.error().Wrap(fmt::format("allocate node {}", node)));
    }
  if (!owner.empty() && done.insert("alloc/owners/" + owner).second)
    if (auto s = store_->AllocateEntity(Scope::kOwners, owner); !s) {
      done.erase("alloc/owners/" + owner);
      return base::Fail(s.error().Wrap(fmt::format("allocate owner {}", owner)));
    }
  std::pair<Scope, std::string> targets[] = {{Scope::kNodes, node}, {Scope::kOwners, owner}, {Scope::kCluster, ""}};
  for (const auto& [sc, name] : targets) {
    // Every entity reaches the cluster; it reaches a node or owner only when the resolver named
    // one.
    if (sc != Scope::kCluster && name.empty()) continue;
    std::string key = fmt::format("{}/{}/{}", int(metric), format::String(sc), name);
    base::Status s;
    // The first entity of a cycle to reach a roll-up slot resets it, the
    // others add to it.
    if (done.contains(key)) {
      s = store_->AddSlotToTier(sc, name, metric, Tier::kCold, t, v);
    } else {
      s = store_->WriteSlotToTier(sc, name, metric, Tier::kCold, t, v);
      done.insert(key);
    }
    if (!s) return s;
  }
  return {};
}

}  // namespace stats
