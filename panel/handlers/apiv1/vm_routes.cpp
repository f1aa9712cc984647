#include "panel/handlers/apiv1/vm_routes.h"

#include <string_view>
#include <vector>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/middleware/users.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using Handler = void (*)(net::Request&, net::ResponseWriter&, Context&);

struct SubRoute {
  std::string_view segment;
  Handler handler;
};

// Looked at before a second segment is taken as an action name, so no
// action can be named like one of these.
constexpr SubRoute kSubRoutes[] = {
    {"audit-log", GetVMAuditLog},       {"bandwidth-p95", GetVMBandwidthP95},
    {"notes", HandleVMNotes},           {"tags", HandleVMTags},
    {"pci-available", GetVMAvailablePCI}, {"password", GetVMPassword},
    {"ipv4-available", GetVMIPv4Available}, {"ipv6-available", GetVMIPv6Available},
    {"backups", GetVMBackups},          {"graph", GetVMGraph},
    {"console-token", GetVMConsoleToken}, {"vnc", GetVMVNC},
};

}  // namespace

std::optional<models::VM> LoadRouteVM(net::Request& r, net::ResponseWriter& w, const Context& ctx,
                                      const std::string& name) {
  auto vm = middleware::LoadVM(name, *ctx.User);
  if (!vm) {
    RespondDBError(w, &r, &ctx, "load VM", "Failed to load VM", vm.error());
    return std::nullopt;
  }
  if (!*vm) {
    WriteError(w, 404, "vm_not_found", "VM not found or not accessible");
    return std::nullopt;
  }
  return std::move(**vm);
}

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
    return GetVM(r, w, ctx);
  }
  if (parts.size() != 2) return RouteNotFound(w);
  for (const SubRoute& s : kSubRoutes)
    if (parts[1] == s.segment) return s.handler(r, w, ctx);
  HandleVMAction(r, w, ctx);
}

}  // namespace apiv1
