// The container read routes: the paged list with current CPU and memory
// use, one container's page and metrics graphs, and the one-time token of
// its browser console.
// A stranger asking for a named container is answered like a missing one,
// so the answer does not tell whether a container of that name exists.
// Names are unique per node only: a name is looked up among the caller's
// own containers, and figures are read under the container's node.
#include <boost/json.hpp>

#include "panel/handlers/apiv1/container_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "panel/services/access/access.h"
#include "panel/services/console/console.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/queries.h"
#include "panel/services/dashboard/dashboard.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

constexpr int64_t kDefaultLimit = 30;
constexpr int64_t kMaxLimit = 200;

// The caller's container of that name (any account's for an
// administrator) when the caller may reach it; none when it may not.
base::Result<std::optional<container::ListedContainer>> LoadCallersContainer(const Context& ctx,
                                                                             const std::string& name) {
  auto c = container::FindContainerByName(name, acl::ContainerOwnerOf(*ctx.User));
  if (c && *c && !acl::MayReachContainer(*ctx.User, (*c)->UserID)) return std::optional<container::ListedContainer>();
  return c;
}

// The named container when the caller may see it; none after the answer.
std::optional<container::ListedContainer> NamedContainer(const net::Request& r, net::ResponseWriter& w,
                                                         const Context& ctx, const std::string& name) {
  auto c = LoadCallersContainer(ctx, name);
  if (!c) {
    RespondDBError(w, &r, &ctx, "load container", "Failed to load container", c.error());
    return std::nullopt;
  }
  if (!*c) {
    WriteError(w, 404, code::kNotFound, "Container not found");
    return std::nullopt;
  }
  return std::move(**c);
}

}  // namespace

void Containers(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  container::ListFilter f;
  if (std::string node = r.QueryValue("node_id"); !node.empty()) {
    auto id = base::ParseInt(node);
    if (!id) return WriteError(w, 400, "invalid_node_id", "node_id must be an integer");
    f.NodeID = *id;
  }
  if (std::string owner = base::Trim(r.QueryValue("owner")); !owner.empty()) {
    auto id = container::UserIDByName(owner);
    if (!id) return RespondDBError(w, &r, &ctx, "list containers", "Failed to list containers", id.error());
    f.UserID = *id;
  }
  if (auto owner = acl::ContainerOwnerOf(*ctx.User)) f.UserID = *owner;
  f.Search = base::Trim(r.QueryValue("search"));
  f.Status = base::Trim(r.QueryValue("status"));
  auto limit = base::ParseInt(r.QueryValue("limit"));
  f.Limit = limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit;
  auto offset = base::ParseInt(r.QueryValue("offset"));
  f.Offset = offset && *offset >= 0 ? *offset : 0;

  auto rows = container::ListContainers(f);
  if (!rows) return RespondDBError(w, &r, &ctx, "list containers", "Failed to list containers", rows.error());
  std::vector<std::string> entities;
  for (const auto& c : *rows) entities.push_back(container::FiguresEntity(c));
  auto usage = container::ContainerUsage(entities);
  json::array data;
  for (const auto& c : *rows) {
    json::object row = models::ToJSON(c);
    auto u = usage.find(container::FiguresEntity(c));
    row["cpu_usage"] = u == usage.end() ? 0.0 : u->second.CPU;
    row["ram_bytes"] = u == usage.end() ? int64_t(0) : u->second.RAM;
    data.push_back(std::move(row));
  }
  WriteJSON(w, 200, data, Meta{.count = int64_t(data.size()), .total = std::nullopt});
}

void GetContainer(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& name) {
  if (!Method(r, w, "GET")) return;
  if (!RequireLogin(w, ctx)) return;
  auto c = NamedContainer(r, w, ctx, name);
  if (!c) return;
  auto owner = container::LoadOwner(c->UserID);
  if (!owner) return RespondDBError(w, &r, &ctx, "load owner", "Failed to load container", owner.error());
  auto volumes = containerops::ListVolumeRows(c->ID);
  if (!volumes) return RespondDBError(w, &r, &ctx, "load volumes", "Failed to load container volumes", volumes.error());
  auto detail = container::Get(*c);
  if (!detail)
    return RespondDBError(w, &r, &ctx, "load container stats", "Failed to load container detail", detail.error());

  json::array vols;
  for (const auto& v : *volumes) vols.push_back(containerroutes::VolumeJSON(v));
  json::object out{{"container", models::ToJSON(*c)},
                   {"owner_username", *owner ? (*owner)->Username : ""},
                   {"owner_email", *owner ? (*owner)->Email : ""},
                   {"volumes", std::move(vols)},
                   {"stats", nullptr},
                   {"history", nullptr},
                   {"bandwidth", nullptr}};
  if (const auto& d = *detail) {
    // A container that reports no CPU, memory or incoming traffic shows no
    // live figures at all.
    container::DetailStats stats = d->Stats;
    if (stats.CPU == 0 && stats.RAM == 0 && stats.BwRX == 0) stats = {};
    out["stats"] = container::ToJSON(stats);
    out["history"] = container::ToJSON(d->History);
    out["bandwidth"] = container::ToJSON(d->Bandwidth);
  }
  WriteJSON(w, 200, out);
}

void GetContainerGraph(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  if (!RequireLogin(w, ctx)) return;
  std::string name = PathParamAfter(r.path, kContainersPrefix);
  auto found = LoadCallersContainer(ctx, name);
  if (!found) return RespondDBError(w, &r, &ctx, "load container", "Failed to load container", found.error());
  if (!*found) return WriteError(w, 404, "container_not_found", "Container not found or not accessible");
  const container::ListedContainer* c = &**found;
  std::string type = base::Trim(r.QueryValue("type"));
  if (type.empty()) return WriteError(w, 400, "invalid_graph_type", "type is required");
  auto graph = dashboard::LoadGraph(type, r.QueryValue("time"), "", "", container::FiguresEntity(*c));
  if (!graph) return WriteError(w, 400, "invalid_graph", graph.error().message());
  WriteJSON(w, 200, dashboard::ToJSON(*graph));
}

void GetContainerConsoleToken(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  if (!RequireLogin(w, ctx)) return;
  auto c = NamedContainer(r, w, ctx, PathParamAfter(r.path, kContainersPrefix));
  if (!c) return;
  if (c->Status != "running")
    return WriteError(w, 400, "console_not_running",
                      "Container console is only available while the container is running");
  auto token = console::GetRegistry().RegisterContainer(c->NodeHostname, c->Name, 0, 0, "/");
  if (!token) return WriteError(w, 500, "session_create_failed", "Failed to create console session");
  containerops::ContainerConsoleAudit(ctx.User->Username, c->Name, "ct_console_token", "");
  WriteJSON(w, 200, json::object{{"token", *token}});
}

}  // namespace apiv1
