// The VM routes: the collection at "/api/v1/vms", one dispatcher for every
// path below it, the ISO library and the fleet-wide backup list. The
// handlers are grouped by file: actions and the edit dialogs' lists
// (vm_action_routes.cpp), read routes (vm_read_routes.cpp), notes, tags,
// creation, ISOs and backups (vm_extra_routes.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "panel/handlers/apiv1/context.h"
#include "panel/models/models.h"
#include "pkg/net/http.h"

namespace apiv1 {

// The path every VM route starts with.
inline constexpr std::string_view kVMsPrefix = "/api/v1/vms/";

// "/api/v1/vms": GET lists, POST creates.
void HandleVMs(net::Request& r, net::ResponseWriter& w, Context& ctx);
// Everything below "/api/v1/vms/".
void HandleVMRoute(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The named VM as the caller may see it, through the session layer's rule;
// none after the 500 or 404 "vm_not_found" answer.
std::optional<models::VM> LoadRouteVM(net::Request& r, net::ResponseWriter& w, const Context& ctx,
                                      const std::string& name);

// vm_action_routes.cpp
void HandleVMAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleVMBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMAvailablePCI(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMPassword(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMIPv4Available(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMIPv6Available(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMConsoleToken(net::Request& r, net::ResponseWriter& w, Context& ctx);

// vm_read_routes.cpp
void ListVMs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMStats(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVM(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMAuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMBandwidthP95(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMBackups(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMGraph(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMVNC(net::Request& r, net::ResponseWriter& w, Context& ctx);

// vm_extra_routes.cpp
void HandleVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateVM(net::Request& r, net::ResponseWriter& w, Context& ctx);
// "/api/v1/isos", everything below "/api/v1/isos/", and "/api/v1/backups".
void ISOs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleISOAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleBackups(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
