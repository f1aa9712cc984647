// The read queries behind the container list and the container page: one
// page of containers, their current CPU and memory use, and the detail
// document (row, live figures, three hours of history, thirty days of
// traffic). Nothing here writes.
//
// The live figures come from the metrics live cache and the history from
// the metrics store, both known by the container's name and node; without a store
// every stored figure reads 0. Safe from any thread: the metrics threads
// make the cache and the store safe to read while they write.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/services/container/listed.h"
#include "panel/services/stats/history.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/store.h"
#include "pkg/base/error.h"

namespace container {

struct ListFilter {
  std::optional<int64_t> NodeID = {};
  std::optional<int64_t> UserID = {};
  std::string Search = {};  // a part of the name or the storage pool
  std::string Status = {};
  int64_t Limit = 0;  // 0 or below: every row
  int64_t Offset = 0;
};

// Newest first; no total is counted.
base::Result<std::vector<ListedContainer>> ListContainers(const ListFilter& f);

// The oldest container of that name (names are unique per node only).
// None: db::ErrNoRows.
base::Result<ListedContainer> LoadContainerByName(const std::string& name);
// The oldest container of that name among one account's (another
// account's same-named container on another node is not theirs to see),
// or among every account's without one. None: db::ErrNoRows.
base::Result<ListedContainer> LoadContainerByName(const std::string& name, std::optional<int64_t> user_id);
// LoadContainerByName, answering none without error where it finds no row.
base::Result<std::optional<ListedContainer>> FindContainerByName(const std::string& name,
                                                                 std::optional<int64_t> user_id);

// The account a list's owner filter names; none when no account has it.
base::Result<std::optional<int64_t>> UserIDByName(const std::string& username);

struct Owner {
  std::string Username, Email;
};
// None when the account is gone.
base::Result<std::optional<Owner>> LoadOwner(int64_t user_id);

struct ContainerUsageRow {
  double CPU = 0;
  int64_t RAM = 0;             // bytes
  int64_t BwRX = 0, BwTX = 0;  // bytes per second
};

// Where the queries read the metrics: the live cache and the process-wide
// store by default; now is Unix seconds (the store's clock by default).
struct MetricsSource {
  std::function<std::optional<stats::SubStat>(const std::string&)> Cached = stats::GetCachedStats;
  std::shared_ptr<stats::FileStore> Store;  // null: no stored figures
  int64_t Now = 0;
};
// The process's own source.
MetricsSource LiveMetrics();

// The entity (stats::ContainerEntity) a container's figures are kept under.
std::string FiguresEntity(const ListedContainer& c);

// By entity: one with a live sample takes its figures; one without takes
// the last hour of the store. An entity that cannot be read, or any without
// a sample when there is no store, has no entry.
std::map<std::string, ContainerUsageRow> ContainerUsage(const std::vector<std::string>& entities,
                                                        const MetricsSource& src = LiveMetrics());

struct DetailStats {
  int64_t CPU = 0, RAM = 0, BwRX = 0, BwTX = 0, PpsRX = 0, PpsTX = 0, DiskR = 0, DiskW = 0, IopsR = 0, IopsW = 0;
};
struct Detail {
  ListedContainer Container;
  DetailStats Stats;
  stats::History History;  // RAM in MiB
  stats::Bandwidth Bandwidth;
};

boost::json::value ToJSON(const DetailStats& s);
using stats::ToJSON;

// The detail of a loaded row, its figures read under its entity. A row
// without a name gives no document and no error.
base::Result<std::optional<Detail>> Get(ListedContainer row, const MetricsSource& src = LiveMetrics());

// The parts of the detail, for the tests; by entity.
DetailStats LoadStats(const std::string& entity, const MetricsSource& src);
base::Result<stats::History> LoadHistory(stats::FileStore* store, const std::string& entity, int64_t now);
stats::Bandwidth LoadBandwidth(stats::FileStore* store, const std::string& entity, int64_t now);

}  // namespace container
