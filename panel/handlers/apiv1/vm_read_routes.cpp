// The read routes of the VMs: the list, usage of several VMs, one VM's
// detail, action log, monthly percentiles, backups, graphs and VNC data.
// A VM outside the caller's reach is answered exactly like one that does
// not exist, so the answer never tells whether a name is taken.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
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

std::optional<VMWork> GetVM(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    auto d = vms::Find(vm.Username);
    if (!d) return RespondDBError(w, &r, &ctx, "load VM", "Failed to load VM", d.error());
    if (!*d) return WriteError(w, 404, "vm_not_found", "VM not found");
    WriteJSON(w, 200, vms::ToJSON(**d));
  };
}

std::optional<VMWork> GetVMAuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto limit = base::ParseInt(r.QueryValue("limit"));
  auto offset = base::ParseInt(r.QueryValue("offset"));
  dashboard::AuditLogFilter f;
  if (auto start = r.QueryValue("start"); !start.empty()) {
    f.from = ParseDay(start);
    if (!f.from) {
      WriteError(w, 400, "invalid_date_range", "start must be YYYY-MM-DD");
      return std::nullopt;
    }
  }
  if (auto end = r.QueryValue("end"); !end.empty()) {
    auto day = ParseDay(end);
    if (!day) {
      WriteError(w, 400, "invalid_date_range", "end must be YYYY-MM-DD");
      return std::nullopt;
    }
    f.to = *day + 86400 - 1;
  }
  if (f.from && f.to && *f.to < *f.from) {
    WriteError(w, 400, "invalid_date_range", "end must not be before start");
    return std::nullopt;
  }
  f.action = base::Trim(r.QueryValue("action"));
  return [&r, &w, &ctx, f, limit = limit && *limit >= 1 ? *limit : kAuditLimit,
          offset = offset && *offset >= 0 ? *offset : 0](const models::VM& vm) mutable {
    f.object = vm.Username;
    // Rows of an earlier VM that bore the name are not this VM's history;
    // a VM of an older panel, without a creation time, keeps its whole log.
    if (vm.CreatedAt > 0) f.from = std::max(f.from.value_or(0), vm.CreatedAt);
    auto page = dashboard::ListAuditLog(limit, offset, f);
    if (!page) return RespondDBError(w, &r, &ctx, "load audit log", "Failed to load audit log", page.error());
    WriteJSON(w, 200, dashboard::ToJSON(*page));
  };
}

std::optional<VMWork> GetVMBandwidthP95(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto asked = base::ParseInt(r.QueryValue("limit"));
  int months = asked && *asked >= 1 && *asked <= kMaxP95Months ? int(*asked) : kP95Months;
  return [&r, &w, &ctx, months](const models::VM& vm) {
    const std::string& name = vm.Username;
    json::array history;
    for (const auto& row : stats::GetP95History(name, months)) history.push_back(stats::ToJSON(row));
    auto current = stats::GetCurrentMonthP95(name);
    if (!current)
      return RespondDBError(w, &r, &ctx, "load p95 current month", "Failed to load p95 current month", current.error());
    json::object out{{"username", name}};
    if (*current) out["current"] = stats::ToJSON(**current);
    out["history"] = std::move(history);
    WriteJSON(w, 200, out);
  };
}

std::optional<VMWork> GetVMBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    auto list = vmops::ListBackups(&vm, kBackupRows);
    if (!list) return RespondDBError(w, &r, &ctx, "list backups", "Failed to list backups", list.error());
    WriteJSON(w, 200, json::object{{"total", list->Total}, {"rows", vmops::OwnBackupsJSON(list->Rows)}});
  };
}

std::optional<VMWork> GetVMGraph(net::Request& r, net::ResponseWriter& w, Context&) {
  std::string type = base::Trim(r.QueryValue("type"));
  if (type.empty()) {
    WriteError(w, 400, "invalid_graph_type", "type is required");
    return std::nullopt;
  }
  return [&r, &w, type](const models::VM& vm) {
    auto graph = dashboard::LoadGraph(type, r.QueryValue("time"), vm.Owner, vm.Username, "");
    if (!graph) return WriteError(w, 400, "invalid_graph", graph.error().message());
    WriteJSON(w, 200, dashboard::ToJSON(*graph));
  };
}

std::optional<VMWork> GetVMVNC(net::Request&, net::ResponseWriter& w, Context&) {
  return [&w](const models::VM& vm) {
    // The display number, not a TCP port: the browser adds 5901 itself.
    WriteJSON(
        w, 200,
        json::object{{"node", vm.Node}, {"port", vm.VNCDisplay}, {"password", services::RevealSealed(vm.KVMPassword)}});
  };
}

}  // namespace apiv1
