#include "panel/services/ippool/ippool.h"

#include <fmt/format.h>

#include <cmath>

namespace ippool {

base::Result<std::vector<IPv4Pool>> ListIPv4(db::SharedHandle& db) {
  // Free means what the VM services and the prober require before they take
  // an address: not assigned, not excluded, not under test.
  auto pools = db.Select<IPv4Pool>(
      "SELECT p.id, p.name, p.dns_resolvers, p.gateway_ip, p.netmask, p.servers, COUNT(a.id) AS total, "
      "COALESCE(SUM(CASE WHEN a.vm = '' AND a.exclude_reason = '' AND a.route_status <> 'testing' "
      "THEN 1 ELSE 0 END), 0) AS free "
      "FROM ippools p LEFT JOIN ip_addresses a ON a.pool = p.id GROUP BY p.id ORDER BY p.name");
  if (!pools) return base::Wrap(pools, "ippool ipv4 list");
  for (auto& p : *pools) {
    p.available = p.free;
    if (p.total > 0)
      p.percent = static_cast<int64_t>(std::round(static_cast<double>(p.total - p.free) / p.total * 100));
  }
  return pools;
}

base::Result<std::vector<IPv6Pool>> ListIPv6(db::SharedHandle& db) {
  auto pools = db.Select<IPv6Pool>(
      "SELECT id, name, base, cidr, assignments, dns, servers FROM ipv6_pools ORDER BY name");
  if (!pools) return base::Wrap(pools, "ippool ipv6 list");
  return pools;
}

base::Result<IPv4Pool> GetIPv4(int64_t id) {
  auto pool = db::Get<IPv4Pool>(
      "SELECT id, name, dns_resolvers, gateway_ip, netmask, servers, 0 AS total, 0 AS free FROM ippools WHERE id = ?",
      id);
  if (!pool && base::Is(pool.error(), db::ErrNoRows)) return base::Fail(ErrPoolNotFound);
  return pool;
}

base::Result<IPv6Pool> GetIPv6(int64_t id) {
  auto pool =
      db::Get<IPv6Pool>("SELECT id, name, base, cidr, assignments, dns, servers FROM ipv6_pools WHERE id = ?", id);
  if (!pool && base::Is(pool.error(), db::ErrNoRows)) return base::Fail(ErrPoolNotFound);
  return pool;
}

base::Result<std::vector<IPv4Address>> IPv4Addresses(int64_t pool) {
  return db::Select<IPv4Address>(
      "SELECT id, pool, vm, ip, internal_ip, hostname, exclude_reason, route_status, route_node, route_checked_at, "
      "route_error FROM ip_addresses WHERE pool = ? ORDER BY ip",
      pool);
}

base::Result<std::vector<IPv6Block>> IPv6Blocks(int64_t pool) {
  return db::Select<IPv6Block>("SELECT id, pool, ip, cidr, multiplier, vm FROM ipv6 WHERE pool = ? ORDER BY id", pool);
}

base::Result<std::string> IPv4Netmask(int64_t pool) {
  auto mask = db::Get<std::string>("SELECT netmask FROM ippools WHERE id = ?", pool);
  if (!mask && base::Is(mask.error(), db::ErrNoRows)) return base::Fail(ErrPoolNotFound);
  return mask;
}

base::Status UpdatePool(Family family, int64_t id, const std::vector<std::pair<std::string, std::string>>& set) {
  std::string sql = fmt::format("UPDATE {} SET ", family == Family::kIPv4 ? "ippools" : "ipv6_pools");
  db::Args args;
  for (size_t i = 0; i < set.size(); i++) {
    sql += fmt::format("{}{} = ?", i ? ", " : "", set[i].first);
    args.emplace_back(set[i].second);
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  auto res = db::Shared().ExecArgs(sql, std::move(args));
  if (!res) return base::Fail(res.error());
  if (res->rows_affected == 0) return base::Fail(ErrPoolNotFound);
  return base::Ok();
}

base::Result<bool> IPv4AddressExists(const std::string& ip) {
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses WHERE ip = ?", ip);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

bool AddIPv4Address(int64_t pool, const std::string& ip, const std::string& route_status) {
  return db::Exec(
             "INSERT INTO ip_addresses (pool, ip, vm, internal_ip, hostname, exclude_reason, route_status) "
             "VALUES (?, ?, '', '', '', '', ?)",
             pool, ip, route_status)
      .has_value();
}

base::Result<std::string> IPv4AddressHolder(int64_t pool, const std::string& ip) {
  auto vm = db::Get<std::string>("SELECT vm FROM ip_addresses WHERE pool = ? AND ip = ?", pool, ip);
  if (!vm && base::Is(vm.error(), db::ErrNoRows)) return std::string();
  return vm;
}

base::Status DeleteIPv4Address(int64_t pool, const std::string& ip) {
  if (auto d = db::Exec("DELETE FROM ip_addresses WHERE pool = ? AND ip = ?", pool, ip); !d)
    return base::Fail(d.error());
  return base::Ok();
}

}  // namespace ippool
