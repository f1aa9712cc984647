/*
 * Rebuilds the cold-tier node, owner and cluster series by summing every kept VM and container
 * series across the current cold window, slot by slot. A marker file in the data directory records
 * that the rebuild is done: ScopeBackfillRequired is true while the file is absent, and
 * MarkScopeBackfillComplete writes it. BackfillPerScope never writes the marker itself, so the
 * caller marks completion only after a run whose status is good. The deadline is checked
 * throughout, and a cut-off run answers a failed status with the points counted so far.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "panel/services/stats/compactor.h"
#include "pkg/base/file.h"

namespace stats {
namespace {

constexpr char kMarker[] = ".scope-backfill-v1-complete";
// Seconds per slot: a point at s + 900 lands in slot 3.
constexpr int64_t kStep = 300;

struct Kept {
  Scope scope;
  std::string name, node, owner;
};

base::Status Expired(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return base::Fail("context deadline exceeded");
  return {};
}

}  // namespace

base::Result<bool> Compactor::ScopeBackfillRequired() const {
  std::error_code ec;
  // A missing marker is no error; only a failure to check for it is.
  bool there = std::filesystem::exists(std::filesystem::path(store_->Config().DataDir) / kMarker, ec);
  if (ec) return base::Fail("backfill: marker: {}", ec.message());
  return !there;
}

base::Status Compactor::MarkScopeBackfillComplete() const {
  return base::WriteFileAtomic((std::filesystem::path(store_->Config().DataDir) / kMarker).string(), "complete\n",
                               0644);
}

Compactor::Backfill Compactor::BackfillPerScope(std::chrono::steady_clock::time_point deadline) {
  // The window of the VMs' cold CPU series sets the start s and the slot count n used for every
  // metric and every roll-up scope.
  Window w = store_->ActiveWindow(Scope::kVMs, Metric::kCPU, Tier::kCold, opt_.clock());
  int64_t s = w.start;
  size_t n = size_t(w.slotCount);
  Backfill out;

  std::vector<Kept> kept;
  for (Scope scope : {Scope::kVMs, Scope::kContainers}) {
    auto names = scope == Scope::kVMs ? ListVMEntities(*store_) : ListContainerEntities(*store_);
    if (!names) {
      out.status = base::Fail(names.error().Wrap(fmt::format("backfill: list {}", format::String(scope))));
      return out;
    }
    for (const auto& name : *names) {
      Kept k{scope, name, {}, {}};
      if (scope == Scope::kVMs && resolver_) {
        k.node = resolver_->VMNode(name);
        k.owner = resolver_->VMOwner(name);
      } else if (scope == Scope::kContainers && container_resolver_) {
        k.node = container_resolver_->ContainerNode(name);
        k.owner = container_resolver_->ContainerOwner(name);
      }
      // Neither known: the entity is left out, of the cluster too.
      if (!k.node.empty() || !k.owner.empty()) kept.push_back(std::move(k));
    }
  }
  // Nothing to sum: a good status, zero points and no entity allocated or written.
  if (kept.empty()) return out;

  std::set<std::string> nodes, owners;
  for (const auto& k : kept) {
    if (!k.node.empty()) nodes.insert(k.node);
    if (!k.owner.empty()) owners.insert(k.owner);
  }
  // All roll-up entities are allocated before any series is written, so an allocation failure
  // stops the run before any write.
  for (const auto& node : nodes)
    if (auto st = store_->AllocateEntity(Scope::kNodes, node); !st) {
      out.status = base::Fail(st.error().Wrap(fmt::format("backfill: allocate node {}", node)));
      return out;
    }
  for (const auto& owner : owners)
    if (auto st = store_->AllocateEntity(Scope::kOwners, owner); !st) {
      out.status = base::Fail(st.error().Wrap(fmt::format("backfill: allocate owner {}", owner)));
      return out;
    }
  if (auto st = store_->AllocateEntity(Scope::kCluster, ""); !st) {
    out.status = base::Fail(st.error().Wrap("backfill: allocate cluster"));
    return out;
  }

  // Walks each metric from the first enum value through kRAM.
  for (int m = 0; m <= int(Metric::kRAM); ++m) {
    Metric metric = Metric(m);
    uint64_t max = format::MaxValue(metric);
    if (out.status = Expired(deadline); !out.status) return out;
    std::map<std::string, std::vector<uint64_t>> by_node, by_owner;
    // Each series starts as n zeros and is written whole, so a stale roll-up value at a slot that
    // no entity fills is overwritten with zero.
    for (const auto& node : nodes) by_node[node].assign(n, 0);
    for (const auto& owner : owners) by_owner[owner].assign(n, 0);
    std::vector<uint64_t> cluster(n, 0);
    // Saturates at the metric's maximum; testing v > max first keeps max - v from wrapping. The
    // test expects 4294967295 plus 7 in received bandwidth to stay 4294967295.
    auto add = [max](uint64_t& to, uint64_t v) { to = (v > max || to > max - v) ? max : to + v; };
    for (const auto& k : kept) {
      if (out.status = Expired(deadline); !out.status) return out;
      auto pts = store_->Read(metric, k.scope, k.name, s, s + int64_t(n) * kStep);
      if (!pts) {
        out.status = base::Fail(pts.error().Wrap(fmt::format("backfill: read {}/{}", k.name, format::String(metric))));
        return out;
      }
      for (const auto& p : *pts) {
        // Zero values add nothing and are not counted in points.
        if (p.Value == 0) continue;
        int64_t i = (p.Time - s) / kStep;
        if (i < 0 || i >= int64_t(n)) continue;
        // Casting a double at or beyond the uint64 range is undefined, so such values clamp to
        // UINT64_MAX.
        uint64_t v = p.Value >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(p.Value);
        if (!k.node.empty()) add(by_node[k.node][size_t(i)], v);
        if (!k.owner.empty()) add(by_owner[k.owner][size_t(i)], v);
        add(cluster[size_t(i)], v);
        // One count per point read, however many roll-ups it feeds.
        ++out.points;
      }
    }
    auto write = [&](Scope scope, const std::string& entity, const std::vector<uint64_t>& values,
                     const std::string& what) -> bool {
      if (out.status = Expired(deadline); !out.status) return false;
      if (auto st = store_->WriteSeriesToTierUncached(scope, entity, metric, Tier::kCold, s, kStep, values); !st) {
        out.status = base::Fail(st.error().Wrap(what));
        return false;
      }
      return true;
    };
    // Nodes are written first, then owners, then the cluster; a failed write stops the run with
    // the earlier series already replaced.
    for (const auto& [node, values] : by_node)
      if (!write(Scope::kNodes, node, values, fmt::format("backfill: write node {}/{}", node, format::String(metric))))
        return out;
    for (const auto& [owner, values] : by_owner)
      if (!write(Scope::kOwners, owner, values,
                 fmt::format("backfill: write owner {}/{}", owner, format::String(metric))))
        return out;
    if (!write(Scope::kCluster, "", cluster, fmt::format("backfill: write cluster/{}", format::String(metric))))
      return out;
  }
  return out;
}

}  // namespace stats
