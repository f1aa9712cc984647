/*
 * Computes the current resource use of a list of requested VMs. Stats first filters the names
 * through the vm table by the caller's scope, keeping request order and repeats. It then sums each
 * visible VM's disks from vm_disks and reads the last hour of metrics and this month's traffic
 * from the metrics store, once per distinct name. Finally it merges those with the live cache and
 * expresses each figure as a percentage of the plan's limits, which the plan-text parsers below
 * turn into numbers.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <unordered_map>

#include "panel/db/db.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/services/vms/numbers.h"
#include "panel/services/vms/vms.h"
#include "pkg/base/strings.h"

namespace vms {
namespace {

namespace json = boost::json;
using stats::Metric;
using stats::Scope;

// The averaging window in seconds: every hourly figure reads [now - kWindow, now].
constexpr int64_t kWindow = 3600;
// Disk operation rates are shown against one fixed reference, whatever the
// plan: plans carry no operations limit that the node enforces.
constexpr double kIopsReference = 50000;

// One vm row's plan fields, kept as the stored text; PlanPortSpeedBps, PlanBandwidthBytes and
// RamPercent turn them into numbers only when percentages are computed.
struct VMPlanRow {
  std::string Username, PlanMemory, PlanPortSpeed, PlanBandwidth;
};
// Pairs each column name with its member so db::ColumnMap and db::ScanRecord can fill a VMPlanRow
// by name.
constexpr auto Fields(std::type_identity<VMPlanRow>) {
  return std::tuple{db::F("username", &VMPlanRow::Username), db::F("plan_memory", &VMPlanRow::PlanMemory),
                    db::F("plan_port_speed", &VMPlanRow::PlanPortSpeed),
                    db::F("plan_bandwidth", &VMPlanRow::PlanBandwidth)};
}

// The last hour of one VM in the store: CPU as stored, RAM in bytes, the
// rates per second.
struct VMStatRow {
  double CPU = 0, RAM = 0, NetRX = 0, NetTX = 0, IopsR = 0, IopsW = 0;
};

struct VMDiskRow {
  int64_t TotalSize = 0, TotalAlloc = 0;  // MiB
};

// Names are bound as $1..$n in one IN list. For a non-admin, one more value goes at $n+1: the
// owner when owner_scope is set, else the caller's username. For example, {"a","b","a"} with owner
// "res" gives IN ($1,$2,$3) AND owner = $4. Rows are keyed by username and re-emitted in request
// order, so the output here is a,b,a, and names with no visible row are dropped.
base::Result<std::vector<VMPlanRow>> VisibleUsernamesWithPlan(bool is_admin, const std::string& owner_scope,
                                                              const std::string& username,
                                                              const std::vector<std::string>& usernames) {
  auto [in, args] = InListPlaceholders(1, usernames);
  std::string cond = "username IN (" + in + ")";
  if (!is_admin) {
    bool by_owner = !owner_scope.empty();
    cond += fmt::format(" AND {} = ${}", by_owner ? "owner" : "username", usernames.size() + 1);
    args.emplace_back(by_owner ? owner_scope : username);
  }
  auto rows = db::Shared().QueryArgs(
      "SELECT username, plan_memory, plan_port_speed, plan_bandwidth FROM vm WHERE " + cond, std::move(args),
      db::SharedHandle::kAllRows);
  // A failed query fails the whole Stats call rather than returning a partial list.
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<std::string, VMPlanRow> found;
  auto map = db::ColumnMap<VMPlanRow>(rows->columns);
  for (const auto& row : rows->rows) {
    auto r = db::ScanRecord<VMPlanRow>(row, map, rows->columns);
    if (!r) return base::Fail(r.error());
    found[r->Username] = std::move(*r);
  }
  std::vector<VMPlanRow> out;
  // Walking the request list rather than the rows is what keeps request order and repeats.
  for (const auto& name : usernames)
    if (auto it = found.find(name); it != found.end()) out.push_back(it->second);
  return out;
}

// Divides by however many points the store returned, so the result is 0 for an empty or failed
// read.
double Mean(const std::vector<stats::DataPoint>& points) {
  if (points.empty()) return 0;
  double sum = 0;
  for (const auto& p : points) sum += p.Value;
  return sum / double(points.size());
}

// The lambda turns a failed read into no points, which Mean reads as 0. CPU and the four rates are
// plain means over the window.
VMStatRow VmStatsAggregateFromStore(stats::FileStore& store, const std::string& name, int64_t now) {
  VMStatRow row;
  auto read = [&](Metric m) {
    auto points = store.Read(m, Scope::kVMs, name, now - kWindow, now);
    return points ? std::move(*points) : std::vector<stats::DataPoint>{};
  };
  row.CPU = Mean(read(Metric::kCPU));
  double ram_sum = 0;
  int ram_buckets = 0;
  // Aligns to a bucket boundary, so the loop covers the whole buckets of the last hour (twelve at
  // five minutes) and leaves out the partial current one.
  int64_t end = now / kBucket * kBucket;
  for (int64_t t = end - kWindow; t < end; t += kBucket) {
    // RAM takes each bucket's maximum, and a missing or zero bucket is skipped. The mean is
    // therefore over buckets with data only: 1048576 and 524288 KiB give 0.75 GiB, not a twelfth
    // of their sum.
    auto m = store.ReadMaxBucket(Metric::kRAM, Scope::kVMs, name, t, t + kBucket, t, kBucket);
    if (!m || m->value == 0) continue;
    // The stored value is multiplied by 1024 to reach bytes.
    ram_sum += double(m->value) * 1024;
    ++ram_buckets;
  }
  if (ram_buckets > 0) row.RAM = ram_sum / ram_buckets;
  // Stored per five-minute bucket: the mean bucket over its length.
  auto per_second = [](const std::vector<stats::DataPoint>& points, double unit) {
    return Mean(points) * unit / double(kBucket);
  };
  // With five-minute buckets, a mean of 3000 KiB per bucket becomes 3000 * 1024 / 300 = 10240
  // bytes per second.
  row.NetRX = per_second(read(Metric::kBWRx), 1024);
  row.NetTX = per_second(read(Metric::kBWTx), 1024);
  // IOPS are stored as operations per bucket, hence unit 1: 1,500,000 per bucket is 5000 per
  // second.
  row.IopsR = per_second(read(Metric::kIOPSR), 1);
  row.IopsW = per_second(read(Metric::kIOPSW), 1);
  return row;
}

// Bytes received and sent this month, today left out.
int64_t BandwidthAggregateFromStore(stats::FileStore& store, const std::string& name, int64_t now) {
  // Days run from the month's first UTC midnight up to, not including, the start of today. Each
  // day's received and sent KiB come from the cold tier and are summed, then converted to bytes.
  int64_t today = now / kDay * kDay;
  uint64_t kib = 0;
  for (int64_t d = stats::MonthStartUTC(now); d < today; d += kDay) {
    auto [rx, tx] = store.ReadPairedSlotFromTier(Metric::kBWDay, Scope::kVMs, name, d, d, stats::Tier::kCold, d);
    kib += rx + tx;
  }
  return int64_t(kib * 1024);
}

// Gives each owner's total disk size and allocation in MiB from a single grouped query. A failed
// query or a row whose cells do not convert is dropped silently, which leaves that VM's DiskUsage
// at 0.
std::unordered_map<std::string, VMDiskRow> VmDisksAggregate(const std::vector<std::string>& usernames) {
  std::unordered_map<std::string, VMDiskRow> out;
  // Returns early so no query is built with an empty IN list.
  if (usernames.empty()) return out;
  auto [in, args] = InListPlaceholders(1, usernames);
  std::string sql = base::ReplaceAll(
      "SELECT owner, COALESCE(SUM(size), 0) AS total_size, COALESCE(SUM(lv_alloc), 0) AS total_alloc FROM vm_disks "
      "WHERE owner IN (/*INLIST*/) GROUP BY owner",
      "/*INLIST*/", in);
  auto rows = db::Shared().QueryArgs(sql, std::move(args), db::SharedHandle::kAllRows);
  if (!rows) return out;
  for (const auto& r : rows->rows) {
    std::string owner;
    VMDiskRow d;
    if (db::ConvertCell(r[0], owner) && db::ConvertCell(r[1], d.TotalSize) && db::ConvertCell(r[2], d.TotalAlloc))
      out[owner] = d;
  }
  return out;
}

}  // namespace

// Reads the plan text as Mbit/s and converts it to bytes per second: "100" gives 100 * 1,000,000 /
// 8 = 12,500,000. Unparsable or non-positive text gives 0.
double PlanPortSpeedBps(const std::string& text) {
  double mbit = ParseNumber(text).value_or(0);
  return mbit > 0 ? mbit * 1000000 * 0.125 : 0;
}

// Trimmed and upper-cased first, so "500gb" and " 2 GB " match. TB, GB and MB are binary
// multiples, and a bare number counts as bytes. A suffix with no number, such as "GB", parses to
// nothing and gives 0.
double PlanBandwidthBytes(const std::string& text) {
  std::string t = base::ToUpper(base::Trim(text));
  if (t.empty() || t == "0" || t == "UNLIMITED") return 0;
  double unit = 1;
  const std::pair<std::string_view, double> suffixes[] = {
      {"TB", 1099511627776.0}, {"GB", 1073741824.0}, {"MB", 1048576.0}};
  for (const auto& [suffix, mult] : suffixes)
    if (t.ends_with(suffix)) {
      t.resize(t.size() - suffix.size());
      unit = mult;
      break;
    }
  double n = ParseNumber(base::Trim(t)).value_or(0);
  return n > 0 ? n * unit : 0;
}

// Converts bytes to MiB and takes the percentage of the plan's MiB, uncapped: 1 GiB of a 512 MiB
// plan is 200.
double RamPercent(const std::string& plan_memory, double bytes) {
  double mib = ParseNumber(plan_memory).value_or(0);
  if (mib <= 0 || bytes <= 0) return 0;
  return bytes / 1024 / 1024 / mib * 100;
}

// Runs in order: scope filter, disk totals, store reads per distinct name, then one VMUsage per
// visible plan row. Percentages whose plan limit reads 0 stay 0.
base::Result<std::vector<VMUsage>> Stats(bool is_admin, const std::string& owner_scope, const std::string& username,
                                         const std::vector<std::string>& usernames, const Sources& src) {
  std::vector<VMUsage> out;
  if (usernames.empty()) return out;
  auto plans = VisibleUsernamesWithPlan(is_admin, owner_scope, username, usernames);
  if (!plans) return base::Fail(plans.error());
  // Nothing visible: the disk query and the store reads are skipped.
  if (plans->empty()) return out;

  std::vector<std::string> visible;
  for (const auto& p : *plans) visible.push_back(p.Username);
  auto disks = VmDisksAggregate(visible);
  // A name asked for twice is read once.
  std::unordered_map<std::string, VMStatRow> aggregates;
  std::unordered_map<std::string, int64_t> traffic;
  // With no store, aggregates stay empty, so rates, hourly CPU and RAM, and BwUsed all stay 0.
  if (src.Store)
    for (const auto& name : visible)
      if (!aggregates.contains(name)) {
        aggregates[name] = VmStatsAggregateFromStore(*src.Store, name, src.Now);
        traffic[name] = BandwidthAggregateFromStore(*src.Store, name, src.Now);
      }

  for (const auto& p : *plans) {
    VMUsage u;
    u.Username = p.Username;
    // An empty Cached function is treated the same as a VM with no live sample.
    auto live = src.Cached ? src.Cached(p.Username) : std::nullopt;
    if (live) {
      u.CPUUsage = double(live->cpu);
      u.RAMUsage = double(live->ram);
    }
    if (auto it = aggregates.find(p.Username); it != aggregates.end()) {
      const VMStatRow& a = it->second;
      u.NetRxBps = a.NetRX;
      u.NetTxBps = a.NetTX;
      u.IopsR = a.IopsR;
      u.IopsW = a.IopsW;
      // The hour's CPU is used only when the live sample has both CPU and RAM at 0, or when there
      // is no sample at all.
      if (u.CPUUsage == 0 && u.RAMUsage == 0) u.CPUUsage = a.CPU;
      // The hour's RAM stands in only where there is no live figure: a
      // live sample of 0 % CPU still knows its RAM better than the store.
      if (!live) u.RAMUsage = RamPercent(p.PlanMemory, a.RAM);
      // traffic always has an entry here, because it is filled in the same loop as aggregates.
      u.BwUsed = traffic[p.Username];
    }
    // Allocation over total size: disks of 1500 and 500 MiB with 250 + 250 allocated give 25. A
    // total of 0 is skipped, not divided by.
    if (auto it = disks.find(p.Username); it != disks.end() && it->second.TotalSize > 0)
      u.DiskUsage = double(it->second.TotalAlloc) / double(it->second.TotalSize) * 100;
    // 1 Mbit/s is 125,000 bytes per second, so 10240 B/s received reads as 8.192 percent.
    if (double speed = PlanPortSpeedBps(p.PlanPortSpeed); speed > 0) {
      u.NetRxUsage = u.NetRxBps / speed * 100;
      u.NetTxUsage = u.NetTxBps / speed * 100;
    }
    // 5000 reads per second against the 50,000 reference is 10 percent.
    u.IopsRUsage = u.IopsR / kIopsReference * 100;
    u.IopsWUsage = u.IopsW / kIopsReference * 100;
    // An allowance of 0 (unlimited, empty or unparsable) leaves BwUsage at 0: 1 GiB used of "2GB"
    // is 50.
    if (double allowance = PlanBandwidthBytes(p.PlanBandwidth); allowance > 0)
      u.BwUsage = double(u.BwUsed) / allowance * 100;
    out.push_back(std::move(u));
  }
  return out;
}

// boost::json::object keeps insertion order, so the keys come out in this order, which the test
// checks.
json::value ToJSON(const VMUsage& u) {
  return json::object{{"username", u.Username},     {"net_rx_bps", u.NetRxBps},   {"net_tx_bps", u.NetTxBps},
                      {"iops_r", u.IopsR},          {"iops_w", u.IopsW},          {"bw_used", u.BwUsed},
                      {"cpu_usage", u.CPUUsage},    {"ram_usage", u.RAMUsage},    {"disk_usage", u.DiskUsage},
                      {"net_rx_usage", u.NetRxUsage}, {"net_tx_usage", u.NetTxUsage}, {"iops_r_usage", u.IopsRUsage},
                      {"iops_w_usage", u.IopsWUsage}, {"bw_usage", u.BwUsage}};
}

}  // namespace vms
