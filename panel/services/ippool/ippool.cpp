#include "panel/services/ippool/ippool.h"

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

}  // namespace ippool
