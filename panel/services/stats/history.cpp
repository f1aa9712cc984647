/*
 * Builds a page's history and traffic figures from the metrics store and renders them as JSON
 * arrays. ReadHistory reads five metric series over the last three hours into per-time maps. It
 * then walks 36 aligned five-minute buckets, filling CPU, RAM, IOPS and bandwidth. ReadBandwidth
 * sums per-day bandwidth slots into a 30-day list, this month's total before today, and the
 * previous month's total.
 */
#include "panel/services/stats/history.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>
#include <unordered_map>

#include "panel/services/stats/bandwidth.h"
#include "panel/services/stats/throttle.h"

namespace stats {
namespace {

namespace json = boost::json;

constexpr int64_t kBucket = 300;
constexpr int64_t kHistoryBuckets = 36;
// 300 × 36 = 10800 s, three hours.
constexpr int64_t kHistorySpan = kBucket * kHistoryBuckets;
constexpr int kMonthlyDays = 30;

json::array Floats(const std::vector<double>& v) { return json::array(v.begin(), v.end()); }

}  // namespace

json::value ToJSON(const History& h) {
  return json::object{{"cpu_history", Floats(h.CPU)},
                      {"ram_history", Floats(h.RAM)},
                      {"iops_history", Floats(h.IOPS)},
                      {"bw_history", Floats(h.BW)}};
}

json::value ToJSON(const Bandwidth& b) {
  return json::object{
      {"used", b.Used}, {"last_month", b.LastMonth}, {"limit", b.Limit}, {"monthly_history", Floats(b.MonthlyHistory)}};
}

base::Result<History> ReadHistory(FileStore* store, Scope scope, const std::string& entity, int64_t now,
                                  const RAMScale& ram, std::string_view what) {
  History h;
  if (!store) {
    // Without a store, every list is 36 zeros, the same length as a read one.
    for (auto* list : {&h.CPU, &h.RAM, &h.IOPS, &h.BW}) list->assign(kHistoryBuckets, 0);
    return h;
  }
  const std::pair<Metric, const char*> metrics[] = {{Metric::kCPU, "cpu"},
                                                    {Metric::kBWRx, "bwrx"},
                                                    {Metric::kBWTx, "bwtx"},
                                                    {Metric::kIOPSR, "iopsr"},
                                                    {Metric::kIOPSW, "iopsw"}};
  // Indexed like metrics: 0 cpu, 1 bwrx, 2 bwtx, 3 iopsr, 4 iopsw.
  std::unordered_map<int64_t, double> read[5];
  for (int i = 0; i < 5; ++i) {
    auto points = store->Read(metrics[i].first, scope, entity, now - kHistorySpan, now);
    if (!points) return base::Fail(points.error().Wrap(fmt::format("{}: history {}", what, metrics[i].second)));
    // Keyed by point time, so a bucket start finds its value directly; a missing time reads as 0.
    for (const auto& p : *points) read[i][p.Time] = p.Value;
  }
  auto at = [&](int i, int64_t t) {
    auto it = read[i].find(t);
    return it == read[i].end() ? 0.0 : it->second;
  };
  // Rounds now down to a bucket start. With now=1000, end=900, the last bucket starts at 600, and
  // the unfinished [900,1000) is left out.
  int64_t end = now / kBucket * kBucket;
  for (int64_t t = end - kHistorySpan; t < end; t += kBucket) {
    h.CPU.push_back(at(0, t));
    double shown = 0;
    if (ram)
      if (auto m = store->ReadMaxBucket(Metric::kRAM, scope, entity, t, t + kBucket, t, kBucket)) shown = ram(m->value);
    h.RAM.push_back(shown);
    h.IOPS.push_back(at(3, t) + at(4, t));
    // Example: rx+tx = 37500 gives 37500×1024×8/300/1000000 = 1.024.
    h.BW.push_back((at(1, t) + at(2, t)) * 1024 * 8 / 300 / 1000000);
  }
  return h;
}

Bandwidth ReadBandwidth(FileStore* store, Scope scope, const std::string& entity, int64_t now) {
  Bandwidth b;
  b.MonthlyHistory.assign(kMonthlyDays, 0);
  if (!store) return b;
  // rx + tx of one day's slot in KiB; none when the day carried nothing.
  auto kib = [&](int64_t d) -> std::optional<uint64_t> {
    auto s = ReadBwDaySlot(*store, scope, entity, d);
    if (!s.present) return std::nullopt;
    return s.rx + s.tx;
  };
  // Start of the current UTC day; today's slot counts in the 30-day list but not in Used.
  int64_t today = now / kDaySeconds * kDaySeconds;
  for (int n = kMonthlyDays - 1; n >= 0; --n)
    if (auto k = kib(today - int64_t(n) * kDaySeconds)) b.MonthlyHistory[kMonthlyDays - 1 - n] = double(*k) * 1024;
  auto sum = [&](int64_t from, int64_t to) {
    int64_t bytes = 0;
    for (int64_t d = from; d < to; d += kDaySeconds)
      if (auto k = kib(d)) bytes += int64_t(*k) * 1024;
    return bytes;
  };
  int64_t month = MonthStartUTC(now);
  // Days from the month's first up to, not including, today.
  b.Used = sum(month, today);
  // One second before this month's start falls in the previous month, so its start bounds last
  // month.
  b.LastMonth = sum(MonthStartUTC(month - 1), month);
  return b;
}

}  // namespace stats
