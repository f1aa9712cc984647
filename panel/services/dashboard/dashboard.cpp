#include "panel/services/dashboard/dashboard.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <map>
#include <string_view>

namespace dashboard {
namespace {

using stats::Metric;
using stats::Scope;

const std::map<std::string_view, int64_t, std::less<>> kRanges = {
    {"1h", 3600},    {"3h", 10800},  {"6h", 21600},    {"12h", 43200},   {"24h", 86400},
    {"48h", 172800}, {"7d", 604800}, {"14d", 1209600}, {"30d", 2592000},
};

struct GraphColumn {
  std::vector<Metric> Columns;
  std::vector<std::string> Labels;
};

const std::map<std::string_view, GraphColumn, std::less<>> kGraphs = {
    {"cpu", {{Metric::CPU}, {"CPU"}}},
    {"bw", {{Metric::BWRx, Metric::BWTx}, {"Download", "Upload"}}},
    {"pps", {{Metric::PPSRx, Metric::PPSTx}, {"RX", "TX"}}},
    {"ram", {{Metric::RAM}, {"RAM"}}},
    {"disk", {{Metric::DiskR, Metric::DiskW}, {"Read", "Write"}}},
    {"iops", {{Metric::IOPSR, Metric::IOPSW}, {"Read", "Write"}}},
};

// From a bucket's value to the unit the graph shows.
double Factor(Metric m) {
  switch (m) {
    case Metric::CPU:
      return 1.0 / 3;  // CPU seconds in 300 s to percent of one processor
    case Metric::BWRx:
    case Metric::BWTx:
      return 1024.0 * 8 / 300 / 1000000;  // KiB to Mbit/s
    case Metric::PPSRx:
    case Metric::PPSTx:
    case Metric::IOPSR:
    case Metric::IOPSW:
      return 1.0 / 300;
    case Metric::RAM:
      // A bucket holds the five per-minute levels added up: their mean, in MiB.
      return 1.0 / 1024 / 5;
    case Metric::DiskR:
    case Metric::DiskW:
      return 1.0 / (300 * 1024);  // KiB to MiB/s
    default:
      return 1;
  }
}

std::string RFC3339UTC(int64_t t) { return base::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace

double roundValue(double v) {
  if (v < 10) return std::round(v * 100) / 100;
  if (v < 100) return std::round(v * 10) / 10;
  return std::ceil(v);
}

boost::json::value ToJSON(const GraphData& g) {
  boost::json::array series;
  for (const auto& s : g.series) {
    boost::json::array points;
    for (const auto& p : s.points) points.push_back(boost::json::object{{"t", RFC3339UTC(p.t)}, {"v", p.v}});
    series.push_back(boost::json::object{{"label", s.label}, {"points", std::move(points)}});
  }
  return boost::json::object{{"type", g.type}, {"time_range", g.time_range}, {"series", std::move(series)}};
}

base::Result<GraphData> LoadGraph(const std::string& type, const std::string& timeRange, const std::string& owner,
                                  const std::string& vm, const std::string& container) {
  auto store = stats::GetStore();
  return LoadGraphFromStore(store.get(), type, timeRange, owner, vm, container);
}

base::Result<GraphData> LoadGraphFromStore(stats::FileStore* store, const std::string& type,
                                           const std::string& timeRange, const std::string& owner,
                                           const std::string& vm, const std::string& container,
                                           const base::Clock& clock) {
  auto graph = kGraphs.find(type);
  if (graph == kGraphs.end()) return base::Fail("invalid graph type \"{}\"", type);
  GraphData out{type, timeRange.empty() ? "24h" : timeRange, {}};
  auto range = kRanges.find(out.time_range);
  if (range == kRanges.end()) return base::Fail("invalid time range \"{}\"", out.time_range);
  for (const auto& label : graph->second.Labels) out.series.push_back({label, {}});
  // Like every other reader of the metrics, no store shows no data.
  if (store == nullptr) return out;

  Scope scope = Scope::Cluster;
  std::string entity;
  if (!container.empty()) {
    scope = Scope::Containers;
    entity = container;
  } else if (!vm.empty()) {
    scope = Scope::VMs;
    entity = vm;
  } else if (!owner.empty()) {
    scope = Scope::Owners;
    entity = owner;
  }
  int64_t now = clock();
  const auto& columns = graph->second.Columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    auto points = store->Read(columns[i], scope, entity, now - range->second, now);
    if (!points)
      return base::Wrap(points,
                        fmt::format("read {}/{}", ::format::String(scope), ::format::String(columns[i])));
    double factor = Factor(columns[i]);
    for (const auto& p : *points) out.series[i].points.push_back({p.Time, roundValue(p.Value * factor)});
  }
  return out;
}

}  // namespace dashboard
