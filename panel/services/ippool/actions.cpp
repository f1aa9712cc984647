#include "panel/services/ippool/actions.h"

#include "panel/db/db.h"
#include "pkg/base/strings.h"

namespace ippool {

base::Result<int64_t> IPv4Add(const std::string& name) {
  if (name.empty()) return base::Fail(ErrPoolNameRequired);
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ippools WHERE name = ?", name);
  if (!n) return base::Wrap(n, "lookup pool");
  if (*n > 0) return base::Fail(ErrPoolExists);
  auto r = db::Exec("INSERT INTO ippools (name) VALUES (?)", name);
  if (!r) return base::Wrap(r, "create pool");
  return r->last_insert_id;
}

base::Status IPv4Delete(const std::string& name) {
  if (name.empty()) return base::Fail(ErrPoolNameRequired);
  auto id = db::Get<int64_t>("SELECT id FROM ippools WHERE name = ? ORDER BY id LIMIT 1", name);
  if (!id) return base::Fail(ErrPoolNotFound);
  auto used = db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses WHERE pool = ? AND vm <> ''", *id);
  if (!used) return base::Wrap(used, "lookup assignments");
  if (*used > 0) return base::Fail(ErrPoolHasAssignments);
  if (auto r = db::Exec("DELETE FROM ip_addresses WHERE pool = ?", *id); !r)
    return base::Wrap(r, "delete pool addresses");
  if (auto r = db::Exec("DELETE FROM ippools WHERE id = ?", *id); !r) return base::Wrap(r, "delete pool");
  return base::Ok();
}

base::Result<int64_t> IPv6Add(const std::string& base_address, int64_t cidr, int64_t assignments,
                              const std::string& servers) {
  if (base_address.empty() || cidr == 0 || assignments == 0) return base::Fail(ErrMissingFields);
  if (cidr < 32 || cidr > 128) return base::Fail(ErrBadCIDR);
  if (assignments < cidr || assignments > 128) return base::Fail(ErrBadAssignmentSize);
  auto r = db::Exec("INSERT INTO ipv6_pools (base, cidr, assignments, servers) VALUES (?, ?, ?, ?)", base_address, cidr,
                    assignments, servers);
  if (!r) return base::Wrap(r, "create ipv6 pool");
  return r->last_insert_id;
}

base::Status IPv6Delete(int64_t id) {
  if (id < 1) return base::Fail(ErrMissingPoolID);
  auto used = db::Get<int64_t>("SELECT COUNT(*) FROM ipv6 WHERE pool = ?", id);
  if (!used) return base::Wrap(used, "lookup assignments");
  if (*used > 0) return base::Fail(ErrPoolHasAssignments);
  if (auto r = db::Exec("DELETE FROM ipv6_pools WHERE id = ?", id); !r) return base::Wrap(r, "delete ipv6 pool");
  return base::Ok();
}

IPv6PoolForm ParseIPv6PoolForm(std::string_view base_address, std::string_view cidr, std::string_view assignments,
                               std::string_view servers) {
  return {std::string(base_address), base::ParseInt(cidr).value_or(0), base::ParseInt(assignments).value_or(0),
          std::string(servers)};
}

}  // namespace ippool
