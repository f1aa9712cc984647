/*
 * Reads container rows from the shared database and their figures from a MetricsSource.
 * ListContainers builds its WHERE clause from the filter with numbered placeholders, while the
 * by-name lookups go through db::Get. Get combines a loaded row with live figures from src.Cached
 * and with history and daily bandwidth from src.Store, all keyed by the entity that FiguresEntity
 * derives from the row. ContainerUsage takes each entity's live sample when one exists and
 * otherwise summarizes the last hour of the store.
 */
#include "panel/services/container/queries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/container/volumes.h"
#include "panel/services/stats/bandwidth.h"

namespace container {
namespace {

namespace json = boost::json;
using stats::Metric;
using stats::Scope;

// One hour in seconds: the window ContainerUsage reads for entities that have no live sample.
constexpr int64_t kUsageSpan = 3600;

}  // namespace

base::Result<std::vector<ListedContainer>> ListContainers(const ListFilter& f) {
  // The placeholders are numbered in the order they appear, so that each
  // one takes the value bound at its position; the search binds one value
  // for both of its tests.
  std::vector<std::string> conds;
  db::Args args;
  // Appends the value and returns its placeholder, "$1" for the first value, so conditions must be
  // built in the same order as their values are bound.
  auto next = [&](db::Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  };
  if (f.NodeID) conds.push_back("c.node_id = " + next(*f.NodeID));
  if (f.UserID) conds.push_back("c.user_id = " + next(*f.UserID));
  if (!f.Search.empty()) {
    // For example, NodeID=2 with Search "w" gives "c.node_id = $1" and "(c.name LIKE $2 OR
    // c.storage_pool LIKE $2)" with args [2, "%w%"]. Any "%" or "_" inside Search also acts as a
    // LIKE wildcard.
    std::string p = next("%" + f.Search + "%");
    conds.push_back(fmt::format("(c.name LIKE {0} OR c.storage_pool LIKE {0})", p));
  }
  if (!f.Status.empty()) conds.push_back("c.status = " + next(f.Status));
  std::string sql = kListedContainerSelect;
  if (!conds.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  sql += " ORDER BY c.created_at DESC";
  // LIMIT and OFFSET are bound after every WHERE value, so their numbers come last. With a Limit
  // of 0 or below, Offset is ignored and every row is returned.
  if (f.Limit > 0) {
    // This is a separate statement so that LIMIT takes its number before OFFSET does; inside a
    // single call, the order in which the two arguments are evaluated is unspecified.
    std::string limit = next(f.Limit);
    sql += fmt::format(" LIMIT {} OFFSET {}", limit, next(f.Offset));
  }
  auto rows = db::Shared().QueryArgs(sql, std::move(args), db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error());
  std::vector<ListedContainer> out;
  out.reserve(rows->rows.size());
  // The column map is built once from the result's column names and reused for every row.
  auto map = db::ColumnMap<ListedContainer>(rows->columns);
  for (const auto& row : rows->rows) {
    auto c = db::ScanRecord<ListedContainer>(row, map, rows->columns);
    // A single row that fails to scan fails the whole list.
    if (!c) return base::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<ListedContainer> LoadContainerByName(const std::string& name) {
  // A name outside the rule names no container a route may act on.
  if (!ValidContainerName(name)) return base::Fail(db::ErrNoRows);
  // Rows with the same name are ordered by container_id, lowest first, not by created_at.
  return db::Get<ListedContainer>(
      std::string(kListedContainerSelect) + " WHERE c.name = ? ORDER BY c.container_id ASC LIMIT 1", name);
}

base::Result<std::optional<ListedContainer>> FindContainerByName(const std::string& name,
                                                                 std::optional<int64_t> user_id) {
  // Only ErrNoRows becomes an empty optional; any other database error is passed through.
  auto c = LoadContainerByName(name, user_id);
  if (c) return std::optional<ListedContainer>(std::move(*c));
  if (base::Is(c.error(), db::ErrNoRows)) return std::optional<ListedContainer>();
  return base::Fail(c.error());
}

base::Result<ListedContainer> LoadContainerByName(const std::string& name, std::optional<int64_t> user_id) {
  // Without an account this is the unfiltered overload, including its name check.
  if (!user_id) return LoadContainerByName(name);
  return db::Get<ListedContainer>(
      std::string(kListedContainerSelect) + " WHERE c.name = ? AND c.user_id = ? ORDER BY c.container_id ASC LIMIT 1",
      name, *user_id);
}

std::string FiguresEntity(const ListedContainer& c) { return stats::ContainerEntity(c.Name, c.NodeHostname); }

base::Result<std::optional<int64_t>> UserIDByName(const std::string& username) {
  auto rows = db::Query("SELECT id FROM users WHERE username = ?", username);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(rows->rows[0][0].Int());
}

base::Result<std::optional<Owner>> LoadOwner(int64_t user_id) {
  auto rows = db::Query("SELECT username, email FROM users WHERE id = ?", user_id);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<Owner>();
  const auto& r = rows->rows[0];
  return std::optional<Owner>(Owner{r[0].Text(), r[1].Text()});
}

MetricsSource LiveMetrics() {
  MetricsSource s;
  s.Store = stats::GetStore();
  // Now follows the store's configured clock whenever a store exists, so a clock set in the
  // store's config also moves the query windows.
  s.Now = s.Store ? s.Store->Config().Clock() : base::UnixNow();
  return s;
}

std::map<std::string, ContainerUsageRow> ContainerUsage(const std::vector<std::string>& names,
                                                        const MetricsSource& src) {
  std::map<std::string, ContainerUsageRow> out;
  std::vector<std::string> unsampled;
  for (const auto& name : names) {
    // The live sample wins even when the store also holds data for the same entity.
    if (auto s = src.Cached(name)) {
      out[name] = {double(s->cpu), s->ram, s->BwRX, s->BwTX};
    } else {
      unsampled.push_back(name);
    }
  }
  // Without a store, an entity that has no live sample gets no entry.
  if (!src.Store) return out;
  int64_t from = src.Now - kUsageSpan;
  for (const auto& name : unsampled) {
    auto cpu = src.Store->Read(Metric::kCPU, Scope::kContainers, name, from, src.Now);
    // A failed read leaves the entity out, while a successful read that returns no points still
    // yields a row of zeros.
    if (!cpu) continue;
    ContainerUsageRow row;
    if (!cpu->empty()) {
      double sum = 0;
      for (const auto& p : *cpu) sum += p.Value;
      // Takes the mean over every point returned; in the tests, two buckets of 30 among the hour's
      // twelve give 5.
      row.CPU = sum / double(cpu->size());
    }
    // A container's RAM level lives in the cold slot that holds the start.
    if (auto ram = src.Store->ReadMaxBucket(Metric::kRAM, Scope::kContainers, name, from, src.Now, from, kUsageSpan))
      row.RAM = int64_t(ram->value) * 1024;
    // Stored-only rows keep BwRX and BwTX at 0. RAM was read in KiB and scaled to bytes, so a
    // stored 2048 becomes 2097152.
    out[name] = row;
  }
  return out;
}

DetailStats LoadStats(const std::string& name, const MetricsSource& src) {
  auto s = src.Cached(name);
  // Without a live sample every figure is zero.
  if (!s) return {};
  return {s->cpu, s->ram, s->BwRX, s->BwTX, s->ppsRX, s->ppsTX, s->diskR, s->diskW, s->iopsR, s->iopsW};
}

base::Result<stats::History> LoadHistory(stats::FileStore* store, const std::string& name, int64_t now) {
  // Converts stored RAM from KiB to MiB, so 524288 becomes 512.
  return stats::ReadHistory(
      store, Scope::kContainers, name, now, [](uint64_t kib) { return double(kib) / 1024; }, "container.detail");
}

stats::Bandwidth LoadBandwidth(stats::FileStore* store, const std::string& name, int64_t now) {
  return stats::ReadBandwidth(store, Scope::kContainers, name, now);
}

base::Result<std::optional<Detail>> Get(ListedContainer row, const MetricsSource& src) {
  if (row.Name.empty()) return std::optional<Detail>();
  // The entity is computed before row is moved into the Detail, because the move leaves row's
  // strings in an unspecified state.
  const std::string name = FiguresEntity(row);
  Detail d;
  d.Container = std::move(row);
  d.Stats = LoadStats(name, src);
  auto h = LoadHistory(src.Store.get(), name, src.Now);
  // A failed history read fails the whole detail, while the bandwidth read has no error path.
  if (!h) return base::Fail(h.error());
  d.History = std::move(*h);
  d.Bandwidth = LoadBandwidth(src.Store.get(), name, src.Now);
  return std::optional<Detail>(std::move(d));
}

json::value ToJSON(const DetailStats& s) {
  return json::object{{"cpu", s.CPU},      {"ram", s.RAM},      {"bw_rx", s.BwRX},   {"bw_tx", s.BwTX},
                      {"pps_rx", s.PpsRX}, {"pps_tx", s.PpsTX}, {"disk_r", s.DiskR}, {"disk_w", s.DiskW},
                      {"iops_r", s.IopsR}, {"iops_w", s.IopsW}};
}

}  // namespace container
