// The read routes of the VMs: the list, usage of several VMs, one VM's
// detail, action log, monthly percentiles, backups, graphs and VNC data.
// A VM outside the caller's reach is answered exactly like one that does
// not exist, so the answer never tells whether a name is taken.
#include <boost/json.hpp>
#include <chrono>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/middleware/users.h"
#include "panel/models/json.h"
#include "panel/services/access/access.h"
#include "panel/services/dashboard/dashboard.h"
#include "panel/services/sealed.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/services/vmops/backups.h"
#include "panel/services/vms/vms.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

constexpr int64_t kListLimit = 50;
constexpr int64_t kAuditLimit = 20;
constexpr int kP95Months = 12;
constexpr int kMaxP95Months = 120;
constexpr int kBackupRows = 200;
constexpr size_t kMaxFilterLength = 64;
constexpr size_t kMaxUsageNames = 200;

// The opening checks of every per-VM route; the VM's name, or none after
// the answer.
std::optional<std::string> VMName(net::Request& r, net::ResponseWriter& w, const Context& ctx, bool empty_is_missing) {
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return std::nullopt;
  std::string name = PathParamAfter(r.path, kVMsPrefix);
  if (name.empty()) {
    if (empty_is_missing)
      WriteError(w, 400, "missing_username", "VM username required");
    else
      RouteNotFound(w);
    return std::nullopt;
  }
  return name;
}

// The VM's detail when the caller may see it.
std::optional<vms::Detail> DetailFor(net::Request& r, net::ResponseWriter& w, const Context& ctx,
                                     const std::string& name) {
  auto d = vms::Find(name);
  if (!d) {
    RespondDBError(w, &r, &ctx, "load VM", "Failed to load VM", d.error());
    return std::nullopt;
  }
  if (!*d || !acl::MaySeeVM(*ctx.User, (*d)->VM)) {
    WriteError(w, 404, "vm_not_found", "VM not found");
    return std::nullopt;
  }
  return std::move(**d);
}

// A calendar day written YYYY-MM-DD, as the Unix second of its midnight (UTC).
std::optional<int64_t> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) { return int(*base::ParseInt(s.substr(at, n))); };
  using namespace std::chrono;
  year_month_day day{year(num(0, 4)), month(unsigned(num(5, 2))), std::chrono::day(unsigned(num(8, 2)))};
  if (!day.ok()) return std::nullopt;
  return sys_days(day).time_since_epoch() / seconds(1);
}

}  // namespace

void ListVMs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  vms::ListFilter f;
  f.Status = r.QueryValue("status");
  if (!f.Status.empty() && f.Status != "running" && f.Status != "stopped" && f.Status != "other")
    return WriteError(w, 400, "invalid_status_filter", "status must be one of: running, stopped, other");
  f.Node = base::Trim(r.QueryValue("node"));
  if (f.Node.size() > kMaxFilterLength)
    return WriteError(w, 400, "invalid_node_filter", "node must be 64 characters or fewer");
  f.Owner = base::Trim(r.QueryValue("owner"));
  if (f.Owner.size() > kMaxFilterLength)
    return WriteError(w, 400, "invalid_owner_filter", "owner must be 64 characters or fewer");
  // A reseller's list is its own whatever owner it names. A plain account
  // or a VM's login is held to the VM of its own name, which is owned by
  // somebody else: an owner filter of its own name would hide that VM too.
  acl::VMScope s = acl::VMScopeOf(*ctx.User);
  if (!s.all) f.Owner = s.owner;
  auto limit = base::ParseInt(r.QueryValue("limit"));
  f.Limit = limit && *limit >= 1 ? *limit : kListLimit;
  auto offset = base::ParseInt(r.QueryValue("offset"));
  f.Offset = offset && *offset >= 0 ? *offset : 0;
  f.Search = base::Trim(r.QueryValue("search"));
  f.SortBy = r.QueryValue("sort_by");
  f.SortDir = r.QueryValue("sort_dir");
  auto page = vms::List(s.all, s.owner, s.username, f);
  if (!page) return RespondDBError(w, &r, &ctx, "list VMs", "Failed to load VMs", page.error());
  WriteJSON(w, 200, vms::ToJSON(*page));
}

void GetVMStats(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return;
  std::vector<std::string> names;
  for (const auto& piece : base::Split(base::Trim(r.QueryValue("usernames")), ","))
    if (std::string name = base::Trim(piece); !name.empty()) names.push_back(std::move(name));
  if (names.empty()) return WriteError(w, 400, "missing_usernames", "usernames query parameter is required");
  if (names.size() > kMaxUsageNames)
    return WriteError(w, 400, "too_many_usernames", "usernames query parameter accepts at most 200 entries");
  acl::VMScope s = acl::VMScopeOf(*ctx.User);
  auto usage = vms::Stats(s.all, s.owner, s.username, names);
  if (!usage) return RespondDBError(w, &r, &ctx, "VM stats", "Failed to load VM stats", usage.error());
  json::array rows;
  for (const auto& u : *usage) rows.push_back(vms::ToJSON(u));
  WriteJSON(w, 200, json::object{{"rows", std::move(rows)}});
}

void GetVM(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto name = VMName(r, w, ctx, true);
  if (!name) return;
  if (auto d = DetailFor(r, w, ctx, *name)) WriteJSON(w, 200, vms::ToJSON(*d));
}

void GetVMAuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto name = VMName(r, w, ctx, true);
  if (!name) return;
  auto limit = base::ParseInt(r.QueryValue("limit"));
  auto offset = base::ParseInt(r.QueryValue("offset"));
  dashboard::AuditLogFilter f;
  f.object = *name;
  if (auto start = r.QueryValue("start"); !start.empty()) {
    f.from = ParseDay(start);
    if (!f.from) return WriteError(w, 400, "invalid_date_range", "start must be YYYY-MM-DD");
  }
  if (auto end = r.QueryValue("end"); !end.empty()) {
    auto day = ParseDay(end);
    if (!day) return WriteError(w, 400, "invalid_date_range", "end must be YYYY-MM-DD");
    f.to = *day + 86400 - 1;
  }
  if (f.from && f.to && *f.to < *f.from)
    return WriteError(w, 400, "invalid_date_range", "end must not be before start");
  f.action = base::Trim(r.QueryValue("action"));
  if (!DetailFor(r, w, ctx, *name)) return;
  auto page =
      dashboard::ListAuditLog(limit && *limit >= 1 ? *limit : kAuditLimit, offset && *offset >= 0 ? *offset : 0, f);
  if (!page) return RespondDBError(w, &r, &ctx, "load audit log", "Failed to load audit log", page.error());
  WriteJSON(w, 200, dashboard::ToJSON(*page));
}

void GetVMBandwidthP95(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto vm_name = VMName(r, w, ctx, true);
  if (!vm_name) return;
  auto d = DetailFor(r, w, ctx, *vm_name);
  if (!d) return;
  auto asked = base::ParseInt(r.QueryValue("limit"));
  int months = asked && *asked >= 1 && *asked <= kMaxP95Months ? int(*asked) : kP95Months;
  const std::string& name = d->VM.Username;
  json::array history;
  for (const auto& row : stats::GetP95History(name, months)) history.push_back(stats::ToJSON(row));
  auto current = stats::GetCurrentMonthP95(name);
  if (!current)
    return RespondDBError(w, &r, &ctx, "load p95 current month", "Failed to load p95 current month", current.error());
  json::object out{{"username", name}};
  if (*current) out["current"] = stats::ToJSON(**current);
  out["history"] = std::move(history);
  WriteJSON(w, 200, out);
}

void GetVMBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto name = VMName(r, w, ctx, true);
  if (!name) return;
  auto vm = LoadRouteVM(r, w, ctx, *name);
  if (!vm) return;
  auto list = vmops::ListBackups(&*vm, kBackupRows);
  if (!list) return RespondDBError(w, &r, &ctx, "list backups", "Failed to list backups", list.error());
  WriteJSON(w, 200, json::object{{"total", list->Total}, {"rows", vmops::OwnBackupsJSON(list->Rows)}});
}

void GetVMGraph(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto name = VMName(r, w, ctx, false);
  if (!name) return;
  std::string type = base::Trim(r.QueryValue("type"));
  if (type.empty()) return WriteError(w, 400, "invalid_graph_type", "type is required");
  auto vm = LoadRouteVM(r, w, ctx, *name);
  if (!vm) return;
  auto graph = dashboard::LoadGraph(type, r.QueryValue("time"), vm->Owner, vm->Username, "");
  if (!graph) return WriteError(w, 400, "invalid_graph", graph.error().message());
  WriteJSON(w, 200, dashboard::ToJSON(*graph));
}

void GetVMVNC(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto name = VMName(r, w, ctx, false);
  if (!name) return;
  auto vm = LoadRouteVM(r, w, ctx, *name);
  if (!vm) return;
  // The display number, not a TCP port: the browser adds 5901 itself.
  WriteJSON(w, 200,
            json::object{
                {"node", vm->Node}, {"port", vm->VNCDisplay}, {"password", services::RevealSealed(vm->KVMPassword)}});
}

}  // namespace apiv1
