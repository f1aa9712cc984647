#include "panel/services/stats/viewers.h"

#include "panel/db/db.h"

namespace stats {

std::optional<std::string> VMOwner(const std::string& vm) {
  auto rows = db::Query("SELECT owner FROM vm WHERE username = ? LIMIT 1", vm);
  if (!rows || rows->rows.empty()) return std::nullopt;
  const auto& v = rows->rows[0][0];
  return v.IsNull() ? std::string() : v.Text();
}

std::optional<int64_t> ContainerUserID(const std::string& name) {
  auto rows = db::Query("SELECT user_id FROM containers WHERE name = ? LIMIT 1", name);
  if (!rows || rows->rows.empty()) return std::nullopt;
  const auto& v = rows->rows[0][0];
  return v.IsNull() ? 0 : v.Int();
}

}  // namespace stats
