// The VM routes: the collection at "/api/v1/vms", one dispatcher for every
// path below it, the ISO library and the fleet-wide backup list. The
// handlers are grouped by file: actions and the edit dialogs' lists
// (vm_action_routes.cpp), read routes (vm_read_routes.cpp), notes, tags,
// creation, ISOs and backups (vm_extra_routes.cpp).
#pragma once

#include <functional>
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
// Everything below "/api/v1/vms/". For a route on one VM it is the one
// place that holds the caller to the VM named in the path (Guard::kReachesVM):
// the route's method, the session, the route's own parameters, then the VM
// loaded within acl's reach, a VM out of reach answered like a missing one;
// only then does the route's work see the VM.
void HandleVMRoute(net::Request& r, net::ResponseWriter& w, Context& ctx);

// What a route on one VM does with the VM, once it is loaded in reach.
using VMWork = std::function<void(const models::VM& vm)>;
// A route on one VM, called past its method and the session check: it
// checks what it reads of the request without the VM (which never tells
// whether a VM exists) and gives back its work on the VM, or none after
// writing its refusal.
using VMRoute = std::optional<VMWork> (*)(net::Request& r, net::ResponseWriter& w, Context& ctx);

// vm_action_routes.cpp
std::optional<VMWork> HandleVMAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleVMBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMAvailablePCI(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMPassword(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMIPv4Available(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMIPv6Available(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMConsoleToken(net::Request& r, net::ResponseWriter& w, Context& ctx);

// vm_read_routes.cpp
void ListVMs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetVMStats(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVM(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMAuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMBandwidthP95(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMBackups(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMGraph(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> GetVMVNC(net::Request& r, net::ResponseWriter& w, Context& ctx);

// vm_extra_routes.cpp
std::optional<VMWork> HandleVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx);
std::optional<VMWork> HandleVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateVM(net::Request& r, net::ResponseWriter& w, Context& ctx);
// "/api/v1/isos", everything below "/api/v1/isos/", and "/api/v1/backups".
void ISOs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleISOAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleBackups(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
