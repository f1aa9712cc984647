// The lists a VM's edit dialogs offer that no operation reads otherwise.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/strings.h"

namespace vmops {

base::Result<std::vector<IPv6PoolOffer>> ListIPv6PoolOffers(const models::VM& vm) {
  auto rows = db::Query("SELECT id, name, base, cidr, assignments, servers FROM ipv6_pools ORDER BY name ASC");
  if (!rows) return base::Fail(rows.error());
  std::vector<IPv6PoolOffer> out;
  for (const auto& r : rows->rows) {
    // Only pools whose servers column Serves the VM's node are offered.
    if (!Serves(CellText(r[5]), vm.Node)) continue;
    // With assignments 64, base 2001:db8:: and cidr 48 this reads "Add a /64 from 2001:db8::/48",
    // prefixed by the pool's name and a dash when it has one.
    std::string desc = fmt::format("Add a /{} from {}/{}", CellText(r[4]), CellText(r[2]), CellText(r[3]));
    if (const std::string name = CellText(r[1]); !name.empty()) desc = fmt::format("{} \u2014 {}", name, desc);
    // An id that does not parse becomes 0.
    out.push_back({base::ParseInt(CellText(r[0])).value_or(0), std::move(desc)});
  }
  return out;
}

base::Result<models::Node> NodeByHostname(const std::string& hostname) {
  return db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", hostname);
}

}  // namespace vmops
