/*
 * Turns stored metrics and database rows into JSON for the panel's dashboard. It covers
 * time-series graphs read from the stats FileStore, backup graphs averaged per day from
 * backup_metrics, overall counts, and a filtered, paged audit log. Graph loaders map the range
 * name to seconds through kRanges, refuse unknown types or ranges, and fill one GraphSeries per
 * label in the label order. Values pass through a unit factor or divisor and then RoundValue.
 * Graph point times are written as UTC RFC 3339, audit entry times in the panel's local zone.
 */
#include "panel/services/dashboard/dashboard.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "panel/db/db.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace dashboard {
namespace {

using stats::Metric;
using stats::Scope;

// These are the range names the graphs accept, in seconds; "7d" is 7 × 86400 = 604800. The
// std::less<> comparator lets find take the string without building a key.
const std::map<std::string_view, int64_t, std::less<>> kRanges = {
    {"1h", 3600},    {"3h", 10800},  {"6h", 21600},    {"12h", 43200},   {"24h", 86400},
    {"48h", 172800}, {"7d", 604800}, {"14d", 1209600}, {"30d", 2592000},
};

// Columns[i] is read into the series labelled Labels[i], so both lists must keep the same order
// and length.
struct GraphColumn {
  std::vector<Metric> Columns;
  std::vector<std::string> Labels;
};

// Maps each graph type to its metrics; LoadGraphFromStore refuses any type not listed here.
const std::map<std::string_view, GraphColumn, std::less<>> kGraphs = {
    {"cpu", {{Metric::kCPU}, {"CPU"}}},
    {"bw", {{Metric::kBWRx, Metric::kBWTx}, {"Download", "Upload"}}},
    {"pps", {{Metric::kPPSRx, Metric::kPPSTx}, {"RX", "TX"}}},
    {"ram", {{Metric::kRAM}, {"RAM"}}},
    {"disk", {{Metric::kDiskR, Metric::kDiskW}, {"Read", "Write"}}},
    {"iops", {{Metric::kIOPSR, Metric::kIOPSW}, {"Read", "Write"}}},
};

// From a bucket's value to the unit the graph shows.
double Factor(Metric m) {
  // For example, 150 CPU-seconds in a bucket give 50, and 307200 KiB of disk reads give 1 MiB/s. A
  // metric not listed passes through unchanged.
  switch (m) {
    case Metric::kCPU:
      return 1.0 / 3;  // CPU seconds in 300 s to percent of one processor
    case Metric::kBWRx:
    case Metric::kBWTx:
      // For example, 300000 KiB in a bucket gives 300000 × 8192 / 300 / 10^6 ≈ 8.19 Mbit/s.
      return 1024.0 * 8 / 300 / 1000000;  // KiB to Mbit/s
    case Metric::kPPSRx:
    case Metric::kPPSTx:
    case Metric::kIOPSR:
    case Metric::kIOPSW:
      // Converts counts per 300-second bucket into counts per second.
      return 1.0 / 300;
    // For example, five levels of 2048 KiB add up to 10240, which gives 2.
    case Metric::kRAM:
      // A bucket holds the five per-minute levels added up: their mean, in MiB.
      return 1.0 / 1024 / 5;
    case Metric::kDiskR:
    case Metric::kDiskW:
      return 1.0 / (300 * 1024);  // KiB to MiB/s
    default:
      return 1;
  }
}

std::string RFC3339UTC(int64_t t) { return base::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

// In the panel's zone, its offset as "+01:00", or "Z" where it is 0; the
// zero time for 0, which stands for no time.
std::string RFC3339Local(int64_t t) {
  // Times of 0 or less, such as a null date read as 0, print as the zero time rather than as 1970.
  if (t <= 0) return "0001-01-01T00:00:00Z";
  std::string s = base::FormatLocal(t, "%Y-%m-%dT%H:%M:%S%z");
  // At UTC, "%z" gives "+0000", which is shown as "Z".
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  // "+0100" becomes "+01:00" by inserting a colon before the last two digits; the size check skips
  // output that is too short.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

base::Result<int64_t> RangeSeconds(const std::string& range) {
  auto it = kRanges.find(range);
  if (it == kRanges.end()) return base::Fail("invalid time range \"{}\"", range);
  return it->second;
}

// A number as the database gave it; text is parsed, and what is neither
// counts as 0.
double Numeric(const db::Value& v) {
  // Text and blobs must parse in full: "12.5" gives 12.5, while "12abc" is logged and gives 0.
  // Nulls also give 0.
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return double(v.Int());
    case db::Value::Kind::kReal:
      return v.Real();
    case db::Value::Kind::kText:
    case db::Value::Kind::kBlob: {
      const std::string& t = v.kind() == db::Value::Kind::kText ? v.Text() : v.Bytes().bytes;
      double d = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc() || end != t.data() + t.size()) {
        base::Logf("parseNumeric: failed to parse \"{}\": {}", t,
                   ec != std::errc() ? std::make_error_code(ec).message() : "trailing characters");
        return 0;
      }
      return d;
    }
    default:
      return 0;
  }
}

boost::json::array SeriesJSON(const std::vector<GraphSeries>& series) {
  boost::json::array out;
  for (const auto& s : series) {
    boost::json::array points;
    // Each point is written as {t, v}, with t in UTC.
    for (const auto& p : s.points) points.push_back(boost::json::object{{"t", RFC3339UTC(p.t)}, {"v", p.v}});
    out.push_back(boost::json::object{{"label", s.label}, {"points", std::move(points)}});
  }
  return out;
}

}  // namespace

double RoundValue(double v) {
  // Keeps two decimals below 10 (3.14159 → 3.14) and one below 100 (42.36 → 42.4). From 100 up it
  // rounds up to a whole number (123.2 → 124).
  if (v < 10) return std::round(v * 100) / 100;
  if (v < 100) return std::round(v * 10) / 10;
  return std::ceil(v);
}

boost::json::value ToJSON(const GraphData& g) {
  return boost::json::object{{"type", g.type}, {"time_range", g.time_range}, {"series", SeriesJSON(g.series)}};
}

base::Result<GraphData> LoadGraph(const std::string& type, const std::string& time_range, const std::string& owner,
                                  const std::string& vm, const std::string& container) {
  // The store may be null; LoadGraphFromStore then returns the labelled series with no points.
  auto store = stats::GetStore();
  return LoadGraphFromStore(store.get(), type, time_range, owner, vm, container);
}

base::Result<GraphData> LoadGraphFromStore(stats::FileStore* store, const std::string& type,
                                           const std::string& time_range, const std::string& owner,
                                           const std::string& vm, const std::string& container,
                                           const base::Clock& clock) {
  auto graph = kGraphs.find(type);
  // The type is checked before the range, so a bad type is reported ahead of a bad range.
  if (graph == kGraphs.end()) return base::Fail("invalid graph type \"{}\"", type);
  // An empty range defaults to "24h".
  GraphData out{type, time_range.empty() ? "24h" : time_range, {}};
  auto range = RangeSeconds(out.time_range);
  if (!range) return base::Fail(range.error());
  // Every label gets its series, still empty, before any read, so the caller gets the labels even
  // without a store.
  for (const auto& label : graph->second.Labels) out.series.push_back({label, {}});
  // Like every other reader of the metrics, no store shows no data.
  if (store == nullptr) return out;

  // The narrowest filter given wins: container, then VM, then owner. With none, the scope stays
  // cluster-wide with an empty entity.
  Scope scope = Scope::kCluster;
  std::string entity;
  if (!container.empty()) {
    scope = Scope::kContainers;
    entity = container;
  } else if (!vm.empty()) {
    scope = Scope::kVMs;
    entity = vm;
  } else if (!owner.empty()) {
    scope = Scope::kOwners;
    entity = owner;
  }
  // A single clock reading serves all columns, so their windows match.
  int64_t now = clock();
  const auto& columns = graph->second.Columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Reads from now - range to now; for example, "1h" at now = 7200 asks for 3600 to 7200.
    auto points = store->Read(columns[i], scope, entity, now - *range, now);
    if (!points)
      return base::Wrap(points, fmt::format("read {}/{}", ::format::String(scope), ::format::String(columns[i])));
    double factor = Factor(columns[i]);
    // Column i fills series i, following kGraphs' label order.
    for (const auto& p : *points) out.series[i].points.push_back({p.Time, RoundValue(p.Value * factor)});
  }
  return out;
}

boost::json::value ToJSON(const Summary& s) {
  return boost::json::object{{"servers", s.servers}, {"vms", s.vms}, {"users", s.users}, {"containers", s.containers}};
}

base::Result<Summary> SummaryCounts() {
  // Returns a single row made of four scalar subqueries.
  auto rows = db::Query(
      "SELECT (SELECT COUNT(*) FROM nodes), (SELECT COUNT(*) FROM vm), (SELECT COUNT(*) FROM users), "
      "(SELECT COUNT(*) FROM containers)");
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail("dashboard summary: no row");
  const auto& r = rows->rows[0];
  return Summary{r[0].Int(), r[1].Int(), r[2].Int(), r[3].Int()};
}

boost::json::value ToJSON(const BackupGraphData& g) {
  boost::json::object o{{"type", g.type}, {"time_range", g.time_range}};
  if (!g.server.empty()) o.emplace("server", g.server);
  o.emplace("suffix", g.suffix);
  o.emplace("series", SeriesJSON(g.series));
  return o;
}

base::Result<BackupGraphData> LoadBackupGraph(const std::string& type, const std::string& time_range,
                                              const std::string& node, const base::Clock& clock) {
  // An empty range defaults to "30d", and the node, when one is given, is echoed back as server.
  BackupGraphData out{type, time_range.empty() ? "30d" : time_range, node, "", {}};
  auto range = RangeSeconds(out.time_range);
  // The range is checked before the type, so an unknown range is reported first.
  if (!range) return base::Fail(range.error());
  std::string columns;
  double divisor = 1;
  if (type == "backup_bw") {
    out.suffix = " MB/s";
    out.series = {{"Disk Read", {}}, {"S3 Upload", {}}};
    columns = "AVG(disk_read_bps), AVG(s3_upload_bps)";
    // Divides bytes per second by 1048576 = 2^20 for the MB/s suffix; 2097152 B/s becomes 2.
    divisor = 1048576;
  } else if (type == "backup_iops") {
    out.suffix = " IOPS";
    out.series = {{"Disk Read IOPS", {}}};
    columns = "AVG(disk_read_iops)";
  } else {
    return base::Fail("invalid backup graph type \"{}\"", type);
  }
  // For integer times, the division floors each time to the start of its UTC day (90000 → 86400).
  // Averages are then taken per day, oldest day first.
  std::string sql = "SELECT (\"time\" / 86400) * 86400 AS bucket, " + columns +
                    " FROM backup_metrics WHERE \"time\" > ?" + (node.empty() ? "" : " AND server = ?") +
                    " GROUP BY bucket ORDER BY bucket ASC";
  // Only rows strictly newer than now - range are read.
  int64_t cutoff = clock() - *range;
  // The second placeholder is in the SQL only when a node is given, so the argument count always
  // matches it.
  auto rows = node.empty() ? db::Query(sql, cutoff) : db::Query(sql, cutoff, node);
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : rows->rows) {
    // Numeric handles the bucket and the averages whether they arrive as integer, real or text.
    int64_t day = int64_t(Numeric(r[0]));
    for (size_t i = 0; i < out.series.size(); ++i)
      out.series[i].points.push_back({day, RoundValue(Numeric(r[i + 1]) / divisor)});
  }
  return out;
}

boost::json::value ToJSON(const AuditLogPage& p) {
  boost::json::array rows;
  for (const auto& e : p.rows) {
    boost::json::object o{{"id", e.id},         {"time", RFC3339Local(e.time)}, {"username", e.username},
                          {"action", e.action}, {"object", e.object},           {"desc", e.desc}};
    // task_id is written only when the entry has one.
    if (e.task_id) o.emplace("task_id", *e.task_id);
    rows.push_back(std::move(o));
  }
  return boost::json::object{{"rows", std::move(rows)}, {"total", p.total}};
}

base::Result<AuditLogPage> ListAuditLog(int64_t limit, int64_t offset, const AuditLogFilter& f) {
  // A limit of 0 or less becomes 20, and anything over 100 is cut to 100. Negative offsets become
  // 0.
  if (limit <= 0) limit = 20;
  limit = std::min<int64_t>(limit, 100);
  offset = std::max<int64_t>(offset, 0);

  std::vector<std::string> where;
  db::Args args;
  if (!f.object.empty()) {
    where.push_back("object = ?");
    args.emplace_back(f.object);
  }
  if (f.from) {
    where.push_back("date >= ?");
    args.emplace_back(*f.from);
  }
  if (f.to) {
    where.push_back("date <= ?");
    args.emplace_back(*f.to);
  }
  if (!f.action.empty()) {
    // The text is looked for as it is: its own % and _ are no wildcards.
    std::string text;
    // The text is lowercased and escaped, so "50%_x" becomes "50\%\_x", which is then matched
    // anywhere in the lowercased action.
    for (char ch : base::ToLower(f.action)) {
      if (ch == '%' || ch == '_' || ch == '\\') text += '\\';
      text += ch;
    }
    where.push_back("LOWER(action) LIKE ? ESCAPE '\\'");
    args.emplace_back("%" + text + "%");
  }
  // The count and the page query share the same conditions and arguments, so total counts every
  // matching row, not just this page.
  std::string cond = where.empty() ? "" : " WHERE " + base::Join(where, " AND ");

  auto total = db::Shared().QueryArgs("SELECT COUNT(*) FROM logs_vmaction" + cond, args, 1);
  if (!total) return base::Fail(total.error());
  AuditLogPage page;
  page.total = total->rows.empty() ? 0 : total->rows[0][0].Int();

  auto page_args = args;
  // The LIMIT and OFFSET values come last, after the filter values and in that order, to match the
  // placeholders.
  page_args.emplace_back(limit);
  page_args.emplace_back(offset);
  auto rows = db::Shared().QueryArgs("SELECT id, date, username, object, action, error, task_id FROM logs_vmaction" +
                                         cond + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                     page_args, db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error());
  auto text = [](const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); };
  for (const auto& r : rows->rows) {
    AuditLogEntry e;
    e.id = r[0].Int();
    // A null date becomes 0, which ToJSON shows as the zero time.
    e.time = r[1].IsNull() ? 0 : r[1].Int();
    e.username = text(r[2]);
    e.object = text(r[3]);
    e.action = text(r[4]);
    // task_id stays unset when the column is null, so ToJSON leaves it out.
    if (!r[6].IsNull()) e.task_id = r[6].Int();
    // Action and object are joined with a space when both exist ("start vm1"); otherwise whichever
    // is present is used, or the result is empty.
    e.desc = !e.action.empty() && !e.object.empty() ? e.action + " " + e.object
             : e.object.empty()                     ? e.action
                                                    : e.object;
    page.rows.push_back(std::move(e));
  }
  return page;
}

}  // namespace dashboard
