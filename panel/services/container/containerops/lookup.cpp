/*
 * Read helpers over the containers, users and nodes tables, plus the wording of the invalid-name
 * error. Each lookup keeps "no such row" apart from a query failure: a missing row gives an empty
 * optional or false, while a database error is returned as a failure.
 */
#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/quote.h"

namespace containerops {

// The message states the naming rule and quotes the offending name; the ErrInvalidName tag lets
// callers match it.
base::Error InvalidNameError(const std::string& name) {
  return base::Errorf("{} {}: 1 to 63 lowercase letters, digits and dashes, not beginning or ending with a dash",
                      ErrInvalidName.text, container::QuoteText(name))
      .With(ErrInvalidName);
}

// Host and arch come from a LEFT JOIN with COALESCE, so a container whose node row is missing
// still loads, with both as ''.
base::Result<std::optional<ContainerRef>> LoadContainerRef(int64_t id) {
  auto rows = db::Query(
      "SELECT c.container_id, c.user_id, COALESCE(n.hostname, ''), c.name, c.image, COALESCE(n.arch, ''), "
      "c.storage_pool "
      "FROM containers c LEFT JOIN nodes n ON n.id = c.node_id WHERE c.container_id = ?",
      id);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<ContainerRef>();
  const auto& r = rows->rows[0];
  return std::optional<ContainerRef>(ContainerRef{r[0].Int(), r[1].Int(), r[2].Text(), r[3].Text(), r[4].Text(),
                                                  r[5].Text(), r[6].Text()});
}

namespace {
// Any returned row counts, and a query error is passed back rather than read as absence.
base::Result<bool> RowExists(const char* sql, int64_t id) {
  auto rows = db::Query(sql, id);
  if (!rows) return base::Fail(rows.error());
  return !rows->rows.empty();
}
}  // namespace

base::Result<bool> UserExists(int64_t id) { return RowExists("SELECT 1 FROM users WHERE id = ?", id); }

}  // namespace containerops

namespace containerops {
namespace {
// The first column of the first row is returned; a node id with no row yields an empty optional.
base::Result<std::optional<std::string>> NodeText(const char* sql, int64_t id) {
  auto rows = db::Query(sql, id);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows[0][0].Text());
}
}  // namespace

base::Result<std::optional<std::string>> NodeHostname(int64_t id) {
  return NodeText("SELECT hostname FROM nodes WHERE id = ?", id);
}
base::Result<std::optional<std::string>> NodeArch(int64_t id) {
  return NodeText("SELECT COALESCE(arch, '') FROM nodes WHERE id = ?", id);
}

}  // namespace containerops
