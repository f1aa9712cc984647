/*
 * Builds and runs the VM list page. BuildWhere turns the caller's scope and filters into a
 * condition with $N placeholders numbered in the order their values are appended. BuildListQuery
 * adds an allowlisted sort column, the id tie-break and optional paging, and attaches the newest
 * logs_vmaction row per VM through correlated subqueries. List runs the page query and a COUNT(*)
 * query, each with its own copy of the condition, scans the rows into VM records, then sets the
 * online and busy flags with one query for the whole page.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <set>
#include <unordered_set>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/services/vms/vms.h"
#include "pkg/base/strings.h"

namespace vms {
namespace {

namespace json = boost::json;

// The keys a caller may sort by; each is written into the statement as it
// stands, so nothing else may reach ORDER BY.
const std::set<std::string, std::less<>> kSortColumns = {"username", "created_at", "status",        "hostname",
                                                         "node",     "owner",      "last_action_at"};

// The newest audit row of the VM named by {1}.username; the (object, date,
// id) index answers it without reading the log.
constexpr std::string_view kLastAction =
    "(SELECT {0} FROM logs_vmaction WHERE object = {1}.username ORDER BY date DESC, id DESC LIMIT 1)";

// The vm columns read by both query shapes; the two last_action columns are appended after them.
constexpr std::string_view kColumns =
    "id, vm_type, status, username, owner, login_status, hostname, template, plan, ip_addresses, node, plan_memory, "
    "plan_disk_quota, plan_cpu_num, plan_bandwidth, created_at, status_arp";

// Renders kLastAction twice against table, once for the action and once for the date. A VM with no
// log row gets '' and 0. On equal dates the higher id wins: rows at 900 with ids 2 and 3 give the
// action of id 3.
std::string LastActionColumns(std::string_view table) {
  return fmt::format("COALESCE({}, '') AS last_action, COALESCE({}, 0) AS last_action_at",
                     fmt::format(fmt::runtime(kLastAction), "action", table),
                     fmt::format(fmt::runtime(kLastAction), "date", table));
}

// The usernames of the page that have a task not yet finished.
std::unordered_set<std::string> BlockingTaskSet(const std::vector<std::string>& usernames) {
  std::unordered_set<std::string> out;
  // Returns early because an empty IN () list is not valid SQL.
  if (usernames.empty()) return out;
  // Numbering starts at $1 because this statement has no other parameters.
  auto [in, args] = InListPlaceholders(1, usernames);
  std::string sql = base::ReplaceAll(
      "SELECT DISTINCT owner FROM tasks WHERE owner IN (/*INLIST*/) AND status IN ('Pending', 'In Progress')",
      "/*INLIST*/", in);
  auto rows = db::Shared().QueryArgs(sql, std::move(args), db::SharedHandle::kAllRows);
  // A failed query gives an empty set, so every row's TaskInProgress ends up false rather than the
  // list failing.
  if (!rows) return out;
  for (const auto& r : rows->rows) {
    std::string owner;
    // Cells that do not convert to a string are skipped.
    if (db::ConvertCell(r[0], owner)) out.insert(std::move(owner));
  }
  return out;
}

// Online is true only for status_arp exactly 1.
void PopulateOnlineAndTasks(std::vector<VM>& rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (auto& r : rows) {
    r.Online = r.StatusARP == 1;
    names.push_back(r.Username);
  }
  auto busy = BlockingTaskSet(names);
  for (auto& r : rows) r.TaskInProgress = busy.contains(r.Username);
}

}  // namespace

// Numbers the marks from base upward: base 1 with three values gives "$1, $2, $3". No values give
// "" and no arguments.
std::pair<std::string, db::Args> InListPlaceholders(int base, const std::vector<std::string>& values) {
  std::vector<std::string> marks;
  db::Args args;
  marks.reserve(values.size());
  args.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    marks.push_back(fmt::format("${}", base + int(i)));
    args.emplace_back(values[i]);
  }
  return {base::Join(marks, ", "), std::move(args)};
}

std::pair<std::string, db::Args> BuildWhere(bool is_admin, const std::string& owner_scope, const std::string& username,
                                            const ListFilter& filter) {
  std::vector<std::string> conds;
  db::Args args;
  // Appends the value and returns its 1-based position as a placeholder, so the numbers follow the
  // order the conditions are built in.
  auto next = [&](db::Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  };
  // Search text goes in as typed: "%" and "_" in it stay wildcards.
  auto search = [&](std::initializer_list<const char*> columns) {
    std::vector<std::string> tests;
    // Each column gets its own placeholder, all carrying the same %text% pattern.
    for (const char* c : columns) tests.push_back(fmt::format("{} LIKE {}", c, next("%" + filter.Search + "%")));
    conds.push_back("(" + base::Join(tests, " OR ") + ")");
  };
  // Admins have no scope condition and search the node too; an owner scope limits to that owner
  // and does not search the node; anyone else sees only their own username, and any search text is
  // ignored.
  if (is_admin) {
    if (!filter.Search.empty()) search({"username", "hostname", "node", "ip_addresses"});
  } else if (!owner_scope.empty()) {
    conds.push_back("owner = " + next(owner_scope));
    if (!filter.Search.empty()) search({"username", "hostname", "ip_addresses"});
  } else {
    conds.push_back("username = " + next(username));
  }
  // "running" and "stopped" match exactly, "other" excludes both, and any other status text adds
  // no condition.
  if (filter.Status == "running" || filter.Status == "stopped") {
    conds.push_back("status = " + next(filter.Status));
  } else if (filter.Status == "other") {
    // Takes the first placeholder before the format call because C++ does not fix the order in
    // which arguments are evaluated, which keeps "running" on the lower number.
    std::string a = next("running");
    conds.push_back(fmt::format("status NOT IN ({}, {})", a, next("stopped")));
  }
  if (!filter.Node.empty()) conds.push_back("node = " + next(filter.Node));
  if (!filter.Owner.empty()) conds.push_back("owner = " + next(filter.Owner));
  // With no conditions the result is an empty string and no arguments.
  return {base::Join(conds, " AND "), std::move(args)};
}

std::string BuildListQuery(const std::string& condition, const std::string& sort_by, const std::string& sort_dir,
                           int64_t limit, int64_t offset) {
  // Any key outside kSortColumns falls back to created_at, so caller text never reaches ORDER BY;
  // a direction other than ASC or DESC, in any case, becomes DESC.
  std::string column = kSortColumns.contains(sort_by) ? sort_by : "created_at";
  std::string dir = base::ToUpper(sort_dir);
  if (dir != "ASC" && dir != "DESC") dir = "DESC";
  std::string where = condition.empty() ? "" : " WHERE " + condition;
  // id DESC breaks ties whatever the direction, so equal keys list the newer row first.
  std::string order = fmt::format(" ORDER BY {} {}, id DESC", column, dir);
  // A limit of zero or less returns every row and ignores the offset.
  std::string paging = limit > 0 ? fmt::format(" LIMIT {} OFFSET {}", limit, offset) : "";
  // Sorting by last_action_at needs the subquery on every row before ordering, so this shape
  // cannot cut the page first.
  if (column == "last_action_at")
    return fmt::format("SELECT {}, {} FROM vm{}{}{}", kColumns, LastActionColumns("vm"), where, order, paging);
  // The page is cut first, so the log is read for the rows returned only,
  // not for every VM the sort passes over.
  return fmt::format("SELECT p.*, {} FROM (SELECT {} FROM vm{}{}{}) AS p{}", LastActionColumns("p"), kColumns, where,
                     order, paging, order);
}

base::Result<Page> List(bool is_admin, const std::string& owner_scope, const std::string& username,
                        const ListFilter& filter) {
  auto [cond, args] = BuildWhere(is_admin, owner_scope, username, filter);
  // Built a second time because the arguments of the first copy are moved into the page query.
  auto [count_cond, count_args] = BuildWhere(is_admin, owner_scope, username, filter);
  auto rows = db::Shared().QueryArgs(BuildListQuery(cond, filter.SortBy, filter.SortDir, filter.Limit, filter.Offset),
                                     std::move(args), db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error().Wrap("vms: list"));
  Page page;
  page.Rows.reserve(rows->rows.size());
  auto map = db::ColumnMap<VM>(rows->columns);
  for (const auto& row : rows->rows) {
    auto vm = db::ScanRecord<VM>(row, map, rows->columns);
    if (!vm) return base::Fail(vm.error().Wrap("vms: list"));
    page.Rows.push_back(std::move(*vm));
  }
  std::string count = "SELECT COUNT(*) FROM vm";
  if (!count_cond.empty()) count += " WHERE " + count_cond;
  // The COUNT query is read for at most one row; without a row Total stays at its default.
  auto total = db::Shared().QueryArgs(count, std::move(count_args), 1);
  if (!total) return base::Fail(total.error().Wrap("vms: count"));
  if (!total->rows.empty()) {
    auto n = db::ScanScalar<int64_t>(total->rows[0]);
    if (!n) return base::Fail(n.error().Wrap("vms: count"));
    page.Total = *n;
  }
  if (!page.Rows.empty()) PopulateOnlineAndTasks(page.Rows);
  return page;
}

// An empty page writes rows as null, not as an empty array.
json::value ToJSON(const Page& p) {
  json::value rows = nullptr;
  if (!p.Rows.empty()) rows = models::ToJSON(p.Rows);
  return json::object{{"rows", std::move(rows)}, {"total", p.Total}};
}

}  // namespace vms
