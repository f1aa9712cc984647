/*
 * Lists backups for administrators. One query joins each backup to the VM named by its owner, then
 * applies the filters, the order and the page. A second query counts every filter match without
 * the page.
 */
#include "panel/services/backups/backups.h"

#include "panel/db/db.h"

namespace backups {
namespace {

// Both filters are bound every time; an empty one matches every row.
constexpr const char* kWhere =
    " WHERE (?1 = '' OR LOWER(b.node) LIKE '%' || LOWER(?1) || '%')"
    " AND (?2 = '' OR LOWER(b.owner) LIKE '%' || LOWER(?2) || '%')";

}  // namespace

base::Result<Page> List(const std::string& node, const std::string& owner, int64_t limit, int64_t offset) {
  // SQLite reads a negative limit as none.
  const int64_t page = limit > 0 ? limit : -1;
  // An offset is used only with a positive limit, and a negative offset is taken as 0, so limit 2
  // with offset -5 reads from the first row.
  const int64_t from = limit > 0 && offset > 0 ? offset : 0;
  Page p;
  auto rows = db::Select<Backup>(
      std::string("SELECT b.*, (v.username IS NULL) AS orphaned, COALESCE(v.created_at, 0) AS vm_created "
                  "FROM backups b LEFT JOIN vm v ON v.username = b.owner") +
          kWhere + " ORDER BY b.created_at DESC LIMIT ?3 OFFSET ?4",
      node, owner, page, from);
  if (!rows) return base::Fail(rows.error().Wrap("backups: list"));
  p.Rows = std::move(*rows);
  // An orphaned row never predates, since it has no VM to compare with.
  for (auto& b : p.Rows) b.PredatesVM = !b.Orphaned && b.Created < b.VMCreated;
  auto total = db::Get<int64_t>(std::string("SELECT COUNT(*) FROM backups b") + kWhere, node, owner);
  if (!total) return base::Fail(total.error().Wrap("backups: count"));
  p.Total = *total;
  return p;
}

}  // namespace backups
