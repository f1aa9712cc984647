/*
 * Looks up the node row a statistics agent claims, by host name alone or by host name plus one of
 * its addresses, and loads the VM and container names the panel places on that node. Both lookups
 * share First, which turns a query result into at most one AgentNode.
 */
#include "panel/services/stats/agents.h"

#include "panel/db/db.h"
#include "panel/services/sealed.h"

namespace stats {
namespace {

base::Result<std::optional<AgentNode>> First(base::Result<db::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  // No matching row is not an error: it answers an empty optional.
  if (rows->rows.empty()) return std::optional<AgentNode>();
  const auto& r = rows->rows[0];
  // NULL columns read as empty strings.
  auto text = [](const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); };
  // Sealed at rest; a token stored before it was is read as it stands.
  return std::optional<AgentNode>(AgentNode{text(r[0]), services::RevealSealed(text(r[1]))});
}

}  // namespace

base::Result<std::optional<AgentNode>> AgentNodeByHostname(const std::string& hostname) {
  return First(db::Query("SELECT hostname, stats_token FROM nodes WHERE hostname = ? LIMIT 1", hostname));
}

base::Result<std::optional<AgentNode>> AgentNodeByAddress(const std::string& hostname, const std::string& addr) {
  if (addr.empty()) return std::optional<AgentNode>();
  return First(
      db::Query("SELECT hostname, stats_token FROM nodes WHERE hostname = ? "
                "AND (ipv6_address = ? OR ip_address = ? OR ip_address_public = ?) LIMIT 1",
                hostname, addr, addr, addr));
}

base::Result<NodeMembers> LoadNodeMembers(const std::string& hostname) {
  NodeMembers m;
  // The username != '' test also drops NULL usernames, since that comparison is not true for NULL,
  // so Text() below is only read on non-NULL values.
  auto vms = db::Query("SELECT username FROM vm WHERE node = ? AND username != ''", hostname);
  if (!vms) return base::Fail(vms.error().Wrap("list the node's vms"));
  for (const auto& r : vms->rows) m.vms.insert(r[0].Text());
  auto cts = db::Query(
      "SELECT c.name, c.incus_name, n.hostname, u.username FROM containers c JOIN nodes n ON n.id = c.node_id "
      "LEFT JOIN users u ON u.id = c.user_id WHERE n.hostname = ? AND c.incus_name != ''",
      hostname);
  if (!cts) return base::Fail(cts.error().Wrap("list the node's containers"));
  auto text = [](const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); };
  // Keyed by incus_name, and emplace keeps the first row when two share one. The LEFT JOIN leaves
  // username NULL for a container without a user, which reads as an empty owner.
  for (const auto& r : cts->rows)
    m.containers.emplace(text(r[1]), ContainerInfo{text(r[0]), text(r[1]), text(r[2]), text(r[3])});
  return m;
}

}  // namespace stats
