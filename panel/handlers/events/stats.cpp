#include "panel/handlers/events/stats.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <memory>

#include "panel/middleware/users.h"
#include "panel/services/stats/manager.h"
#include "panel/services/stats/viewers.h"

namespace events {
namespace {

constexpr int64_t kFastPollSeconds = 5;

// A stream without an entity: the hub's unfiltered events only.
void ServeUnnamed(net::ResponseWriter& w, const char* id, const char* type, const StreamOptions& o) {
  ServeStream(w,
              {.id = fmt::format("{}-{}", id, UniqueNanos()),
               .filter = "",
               .capacity = 64,
               .opening = boost::json::object{{"type", type}},
               .before_open = nullptr,
               .hears = Hears::kHub},
              o);
}

}  // namespace

void SSEVMStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.User) return net::Error(w, 401, "Unauthorized");
  std::string vm = r.QueryValue("vm");
  if (vm.empty()) return ServeUnnamed(w, "vms", "vms", o);
  if (!stats::VMOwner(vm)) return net::Error(w, 404, "VM not found");
  // The VM routes' own rule: a panel account that merely shares the VM's
  // name is not its login.
  auto visible = middleware::LoadVM(vm, *ctx.User);
  if (!visible) return net::Error(w, 500, "Failed to load VM");
  if (!*visible) return net::Error(w, 403, "Forbidden");
  ServeStream(w,
              {.id = fmt::format("vm-{}-{}", vm, UniqueNanos()),
               .filter = vm,
               .capacity = 64,
               .opening = boost::json::object{{"vm", vm}},
               .before_open =
                   [vm] {
                     stats::GetManager().RequestFastPoll(vm, kFastPollSeconds);
                     return true;
                   },
               // The VM's figures, and the events addressed to its user
               // name: its status changes and the output of its tasks.
               .hears = Hears::kBoth},
              o, [vm] { stats::GetManager().LeaveFastPoll(vm); });
}

void SSEContainerStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.User) return net::Error(w, 401, "Unauthorized");
  std::string name = r.QueryValue("container");
  if (name.empty()) return ServeUnnamed(w, "container", "containers", o);
  auto userID = stats::ContainerUserID(name);
  if (!userID) return net::Error(w, 404, "Container not found");
  if (!ctx.IsAdmin() && *userID != ctx.User->AccountID()) return net::Error(w, 403, "Forbidden");

  // The node and instance the poll was asked of are the ones told to stop:
  // the close may not look them up again, as it must not block.
  auto polled = std::make_shared<std::optional<stats::Manager::ContainerInfo>>();
  ServeStream(w,
              {.id = fmt::format("container-{}-{}", name, UniqueNanos()),
               .filter = name,
               .capacity = 64,
               .opening = boost::json::object{{"container", name}},
               .before_open =
                   [name, polled] {
                     auto info = stats::GetManager().GetContainerInfo(name);
                     // Without its node and instance a container still streams, unpolled.
                     if (info && !info->host.empty() && !info->IncusName.empty()) {
                       stats::GetManager().RequestFastPollContainer(info->host, info->IncusName, kFastPollSeconds);
                       *polled = info;
                     }
                     return true;
                   },
               .hears = Hears::kHub},
              o, [polled] {
                if (*polled) stats::GetManager().StopFastPollContainer((*polled)->host, (*polled)->IncusName);
              });
}

}  // namespace events
