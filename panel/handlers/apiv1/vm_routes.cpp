#include "panel/handlers/apiv1/vm_routes.h"

#include <string_view>
#include <vector>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/route_match.h"
#include "panel/services/access/access.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// How a route loads its VM: through acl::LoadVM (the VMs the caller may act
// on) or acl::LoadSeenVM (also a plain account's VM of its name that
// somebody else owns, as its VM list shows it).
enum class Sight { kReach, kSee };

struct OneVMRoute {
  std::string_view segment;  // the path's second segment; "" for the VM itself
  std::string_view methods;  // space-separated
  VMRoute route;
  Sight sight;
  std::string_view missing;  // the message of the 404 "vm_not_found"
  // The operation a failed load is logged under; empty: answered as missing.
  std::string_view load_op;
};

constexpr std::string_view kNotFound = "VM not found", kNotAccessible = "VM not found or not accessible";

// Looked at before a second segment is taken as an action name, so no
// action can be named like one of these.
constexpr OneVMRoute kSubRoutes[] = {
    {"audit-log", "GET", GetVMAuditLog, Sight::kSee, kNotFound, "load VM"},
    {"bandwidth-p95", "GET", GetVMBandwidthP95, Sight::kSee, kNotFound, "load VM"},
    {"notes", "GET PUT", HandleVMNotes, Sight::kReach, kNotFound, ""},
    {"tags", "GET PUT", HandleVMTags, Sight::kReach, kNotFound, ""},
    {"pci-available", "GET", GetVMAvailablePCI, Sight::kReach, kNotAccessible, "load VM"},
    {"password", "GET", GetVMPassword, Sight::kReach, kNotAccessible, "load VM"},
    {"ipv4-available", "GET", GetVMIPv4Available, Sight::kReach, kNotAccessible, "load VM"},
    {"ipv6-available", "GET", GetVMIPv6Available, Sight::kReach, kNotAccessible, "load VM"},
    {"backups", "GET", GetVMBackups, Sight::kReach, kNotAccessible, "load VM"},
    {"graph", "GET", GetVMGraph, Sight::kReach, kNotAccessible, "load VM"},
    {"console-token", "GET", GetVMConsoleToken, Sight::kReach, kNotAccessible, "load VM"},
    {"vnc", "GET", GetVMVNC, Sight::kReach, kNotAccessible, "load VM"},
};
constexpr OneVMRoute kDetail = {"", "GET", GetVM, Sight::kSee, kNotFound, "load VM"};
constexpr OneVMRoute kAction = {"", "POST", HandleVMAction, Sight::kReach, kNotAccessible, "load VM (route)"};

void RunOnVM(const OneVMRoute& row, const std::string& name, net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!TakesMethod(row.methods, r.method)) return MethodNotAllowed(w);
  if (!RequireLogin(w, ctx)) return;
  std::optional<VMWork> work = row.route(r, w, ctx);
  if (!work) return;
  auto vm = row.sight == Sight::kSee ? acl::LoadSeenVM(name, *ctx.User) : acl::LoadVM(name, *ctx.User);
  if (!vm && !row.load_op.empty())
    return RespondDBError(w, &r, &ctx, std::string(row.load_op), "Failed to load VM", vm.error());
  if (!vm || !*vm) return WriteError(w, 404, "vm_not_found", std::string(row.missing));
  (*work)(**vm);
}

}  // namespace

void HandleVMs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method == "GET") return ListVMs(r, w, ctx);
  if (r.method == "POST") return CreateVM(r, w, ctx);
  MethodNotAllowed(w);
}

void HandleVMRoute(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string_view rest = r.path;
  if (!rest.starts_with(kVMsPrefix)) return RouteNotFound(w);
  rest.remove_prefix(kVMsPrefix.size());
  std::vector<std::string> parts = base::Split(rest, "/");
  for (const std::string& p : parts)
    if (p.empty()) return RouteNotFound(w);
  if (parts.size() == 1) {
    if (parts[0] == "batch-action") return HandleVMBatchAction(r, w, ctx);
    if (parts[0] == "stats") return GetVMStats(r, w, ctx);
    return RunOnVM(kDetail, parts[0], r, w, ctx);
  }
  if (parts.size() != 2) return RouteNotFound(w);
  for (const OneVMRoute& s : kSubRoutes)
    if (parts[1] == s.segment) return RunOnVM(s, parts[0], r, w, ctx);
  RunOnVM(kAction, parts[0], r, w, ctx);
}

}  // namespace apiv1
