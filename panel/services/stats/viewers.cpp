/*
 * Reads at most one database row to tell who a VM or container belongs to. A failed query and a
 * missing row both give none.
 */
#include "panel/services/stats/viewers.h"

#include "panel/db/db.h"

namespace stats {

std::optional<std::string> VMOwner(const std::string& vm) {
  auto rows = db::Query("SELECT owner FROM vm WHERE username = ? LIMIT 1", vm);
  if (!rows || rows->rows.empty()) return std::nullopt;
  const auto& v = rows->rows[0][0];
  // A NULL owner gives an empty string, not none.
  return v.IsNull() ? std::string() : v.Text();
}

std::optional<ViewedContainer> ContainerForViewer(const std::string& name, int64_t viewer_id) {
  auto rows = db::Query(
      "SELECT c.user_id, n.hostname, c.incus_name FROM containers c LEFT JOIN nodes n ON n.id = c.node_id "
      "WHERE c.name = ? ORDER BY CASE WHEN c.user_id = ? THEN 0 ELSE 1 END, c.container_id ASC LIMIT 1",
      name, viewer_id);
  if (!rows || rows->rows.empty()) return std::nullopt;
  const auto& r = rows->rows[0];
  auto text = [](const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); };
  // A NULL user_id becomes 0. A container with no node row gets an empty Host through the LEFT
  // JOIN.
  return ViewedContainer{r[0].IsNull() ? 0 : r[0].Int(), text(r[1]), text(r[2])};
}

}  // namespace stats
