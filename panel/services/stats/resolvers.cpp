/*
 * Answers which node and owner a VM or container has by querying the vm, containers, nodes and
 * users tables, and keeps recent answers in maps stamped with the injected clock. Each lookup
 * first reads its cache under a shared lock. On a miss or a stale entry it queries without holding
 * the lock, then stores the row under an exclusive one. Container answers are cached both by Incus
 * name and by series entity: a lookup by entity fills both maps, while a lookup by plain name
 * bypasses them.
 */
#include "panel/services/stats/resolvers.h"

#include <mutex>

#include "panel/db/db.h"
#include "panel/services/stats/samples.h"
#include "pkg/base/log.h"

namespace stats {
namespace {

// The LEFT JOINs leave host or owner NULL when the node or user row is gone, and those read as
// empty strings.
std::string TextOrEmpty(const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); }

// The query ends in WHERE so that callers can append their own condition; its four columns are in
// ContainerInfo's field order.
constexpr const char* kContainerQuery =
    "SELECT c.name, c.incus_name, n.hostname, u.username FROM containers c "
    "LEFT JOIN nodes n ON n.id = c.node_id LEFT JOIN users u ON u.id = c.user_id WHERE ";

// One container row, or nothing; a failure other than "no row" is logged
// with `what`.
std::optional<ContainerInfo> QueryContainer(const char* column, const std::string& key, const char* what) {
  // The column name is spliced into the SQL text, while key is passed as a bound parameter.
  auto rows = db::Query(std::string(kContainerQuery) + "c." + column + " = ? LIMIT 1", key);
  if (!rows) {
    base::Logf("stats: containerResolver: {} {}: {}", what, key, rows.error().message());
    return std::nullopt;
  }
  if (rows->rows.empty()) return std::nullopt;
  const auto& r = rows->rows[0];
  return ContainerInfo{TextOrEmpty(r[0]), TextOrEmpty(r[1]), TextOrEmpty(r[2]), TextOrEmpty(r[3])};
}

}  // namespace

std::optional<PostgresVMResolver::VMResolverEntry> PostgresVMResolver::Lookup(const std::string& vm) {
  int64_t now = clock_();
  {
    std::shared_lock lock(mu_);
    // A VM entry stamped at 1700000000 is served through 1700000060 inclusive and fetched again
    // from 1700000061.
    if (auto it = cache_.find(vm); it != cache_.end() && now - it->second.at <= kResolverTTL) return it->second;
  }
  auto rows = db::Query("SELECT node, owner FROM vm WHERE username = ? LIMIT 1", vm);
  if (!rows) {
    base::Logf("stats: postgresVMResolver: vm {}: {}", vm, rows.error().message());
    return std::nullopt;
  }
  if (rows->rows.empty()) return std::nullopt;
  VMResolverEntry e{TextOrEmpty(rows->rows[0][0]), TextOrEmpty(rows->rows[0][1]), now};
  std::unique_lock lock(mu_);
  cache_[vm] = e;
  return e;
}

std::string PostgresVMResolver::VMNode(const std::string& vm) {
  auto e = Lookup(vm);
  return e ? e->host : std::string();
}

std::string PostgresVMResolver::VMOwner(const std::string& vm) {
  auto e = Lookup(vm);
  return e ? e->owner : std::string();
}

std::optional<ContainerInfo> PostgresContainerResolver::ByIncusName(const std::string& incus_name) {
  int64_t now = clock_();
  {
    std::shared_lock lock(mu_);
    // Container entries expire one second sooner than VM ones: an entry stamped at t is fetched
    // again at t + 60.
    if (auto it = cache_.find(incus_name); it != cache_.end() && now - it->second.at < kResolverTTL)
      return it->second.info;
  }
  auto info = QueryContainer("incus_name", incus_name, "incus name");
  if (!info) return std::nullopt;
  std::unique_lock lock(mu_);
  cache_[incus_name] = {*info, now};
  return info;
}

std::optional<ContainerInfo> PostgresContainerResolver::ByContainerName(const std::string& name) {
  return QueryContainer("name", name, "name");
}

std::optional<ContainerInfo> PostgresContainerResolver::ByEntity(const std::string& entity) {
  int64_t now = clock_();
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_by_entity_.find(entity); it != cache_by_entity_.end() && now - it->second.at < kResolverTTL)
      return it->second.info;
  }
  // An entity "web@n2" splits into name "web" and node "n2"; a bare "web" has no node and goes by
  // name alone.
  auto [name, host] = SplitContainerEntity(entity);
  std::optional<ContainerInfo> info;
  if (host.empty()) {
    info = ByContainerName(name);
  } else {
    // Name and node together pick out one container, even when several nodes have one of that
    // name.
    auto rows = db::Query(std::string(kContainerQuery) + "c.name = ? AND n.hostname = ? LIMIT 1", name, host);
    if (!rows) base::Logf("stats: containerResolver: entity {}: {}", entity, rows.error().message());
    if (rows && !rows->rows.empty()) {
      const auto& r = rows->rows[0];
      info = ContainerInfo{TextOrEmpty(r[0]), TextOrEmpty(r[1]), TextOrEmpty(r[2]), TextOrEmpty(r[3])};
    }
  }
  if (!info) return std::nullopt;
  std::unique_lock lock(mu_);
  // Storing under the Incus name as well lets a later ByIncusName see this fresher row.
  if (!info->IncusName.empty()) cache_[info->IncusName] = {*info, now};
  cache_by_entity_[entity] = {*info, now};
  return info;
}

std::string PostgresContainerResolver::ContainerNode(const std::string& entity) {
  auto i = ByEntity(entity);
  return i ? i->Host : std::string();
}

std::string PostgresContainerResolver::ContainerOwner(const std::string& entity) {
  auto i = ByEntity(entity);
  return i ? i->Owner : std::string();
}

}  // namespace stats
