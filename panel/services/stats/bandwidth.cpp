/*
 * Derives bandwidth figures from the statistics store: per-bucket rates and their 95th percentile
 * over a period, daily received and sent totals from the cold tier, and the two roll-ups that
 * store them. RunDailyBwDayRollup sums the previous day for each VM and container, writes each
 * entity's bw.day slot, and adds it into node, owner and cluster totals found through RunNames.
 * RunMonthlyBwDayP95Rollup writes the previous period's P95 for each entity. Each roll-up keeps
 * the time of its last finished run, so repeated calls within one day or period do nothing, and a
 * stop request returns before that time is recorded. GetP95History reads stored periods back,
 * while GetCurrentMonthP95 computes the running month live.
 */
#include "panel/services/stats/bandwidth.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "pkg/base/log.h"

namespace stats {
namespace {

namespace json = boost::json;

uint64_t AddSat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t Unsigned(double v) {
  // NaN fails v > 0 as well, so it reads as 0 like any non-positive value.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

// Floors toward negative infinity: FloorTo(601, 300) is 600 and FloorTo(-1, 300) is -300, where
// plain division would give 0.
int64_t FloorTo(int64_t t, int64_t step) {
  int64_t q = t / step;
  if (t % step != 0 && t < 0) --q;
  return q * step;
}

std::string RFC3339(int64_t t) { return base::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

base::Status Stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) return base::Fail("context canceled");
  return {};
}

// Node and owner of each entity, asked at most once per run.
class RunNames {
 public:
  RunNames(VMResolver* vms, ContainerResolver* containers) : vms_(vms), containers_(containers) {}

  // Answers are cached per scope, empty ones too, so each name is asked at most once even when the
  // resolver knows nothing of it.
  std::pair<std::string, std::string> Of(Scope scope, const std::string& name) {
    auto& cache = scope == Scope::kVMs ? vm_ : container_;
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::pair<std::string, std::string> v;
    if (scope == Scope::kVMs && vms_) v = {vms_->VMNode(name), vms_->VMOwner(name)};
    if (scope == Scope::kContainers && containers_)
      v = {containers_->ContainerNode(name), containers_->ContainerOwner(name)};
    return cache.emplace(name, std::move(v)).first->second;
  }

 private:
  // Either may be null, and its scope then resolves to an empty node and owner.
  VMResolver* vms_;
  ContainerResolver* containers_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> vm_, container_;
};

void Add(DayTotals& to, const DayTotals& d) {
  to.rx = AddSat(to.rx, d.rx);
  to.tx = AddSat(to.tx, d.tx);
}

// Calls roll for every VM, then for every container, in name order, and
// answers the number of containers listed; a failed container listing is
// logged under what and skipped. A stop request ends it before the next
// entity.
base::Result<size_t> EachEntity(const FileStore& store, const std::vector<std::string>& vms,
                                const std::stop_token& stop, const char* what,
                                const std::function<void(Scope, const std::string&)>& roll) {
  for (const auto& vm : vms) {
    if (auto st = Stopped(stop); !st) return base::Fail(st.error());
    roll(Scope::kVMs, vm);
  }
  auto containers = ListContainerEntities(store);
  if (!containers) {
    base::Logf("stats: {}: list containers: {}", what, containers.error().message());
    return size_t(0);
  }
  for (const auto& c : *containers) {
    if (auto st = Stopped(stop); !st) return base::Fail(st.error());
    roll(Scope::kContainers, c);
  }
  // Counts every listed container, including those roll skipped.
  return containers->size();
}

}  // namespace

json::value ToJSON(const P95Row& r) {
  return json::object{{"month", r.month},
                      {"p95_rx_mbps", r.p95_rx_mbps},
                      {"p95_tx_mbps", r.p95_tx_mbps},
                      {"p95_total_mbps", r.p95_total_mbps},
                      {"sample_count", r.sample_count},
                      {"updated_at", r.updated_at}};
}

// Expects v sorted ascending and interpolates between neighbouring ranks. For ten values and p =
// 0.95, x = 8.55, so it answers 0.55 * v[9] + 0.45 * v[8].
double Percentile(const std::vector<double>& v, double p) {
  size_t n = v.size();
  if (n == 0) return 0;
  if (p <= 0) return v[0];
  if (p >= 1) return v[n - 1];
  double x = p * double(n - 1);
  size_t a = size_t(x);
  double f = x - double(a);
  // Guards the top index when x lands on n - 1.
  if (a + 1 < n) return f * v[a + 1] + (1 - f) * v[a];
  return v[a];
}

// Converts one bucket's figure to megabits per second: times 1024 to bytes, over 300 seconds,
// times 8 bits, over a million. For example, 37500 gives 1.024.
double BucketMbps(uint64_t kib) { return 8 * (double(kib) * 1024 / 300) / 1000000; }

// Adds rx and tx as doubles, so a sum beyond the uint64 range cannot wrap.
double BucketTotalMbps(uint64_t rx, uint64_t tx) {
  return (double(rx) * 1024 / 300 + double(tx) * 1024 / 300) * 8 / 1000000;
}

namespace {

// The P95 of the buckets with traffic in [start, end); read failures are
// wrapped with rx_what or tx_what.
base::Result<P95Result> P95Over(FileStore& store, Scope scope, const std::string& name, int64_t start, int64_t end,
                                const char* rx_what, const char* tx_what) {
  P95Result out;
  // A window that has not begun (the first second of a month) holds no
  // bucket; the store refuses to read it.
  if (start >= end) return out;
  auto rx = store.Read(Metric::kBWRx, scope, name, start, end);
  if (!rx) return base::Wrap(rx, rx_what);
  auto tx = store.Read(Metric::kBWTx, scope, name, start, end);
  if (!tx) return base::Wrap(tx, tx_what);
  // A repeated timestamp keeps its last value.
  std::unordered_map<int64_t, uint64_t> rx_at, tx_at;
  for (const auto& p : *rx) rx_at[p.Time] = Unsigned(p.Value);
  for (const auto& p : *tx) tx_at[p.Time] = Unsigned(p.Value);

  std::vector<double> rxs, txs, totals;
  // Buckets with no stored point count as zero, and a bucket with neither rx nor tx is left out,
  // so idle time does not pull the percentile down.
  for (int64_t b = FloorTo(start, kRateBucket); b < end; b += kRateBucket) {
    uint64_t r = 0, t = 0;
    if (auto it = rx_at.find(b); it != rx_at.end()) r = it->second;
    if (auto it = tx_at.find(b); it != tx_at.end()) t = it->second;
    if (r == 0 && t == 0) continue;
    rxs.push_back(BucketMbps(r));
    txs.push_back(BucketMbps(t));
    totals.push_back(BucketTotalMbps(r, t));
  }
  // No traffic at all gives count 0 with zero figures, which both callers here treat as nothing to
  // report.
  if (totals.empty()) return out;
  // Each list is sorted on its own, so the rx, tx and total percentiles may come from different
  // buckets.
  std::sort(rxs.begin(), rxs.end());
  std::sort(txs.begin(), txs.end());
  std::sort(totals.begin(), totals.end());
  out.count = int64_t(totals.size());
  out.rx = Percentile(rxs, 0.95);
  out.tx = Percentile(txs, 0.95);
  out.total = Percentile(totals, 0.95);
  return out;
}

}  // namespace

base::Result<P95Result> ComputeP95ForMonthForScope(FileStore& store, Scope scope, const std::string& name,
                                                   int64_t start, int64_t end) {
  return P95Over(store, scope, name, start, end, "read rx", "read tx");
}

base::Result<P95Result> ComputeP95ForMonth(FileStore& store, const std::string& vm, int64_t start, int64_t end) {
  return ComputeP95ForMonthForScope(store, Scope::kVMs, vm, start, end);
}

base::Result<uint64_t> SumTierDirect(FileStore& store, Scope scope, const std::string& name, Metric metric, Tier tier,
                                     int64_t start, int64_t end) {
  // An entity without this tier's file sums to 0 rather than failing.
  auto r = store.OpenReader(scope, name, metric, tier);
  if (!r) return uint64_t(0);
  int width = format::PayloadWidth(metric);
  uint64_t sum = 0;
  for (int64_t b = FloorTo(start, kRateBucket); b < end; b += kRateBucket) {
    // Only present slots are added, saturating at the uint64 maximum.
    auto [v, present] = FileStore::ReadSlotForReader(&*r, width, b);
    if (present) sum = AddSat(sum, v);
  }
  return sum;
}

base::Result<DayTotals> SumBwForDay(FileStore& store, Scope scope, const std::string& name, Metric rx_metric,
                                    Metric tx_metric, int64_t day_start, int64_t length) {
  auto rx = SumTierDirect(store, scope, name, rx_metric, Tier::kCold, day_start, day_start + length);
  if (!rx) return base::Wrap(rx, "read rx");
  auto tx = SumTierDirect(store, scope, name, tx_metric, Tier::kCold, day_start, day_start + length);
  if (!tx) return base::Wrap(tx, "read tx");
  return DayTotals{*rx, *tx};
}

int64_t MonthStartUTC(int64_t t) {
  using namespace std::chrono;
  // Floors to the day, then takes 00:00:00 UTC of that month's first day.
  auto days = floor<std::chrono::days>(sys_seconds(seconds(t)));
  year_month_day ymd(days);
  return sys_seconds(sys_days(ymd.year() / ymd.month() / 1)).time_since_epoch().count();
}

std::vector<P95Row> GetP95History(const std::string& vm, int count, const base::Clock& clock) {
  std::vector<P95Row> out;
  auto store = GetStore();
  if (!store) return out;
  // A count of zero or less falls back to 12 periods.
  if (count < 1) count = 12;
  int64_t now = clock();
  // Periods further back than the ring holds would read newer periods'
  // slots again under an older month.
  int64_t held = int64_t(store->ActiveWindow(Scope::kVMs, Metric::kBWMonthP95, Tier::kCold, now).slotCount);
  int64_t n = std::min<int64_t>(count, held);
  // Index of the period holding now; j = 0 reads that period, then older ones follow, newest
  // first.
  int64_t current = FloorTo(now, kP95Period) / kP95Period;
  for (int64_t j = 0; j < n; ++j) {
    int64_t b = (current - j) * kP95Period;
    P95Slot s = store->ReadP95Month(Scope::kVMs, vm, b);
    // A slot no roll-up wrote reads as zeros: the roll-up writes only
    // periods that carried traffic, so that is no figure at all.
    if (!s.present || s.samples == 0) continue;
    // The label is the period start's year and month, and updated_at is the time of this call, not
    // of the roll-up.
    out.push_back({base::FormatUTC(b, "%Y%m"), s.rx, s.tx, s.total, int64_t(s.samples), RFC3339(now)});
  }
  return out;
}

base::Result<std::optional<P95Row>> GetCurrentMonthP95(const std::string& vm, const base::Clock& clock) {
  auto store = GetStore();
  if (!store) return std::optional<P95Row>();
  int64_t now = clock();
  // Computed live from the month's first second up to now, not read from a stored slot; with no
  // store or no traffic it answers an empty optional.
  int64_t start = MonthStartUTC(now);
  auto p = P95Over(*store, Scope::kVMs, vm, start, now, "p95 current-month rx", "p95 current-month tx");
  if (!p) return base::Fail(p.error());
  if (p->count == 0) return std::optional<P95Row>();
  return std::optional<P95Row>(P95Row{base::FormatUTC(now, "%Y%m"), p->rx, p->tx, p->total, p->count, RFC3339(now)});
}

base::Status Rollups::RunDailyBwDayRollup(std::stop_token stop) {
  auto store = GetStore();
  if (!store) return {};
  int64_t now = opt_.clock();
  int64_t today = FloorTo(now, kDaySeconds), day = today - kDaySeconds;
  // last_daily_ holds the clock of the last finished run; once that reaches today's start, later
  // calls that day return at once.
  if (last_daily_ && *last_daily_ >= today) return {};

  auto vms = ListVMEntities(*store);
  if (!vms) return base::Wrap(vms, "bw.day rollup: list VMs");
  RunNames names(opt_.vms.get(), opt_.containers.get());
  std::map<std::string, DayTotals> nodes, owners;
  DayTotals cluster;
  int with_traffic = 0;

  auto roll_entity = [&](Scope scope, const std::string& name) {
    const char* what = scope == Scope::kVMs ? "vm" : "container";
    const char* write_what = scope == Scope::kVMs ? "write " : "write container ";
    // Sums the cold rx and tx slots of the day before today.
    auto d = SumBwForDay(*store, scope, name, Metric::kBWRx, Metric::kBWTx, day, kDaySeconds);
    if (!d) {
      base::Logf("stats: bw.day rollup: {} {}: {}", what, name, d.error().message());
      return;
    }
    // An idle entity is neither written nor counted, and touches no roll-up total.
    if (d->rx == 0 && d->tx == 0) return;
    if (scope == Scope::kVMs) ++with_traffic;
    auto [node, owner] = names.Of(scope, name);
    if (!node.empty()) Add(nodes[node], *d);
    if (!owner.empty()) Add(owners[owner], *d);
    // A failed write is only logged; the day still enters the node, owner and cluster totals.
    if (auto st = store->WritePairedSlotToTier(scope, name, Metric::kBWDay, Tier::kCold, day, d->rx, d->tx); !st)
      base::Logf("stats: bw.day rollup: {}{}: {}", write_what, name, st.error().message());
    Add(cluster, *d);
  };

  // Only a stop request fails the run here; a failed container listing is logged and the VM totals
  // are still written.
  if (auto n = EachEntity(*store, *vms, stop, "bw.day rollup", roll_entity); !n) return base::Fail(n.error());

  for (auto [scope, totals, what] :
       {std::tuple{Scope::kNodes, &nodes, "node"}, std::tuple{Scope::kOwners, &owners, "owner"}})
    for (const auto& [name, d] : *totals) {
      // A stop here returns before last_daily_ is set, so the next call runs the day again.
      if (auto st = Stopped(stop); !st) return st;
      // Each node and owner is allocated before its slot is written; a failed allocation is logged
      // and that entry skipped.
      if (auto st = store->AllocateEntity(scope, name); !st) {
        base::Logf("stats: bw.day rollup: allocate {} {}: {}", what, name, st.error().message());
        continue;
      }
      if (auto st = store->WritePairedSlotToTier(scope, name, Metric::kBWDay, Tier::kCold, day, d.rx, d.tx); !st)
        base::Logf("stats: bw.day rollup: write {} {}: {}", what, name, st.error().message());
    }
  // The cluster slot is written only when some traffic was seen.
  if (cluster.rx != 0 || cluster.tx != 0)
    if (auto st =
            store->WritePairedSlotToTier(Scope::kCluster, "", Metric::kBWDay, Tier::kCold, day, cluster.rx, cluster.tx);
        !st)
      base::Logf("stats: bw.day rollup: write cluster: {}", st.error().message());

  last_daily_ = now;
  base::Logf("Stats: daily bw.day rollup: vms={} nodes={} owners={} cluster_rx={} cluster_tx={} for {}", with_traffic,
             nodes.size(), owners.size(), cluster.rx, cluster.tx, base::FormatUTC(day, "%Y-%m-%d"));
  return {};
}

base::Status Rollups::RunMonthlyBwDayP95Rollup(std::stop_token stop) {
  auto store = GetStore();
  if (!store) return {};
  int64_t now = opt_.clock();
  int64_t current = FloorTo(now, kP95Period), previous = current - kP95Period;
  // Runs once per period: previous is the whole period before the one holding now.
  if (last_p95_ && *last_p95_ >= current) return {};

  auto vms = ListVMEntities(*store);
  if (!vms) return base::Wrap(vms, "bw.month.p95 rollup: list VMs");
  auto roll_entity = [&](Scope scope, const std::string& name) {
    const char* what = scope == Scope::kVMs ? "vm" : "container";
    const char* write_what = scope == Scope::kVMs ? "write " : "write container ";
    auto p = ComputeP95ForMonthForScope(*store, scope, name, previous, current);
    if (!p) {
      base::Logf("stats: bw.month.p95 rollup: {} {}: {}", what, name, p.error().message());
      return;
    }
    if (p->count == 0) return;
    // Clamps the bucket count to the uint32 range the slot stores.
    uint32_t samples = uint32_t(std::min<int64_t>(p->count, std::numeric_limits<uint32_t>::max()));
    if (auto st = store->WriteP95Month(scope, name, Metric::kBWMonthP95, previous, samples, p->rx, p->tx, p->total);
        !st)
      base::Logf("stats: bw.month.p95 rollup: {}{}: {}", write_what, name, st.error().message());
  };
  auto containers = EachEntity(*store, *vms, stop, "bw.month.p95 rollup", roll_entity);
  if (!containers) return base::Fail(containers.error());
  // Set only after every entity was visited, so a stopped run is repeated in full.
  last_p95_ = now;
  base::Logf("Stats: monthly bw.month.p95 rollup: vms={} containers={} for {}", vms->size(), *containers,
             base::FormatUTC(previous, "%Y-%m-%d"));
  return {};
}

}  // namespace stats
