/*
 * Builds an account's view of the ISO library: the nodes it may see, a quota and usage figure for
 * each of those nodes, and its images. List first loads the servers, then fetches usage and quota
 * rows for all of them at once and pairs them with each server in order. Usage is summed over
 * every owner's images on a node, but quotas are read only for the given account. The image list
 * comes from the SQL and arguments that IsosQuery builds, read through SelectArgs, so the node
 * filter narrows only the images.
 */
#include "panel/services/iso/iso.h"

#include <map>

#include "panel/db/db.h"

namespace iso {
namespace {

// 5 GiB (5 × 1024³ bytes), used when the caller's default quota is below one byte.
constexpr int64_t kFallbackQuota = 5368709120;

// Every row of a query with positional arguments built at run time.
template <class T>
base::Result<std::vector<T>> SelectArgs(const std::string& sql, db::Args args) {
  // Columns are mapped by name once and then each row is scanned; the first row that fails to scan
  // fails the whole call, so no partial list is returned.
  auto rows = db::Shared().QueryArgs(sql, std::move(args), db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  const auto map = db::ColumnMap<T>(rows->columns);
  for (const auto& row : rows->rows) {
    auto r = db::ScanRecord<T>(row, map, rows->columns);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

std::pair<std::string, db::Args> IsosQuery(const std::string& node, bool admin, const std::string& account) {
  // "WHERE 1 = 1" lets each optional filter append " AND ..." unconditionally; the arguments are
  // pushed in the same order as their placeholders, owner before node.
  std::string sql =
      "SELECT i.id, i.filename, i.node, i.size, i.owner, i.uploaded, i.source_url, i.task_id, "
      "COALESCE(t.status, '') AS task_status, COALESCE(t.percent, 0) AS task_percent "
      "FROM isos i LEFT JOIN tasks t ON t.id = i.task_id WHERE 1 = 1";
  db::Args args;
  if (!admin) {
    sql += " AND i.owner = ?";
    args.emplace_back(account);
  }
  if (!node.empty()) {
    sql += " AND i.node = ?";
    args.emplace_back(node);
  }
  sql += " ORDER BY i.uploaded DESC";
  return {sql, args};
}

base::Result<ListResult> List(const std::string& node, bool admin, const std::string& account, int64_t default_quota) {
  // For example, 0 or -1 both become kFallbackQuota.
  if (default_quota < 1) default_quota = kFallbackQuota;
  ListResult out;
  // Non-admins see nodes carrying a VM they own or are named as; DISTINCT folds several such VMs
  // on one node into one row.
  auto servers = admin ? db::Select<models::Node>("SELECT * FROM nodes ORDER BY hostname")
                       : db::Select<models::Node>(
                             "SELECT DISTINCT n.* FROM nodes n JOIN vm v ON v.node = n.hostname "
                             "WHERE v.owner = ? OR v.username = ? ORDER BY n.hostname",
                             account, account);
  if (!servers) return base::Fail(servers.error().Wrap("iso list servers"));
  out.servers = std::move(*servers);

  if (!out.servers.empty()) {
    db::List names;
    for (const auto& s : out.servers) names.items.emplace_back(s.Hostname);
    // Sizes are summed over all owners, and a node with no images has no row, so used_by[...]
    // below yields 0 for it.
    auto used = db::Query("SELECT node, COALESCE(SUM(size), 0) FROM isos WHERE node IN (?) GROUP BY node", names);
    if (!used) return base::Fail(used.error().Wrap("iso list usage"));
    auto quotas =
        db::Query("SELECT node, quota_bytes FROM iso_quotas WHERE username = ? AND node IN (?)", account, names);
    if (!quotas) return base::Fail(quotas.error().Wrap("iso list quota"));
    std::map<std::string, int64_t> used_by, quota_by;
    for (const auto& r : used->rows) used_by[r[0].Text()] = r[1].Int();
    for (const auto& r : quotas->rows) quota_by[r[0].Text()] = r[1].Int();
    for (const auto& s : out.servers) {
      auto q = quota_by.find(s.Hostname);
      // The account's own quota row wins over the default; e.g. alice on n1 with a 1000-byte row
      // and images of 100 and 50 bytes gives {n1, 1000, 150}.
      ServerQuota sq{s.Hostname, q == quota_by.end() ? default_quota : q->second, used_by[s.Hostname]};
      out.total_quota += sq.Quota;
      out.total_used += sq.Used;
      out.quotas.push_back(std::move(sq));
    }
  }

  auto [sql, args] = IsosQuery(node, admin, account);
  auto isos = SelectArgs<ListedISO>(sql, std::move(args));
  if (!isos) return base::Fail(isos.error().Wrap("iso list isos"));
  out.isos = std::move(*isos);
  return out;
}

}  // namespace iso
