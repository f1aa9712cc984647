#include "panel/services/stats/agents.h"

#include "panel/db/db.h"

namespace stats {
namespace {

base::Result<std::optional<AgentNode>> First(base::Result<db::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<AgentNode>();
  const auto& r = rows->rows[0];
  auto text = [](const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); };
  return std::optional<AgentNode>(AgentNode{text(r[0]), text(r[1])});
}

}  // namespace

base::Result<std::optional<AgentNode>> AgentNodeByHostname(const std::string& hostname) {
  return First(db::Query("SELECT hostname, stats_token FROM nodes WHERE hostname = ? LIMIT 1", hostname));
}

base::Result<std::optional<AgentNode>> AgentNodeByAddress(const std::string& hostname, const std::string& addr) {
  if (addr.empty()) return std::optional<AgentNode>();
  return First(db::Query(
      "SELECT hostname, stats_token FROM nodes WHERE hostname = ? "
      "AND (ipv6_address = ? OR ip_address = ? OR ip_address_public = ?) LIMIT 1",
      hostname, addr, addr, addr));
}

}  // namespace stats
