// The administrators' overview: object counts, graphs of the metrics store's
// 300 s buckets, daily graphs of backup throughput and pages of the VM and
// container action log. The graph query also serves the VM and container
// graphs, which pass their own VM, container or owner. Nothing here writes.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "panel/services/stats/store.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace dashboard {

struct GraphPoint {
  int64_t t = 0;  // the bucket's start, Unix seconds
  double v = 0;
};

struct GraphSeries {
  std::string label;
  std::vector<GraphPoint> points;
};

struct GraphData {
  std::string type, time_range;
  std::vector<GraphSeries> series;
};
boost::json::value ToJSON(const GraphData& g);

// Rounds a graph value: two decimals under 10, one under 100, else up to
// the next whole number.
double roundValue(double v);

// One series per label of the type, over the last time range ("24h" when
// empty). The entity is the container when named, else the VM, else the
// owner, else the whole cluster. Without a metrics store every series is
// empty.
base::Result<GraphData> LoadGraph(const std::string& type, const std::string& timeRange, const std::string& owner,
                                  const std::string& vm, const std::string& container);
base::Result<GraphData> LoadGraphFromStore(stats::FileStore* store, const std::string& type,
                                           const std::string& timeRange, const std::string& owner,
                                           const std::string& vm, const std::string& container,
                                           const base::Clock& clock = base::SystemClock());

}  // namespace dashboard
