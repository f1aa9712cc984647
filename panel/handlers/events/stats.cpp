#include "panel/handlers/events/stats.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <memory>

#include "panel/middleware/users.h"
#include "panel/services/access/access.h"
#include "panel/services/stats/manager.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/viewers.h"

namespace events {
namespace {

constexpr int64_t kFastPollSeconds = 5;

// A stream without an entity: the hub's unfiltered events only.
void ServeUnnamed(net::ResponseWriter& w, const handlers::RequestContext& ctx, const char* id, const char* type,
                  const StreamOptions& o) {
  ServeStream(w,
              {.id = fmt::format("{}-{}", id, UniqueNanos()),
               .filter = "",
               .capacity = 64,
               .opening = boost::json::object{{"type", type}},
               .before_open = nullptr,
               .hears = Hears::kHub,
               .viewer = ctx.User},
              o);
}

}  // namespace

void SSEVMStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.User) return net::Error(w, 401, "Unauthorized");
  std::string vm = r.QueryValue("vm");
  if (vm.empty()) return ServeUnnamed(w, ctx, "vms", "vms", o);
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
               .hears = Hears::kBoth,
               .viewer = ctx.User},
              o, [vm] { stats::GetManager().LeaveFastPoll(vm); });
}

void SSEContainerStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.User) return net::Error(w, 401, "Unauthorized");
  std::string name = r.QueryValue("container");
  if (name.empty()) return ServeUnnamed(w, ctx, "container", "containers", o);
  auto c = stats::ContainerForViewer(name, ctx.User->AccountID());
  if (!c) return net::Error(w, 404, "Container not found");
  if (!acl::MayReachContainer(*ctx.User, c->UserID)) return net::Error(w, 403, "Forbidden");

  // The stream follows this container's own entity, not every container
  // or VM of the name; the poll goes to its node and instance, and the
  // close tells those same ones to stop without looking anything up.
  std::string entity = stats::ContainerEntity(name, c->Host);
  bool poll = !c->Host.empty() && !c->IncusName.empty();
  ServeStream(w,
              {.id = fmt::format("container-{}-{}", name, UniqueNanos()),
               .filter = entity,
               .capacity = 64,
               .opening = boost::json::object{{"container", name}},
               .before_open =
                   [c = *c, poll] {
                     // Without its node and instance a container still streams, unpolled.
                     if (poll) stats::GetManager().RequestFastPollContainer(c.Host, c.IncusName, kFastPollSeconds);
                     return true;
                   },
               .hears = Hears::kHub,
               .viewer = ctx.User},
              o, [c = *c, poll] {
                if (poll) stats::GetManager().StopFastPollContainer(c.Host, c.IncusName);
              });
}

}  // namespace events
