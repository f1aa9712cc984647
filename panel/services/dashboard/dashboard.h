// The administrators' overview: object counts, graphs of the metrics store's
// 300 s buckets, daily graphs of backup throughput and pages of the VM and
// container action log. The graph query also serves the VM and container
// graphs, which pass their own VM, container or owner. Nothing here writes.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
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
double RoundValue(double v);

// One series per label of the type, over the last time range ("24h" when
// empty). The entity is the container when named, else the VM, else the
// owner, else the whole cluster. Without a metrics store every series is
// empty.
base::Result<GraphData> LoadGraph(const std::string& type, const std::string& time_range, const std::string& owner,
                                  const std::string& vm, const std::string& container);
base::Result<GraphData> LoadGraphFromStore(stats::FileStore* store, const std::string& type,
                                           const std::string& time_range, const std::string& owner,
                                           const std::string& vm, const std::string& container,
                                           const base::Clock& clock = base::SystemClock());

struct Summary {
  int64_t servers = 0, vms = 0, users = 0, containers = 0;
};
boost::json::value ToJSON(const Summary& s);
// The rows of nodes, VMs, accounts and containers.
base::Result<Summary> SummaryCounts();

struct BackupGraphData {
  std::string type, time_range;
  std::string server;  // the node filter; empty for all
  std::string suffix;
  std::vector<GraphSeries> series;
};
boost::json::value ToJSON(const BackupGraphData& g);
// Daily (UTC) averages of the backups measured over the time range ("30d"
// when empty), of one node or of all: "backup_bw" the disk read and upload
// rates in MB/s, "backup_iops" the disk read operations per second.
base::Result<BackupGraphData> LoadBackupGraph(const std::string& type, const std::string& time_range,
                                              const std::string& node, const base::Clock& clock = base::SystemClock());

struct AuditLogEntry {
  int64_t id = 0;
  int64_t time = 0;  // Unix seconds; 0 when the row has none
  std::string username, action, object, desc;
  std::optional<int64_t> task_id;
};
struct AuditLogPage {
  std::vector<AuditLogEntry> rows;
  int64_t total = 0;
};
boost::json::value ToJSON(const AuditLogPage& p);

struct AuditLogFilter {
  std::string object;               // empty: any
  std::optional<int64_t> from, to;  // Unix seconds, both ends included
  std::string action;               // a part of the action, in any case; empty: any
};
// A page of the VM and container action log, newest first, and the count of
// all matching rows. The limit is held to 1..100 (20 when below 1).
base::Result<AuditLogPage> ListAuditLog(int64_t limit, int64_t offset, const AuditLogFilter& filter = {});

}  // namespace dashboard
