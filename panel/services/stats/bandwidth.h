// Bandwidth figures of VMs and containers: whole days of traffic and the 95th
// percentile of the traffic rate over 300 s buckets. The roll-ups write them
// into the bw.day and bw.month.p95 series of the process-wide store; the P95
// queries answer the VM bandwidth route from them. Without a store every one
// of them writes nothing and answers no figures.
//
// A Rollups belongs to the metrics manager and runs on its loop thread only:
// it keeps the time of each roll-up's last run, in memory, so each acts at
// most once per day or 30-day period (and once after every start). The P95
// queries are free functions, safe from any thread; they only read.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "panel/services/stats/compactor.h"
#include "panel/services/stats/store.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace stats {

inline constexpr int64_t kDaySeconds = 86400;
inline constexpr int64_t kP95Period = 2592000;  // 30 days, counted from the epoch
inline constexpr int64_t kRateBucket = 300;

// One 95th-percentile figure of a VM, in megabits (10^6 bits) per second.
struct P95Row {
  std::string month;  // YYYYMM
  double p95_rx_mbps = 0, p95_tx_mbps = 0, p95_total_mbps = 0;
  int64_t sample_count = 0;  // buckets that carried traffic
  std::string updated_at;    // RFC 3339, UTC, whole seconds
};
boost::json::value ToJSON(const P95Row& row);

// The value at fraction p of sorted (ascending), interpolating between the
// two nearest ranks; 0 for no values.
double Percentile(const std::vector<double>& sorted, double p);

// Mbps of one 300 s bucket holding kib KiB, and of a bucket's rx and tx
// together.
double BucketMbps(uint64_t kib);
double BucketTotalMbps(uint64_t rx_kib, uint64_t tx_kib);

struct P95Result {
  int64_t count = 0;  // 0: no bucket carried traffic, and the figures are 0
  double rx = 0, tx = 0, total = 0;
};
// The P95 of the buckets in [start, end) that carried traffic.
base::Result<P95Result> ComputeP95ForMonthForScope(FileStore& store, Scope scope, const std::string& name,
                                                   int64_t start, int64_t end);
base::Result<P95Result> ComputeP95ForMonth(FileStore& store, const std::string& vm, int64_t start, int64_t end);

// The sum of the slots of [start, end) in a series, by 300 s steps; 0 when
// the file cannot be opened.
base::Result<uint64_t> SumTierDirect(FileStore& store, Scope scope, const std::string& name, Metric metric, Tier tier,
                                     int64_t start, int64_t end);
struct DayTotals {
  uint64_t rx = 0, tx = 0;
};
base::Result<DayTotals> SumBwForDay(FileStore& store, Scope scope, const std::string& name, Metric rx_metric,
                                    Metric tx_metric, int64_t day_start, int64_t length);

// The stored P95 rows of a VM, newest period first; a count below 1 means 12.
// Only the periods the series file still holds are read (older ones share
// their slots with newer periods), and only slots a roll-up wrote count.
std::vector<P95Row> GetP95History(const std::string& vm, int count, const base::Clock& clock = base::SystemClock());
// The P95 of the current calendar month (UTC) so far; none while no bucket
// of the month carried traffic.
base::Result<std::optional<P95Row>> GetCurrentMonthP95(const std::string& vm,
                                                       const base::Clock& clock = base::SystemClock());

// The first second of the UTC calendar month holding t.
int64_t MonthStartUTC(int64_t t);

struct RollupOptions {
  base::Clock clock = base::SystemClock();
  // The node and owner of a VM; the manager gives the panel's own.
  std::shared_ptr<VMResolver> vms;
  // The node and owner of a container; without one, containers count for
  // the cluster only.
  std::shared_ptr<ContainerResolver> containers;
};

class Rollups {
 public:
  explicit Rollups(RollupOptions options) : opt_(std::move(options)) {}

  void SetContainerResolver(std::shared_ptr<ContainerResolver> r) { opt_.containers = std::move(r); }

  // Writes the previous UTC day's bw.day slots of every VM and container
  // with traffic, and their sums per node, per owner and for the cluster;
  // acts at the first call of each day. A stop request ends the run before
  // the next entity, unrecorded, with an error.
  base::Status RunDailyBwDayRollup(std::stop_token stop = {});
  // Writes the previous 30-day period's bw.month.p95 slot of every VM and
  // container with traffic; acts at the first call of each period.
  base::Status RunMonthlyBwDayP95Rollup(std::stop_token stop = {});

 private:
  RollupOptions opt_;
  std::optional<int64_t> last_daily_, last_p95_;
};

}  // namespace stats
