// The image, storage-pool and registry routes of container hosting: for
// administrators and resellers only. No registry password, clear or
// sealed, ever leaves through them.
#include <boost/json.hpp>

#include "panel/handlers/apiv1/container_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/access/access.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/imagespec.h"
#include "panel/services/container/inspect.h"
#include "panel/services/container/node.h"
#include "panel/services/container/registries.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;
using containerroutes::PositiveID;
using containerroutes::Truthy;

// Item paths must start with this; any other path leaves nothing after it and is refused as a
// missing id.
constexpr std::string_view kRegistryPrefix = "/api/v1/container-registries/";

Meta Count(size_t n) {
  Meta m;
  m.count = static_cast<int64_t>(n);
  return m;
}

// The gate of every public route here. Login is checked first, so an anonymous caller gets
// RequireLogin's answer rather than a 403. A logged-in caller passes only when CanCreateResources
// holds, and each route supplies its own refusal text.
bool Preparer(net::ResponseWriter& w, const Context& ctx, std::string_view refusal) {
  if (!RequireLogin(w, ctx)) return false;
  if (ctx.User->CanCreateResources()) return true;
  WriteError(w, 403, code::kForbidden, refusal);
  return false;
}

// The node of a listing's query, or none after the answer.
std::optional<std::string> NodeOfQuery(net::Request& r, net::ResponseWriter& w) {
  // PositiveID's zero stands for any unusable value, including a missing node_id.
  int64_t id = PositiveID(r.QueryValue("node_id"));
  if (id == 0) {
    WriteError(w, 400, "invalid_node_id", "node_id is required and must be a positive integer");
    return std::nullopt;
  }
  // The lookup can fail (500) or find no node (404); either way the caller is left with nothing.
  auto host = containerops::NodeHostname(id);
  if (!host) {
    WriteError(w, 500, code::kInternal, "Database error");
    return std::nullopt;
  }
  if (!*host) WriteError(w, 404, "node_not_found", "node not found");
  // Returning the inner optional passes an unknown node back as none, after its 404 has been
  // written.
  return *host;
}

// A registry as the answers show it: never its password.
json::value Shown(container::models::ImageRegistry reg) {
  // The registry is taken by value, so clearing both password fields here never touches the
  // caller's copy before it is serialized.
  reg.PasswordPlain.clear();
  reg.PasswordCipher.clear();
  return json::parse(container::models::ToJSON(reg));
}

container::Reseller FilterOf(const Context& ctx) { return containerroutes::RegistryScope(ctx); }

// 404 or 403 for a registry that is missing or another reseller's; false
// (nothing written) for any other failure.
bool RegistryRefused(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, container::ErrRegistryNotFound)) {
    WriteError(w, 404, "not_found", "registry not found");
  } else if (base::Is(err, container::ErrRegistryOtherReseller)) {
    WriteError(w, 403, code::kForbidden, "registry belongs to a different reseller");
  } else {
    // Unrecognized errors are left to the caller, which picks its own 500 text.
    return false;
  }
  return true;
}

void HandleListRegistries(net::ResponseWriter& w, const Context& ctx) {
  auto regs = container::ListRegistries(FilterOf(ctx));
  if (!regs) return WriteError(w, 500, code::kInternal, "Failed to list registries");
  // An empty result is sent as null data with count 0, not as an empty array.
  json::value data = nullptr;
  if (!regs->empty()) {
    json::array list;
    for (const auto& reg : *regs) list.push_back(Shown(reg));
    data = std::move(list);
  }
  WriteJSON(w, 200, data, Count(regs->size()));
}

void HandleAddRegistry(net::Request& r, net::ResponseWriter& w, const Context& ctx) {
  auto form = ParseForm(r, w);
  if (!form) return;
  auto value = [&](std::string_view key) { return base::Trim(net::FirstValue(*form, key)); };
  // Every field is trimmed except the password, which keeps leading and trailing spaces; insecure
  // is whatever Truthy accepts.
  container::NewRegistry in{.name = value("name"),
                            .url = value("url"),
                            .protocol = value("protocol"),
                            .username = value("username"),
                            .password = net::FirstValue(*form, "password"),
                            .insecure = Truthy(value("insecure"))};
  // A non-admin's registry always belongs to itself, and any reseller_id it sends is ignored. An
  // administrator's registry is global unless reseller_id is present, and then the value must be a
  // positive integer, so "abc" gets a 400.
  container::Reseller owner = static_cast<int64_t>(ctx.User->ID);
  if (ctx.User->IsAdmin()) {
    owner = std::nullopt;
    if (form->contains("reseller_id")) {
      int64_t id = PositiveID(value("reseller_id"));
      if (id == 0) return WriteError(w, 400, "invalid_reseller_id", "reseller_id must be a positive integer");
      owner = id;
    }
  }
  auto reg = container::AddRegistry(owner, in);
  // Any failure from AddRegistry is answered as 400 invalid_input with its message.
  if (!reg) return WriteError(w, 400, "invalid_input", reg.error().message());
  // A created registry is answered with 201 and, like the listings, passes through Shown.
  WriteJSON(w, 201, Shown(*reg));
}

void HandleRegistryReferences(net::ResponseWriter& w, const Context& ctx, int64_t id) {
  // The registry is first checked against the caller's scope; a missing or foreign one gets 404 or
  // 403, and any other failure gets 500.
  auto reg = container::GetRegistry(id, FilterOf(ctx));
  if (!reg) {
    if (!RegistryRefused(w, reg.error())) WriteError(w, 500, code::kInternal, "Failed to read registry");
    return;
  }
  // The containers are filtered by ContainerOwnerOf of the caller, so the names and the count
  // depend on who asks, not only on the registry.
  auto names = container::ContainersReferencingRegistry(reg->Name, acl::ContainerOwnerOf(*ctx.User));
  if (!names) return WriteError(w, 500, code::kInternal, "Failed to list references");
  json::value list = nullptr;
  // No names gives null containers with count 0.
  if (!names->empty()) list = json::value_from(*names);
  WriteJSON(w, 200,
            json::object{{"registry_id", id},
                         {"name", reg->Name},
                         {"containers", list},
                         {"count", static_cast<int64_t>(names->size())}});
}

void HandleDeleteRegistry(net::Request& r, net::ResponseWriter& w, const Context& ctx, int64_t id) {
  // Force is off unless Truthy accepts the trimmed query value.
  bool force = Truthy(base::Trim(r.QueryValue("force")));
  std::vector<std::string> in_use;
  // RemoveRegistry fills in_use with the blocking container names, which the 409 details report.
  auto st = container::RemoveRegistry(id, FilterOf(ctx), force, &in_use);
  if (!st) {
    // Scope refusals are checked first, then the in-use refusal; anything else is a 500.
    if (RegistryRefused(w, st.error())) return;
    if (base::Is(st.error(), container::ErrRegistryInUse))
      return WriteError(w, 409, "registry_in_use", "registry is still referenced by one or more containers",
                        json::value(json::object{{"containers", json::value_from(in_use)}}));
    return WriteError(w, 500, code::kInternal, "Failed to delete registry");
  }
  WriteJSON(w, 200, json::object{{"status", "deleted"}});
}

}  // namespace

void HandleListImages(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // The method is checked before login, so a POST by anyone gets 405 rather than 401 or 403.
  if (r.method != "GET") return MethodNotAllowed(w);
  if (!Preparer(w, ctx, "Only admins and resellers can browse container images")) return;
  auto host = NodeOfQuery(r, w);
  if (!host) return;
  auto images = container::ListAvailableImages(*host);
  json::array list;
  // A node that cannot list its images offers none.
  if (images)
    for (const auto& img : *images)
      list.push_back(json::object{{"remote", img.remote},
                                  {"alias", img.alias},
                                  {"description", img.description},
                                  {"is_docker", img.is_docker},
                                  {"full_spec", img.full_spec}});
  // An empty or failed listing still answers 200, with count 0.
  size_t n = list.size();
  WriteJSON(w, 200, list, Count(n));
}

void HandleValidateImage(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "POST") return MethodNotAllowed(w);
  if (!Preparer(w, ctx, "Only admins and resellers can validate container images")) return;
  auto form = ParseForm(r, w);
  if (!form) return;
  // The checks run in a fixed order: node_id present, image present, image syntax, then the node
  // lookup. A malformed image is refused before any database read, and an unknown node is refused
  // only after the image parses.
  int64_t node_id = PositiveID(base::Trim(net::FirstValue(*form, "node_id")));
  if (node_id == 0) return WriteError(w, 400, "invalid_node_id", "node_id is required");
  std::string image = base::Trim(net::FirstValue(*form, "image"));
  if (image.empty()) return WriteError(w, 400, "image_required", "image is required");
  if (auto ref = container::ParseImageSpec(image); !ref)
    return WriteError(w, 400, "invalid_image", ref.error().message());
  auto host = containerops::NodeHostname(node_id);
  if (!host) return WriteError(w, 500, code::kInternal, "Database error");
  if (!*host) return WriteError(w, 404, "node_not_found", "node not found");
  // The image is then checked against the node's hostname, and its remote must be usable by the
  // caller; ImageRemoteUsable writes its own refusal.
  auto ref = container::ValidateImageSpec(**host, image);
  if (!ref) return WriteError(w, 400, "invalid_image", ref.error().message());
  if (!containerroutes::ImageRemoteUsable(w, ctx, ref->remote)) return;
  WriteJSON(w, 200, json::object{{"valid", true}, {"remote", ref->remote}, {"alias", ref->alias}});
}

void HandleInspectImage(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Unlike the other routes, a wrong method here gets its own 405 message, "POST required".
  if (r.method != "POST") return WriteError(w, 405, code::kMethodNotAllowed, "POST required");
  if (!Preparer(w, ctx, "Admin or reseller only")) return;
  auto form = ParseForm(r, w);
  if (!form) return;
  std::string image = base::Trim(net::FirstValue(*form, "image"));
  if (image.empty()) return WriteError(w, 400, "image_required", "image is required");
  int64_t node_id = PositiveID(base::Trim(net::FirstValue(*form, "node_id")));
  if (node_id == 0) return WriteError(w, 400, "node_id_required", "node_id is required");
  // The remote is checked only when the image parses; an unparseable image goes on to InspectImage
  // unchecked.
  if (auto ref = container::ParseImageSpec(image); ref && !containerroutes::ImageRemoteUsable(w, ctx, ref->remote))
    return;
  auto arch = containerops::NodeArch(node_id);
  if (!arch) return WriteError(w, 500, code::kInternal, "Database error");
  // A database failure is a 500, but an unknown node is not refused: its architecture is sent as
  // an empty string.
  auto result = container::InspectImage(image, arch->value_or(""), FilterOf(ctx));
  // The inspection result is always answered with 200, and whatever it holds is serialized as is.
  WriteJSON(w, 200, json::parse(container::ToJSON(result)));
}

void HandleListStoragePools(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "GET") return MethodNotAllowed(w);
  if (!Preparer(w, ctx, "Only admins and resellers can browse container storage pools")) return;
  auto host = NodeOfQuery(r, w);
  if (!host) return;
  auto pools = container::GetStoragePools(*host);
  // A node that fails to list its pools gets a 502, unlike the image listing, which answers with
  // an empty list.
  if (!pools)
    return WriteError(w, 502, "storage_list_failed", "Failed to list storage pools on node: " + pools.error().message());
  WriteJSON(w, 200, json::value_from(*pools), Count(pools->size()));
}

void HandleContainerRegistries(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Both registry routes gate the caller before checking the method, so a plain user gets 403 even
  // for an unsupported method.
  if (!Preparer(w, ctx, "Only admins and resellers can manage image registries")) return;
  if (r.method == "GET") return HandleListRegistries(w, ctx);
  if (r.method == "POST") return HandleAddRegistry(r, w, ctx);
  MethodNotAllowed(w);
}

void HandleContainerRegistryItem(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Preparer(w, ctx, "Only admins and resellers can manage image registries")) return;
  std::string_view path = r.path;
  // For ".../container-registries/7/references" the head is "7" and the tail "references"; for
  // ".../7" the tail is empty.
  std::string_view rest = path.starts_with(kRegistryPrefix) ? path.substr(kRegistryPrefix.size()) : "";
  size_t slash = rest.find('/');
  std::string_view head = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (head.empty()) return WriteError(w, 400, "invalid_id", "registry id is required");
  int64_t id = PositiveID(head);
  if (id == 0) return WriteError(w, 400, "invalid_id", "registry id must be a positive integer");
  // Only a tail of exactly "references" selects the reference listing. Any other tail, such as
  // "anything", falls through to deleting the id in head.
  if (tail == "references") {
    if (r.method != "GET") return MethodNotAllowed(w);
    return HandleRegistryReferences(w, ctx, id);
  }
  if (r.method != "DELETE") return MethodNotAllowed(w);
  HandleDeleteRegistry(r, w, ctx, id);
}

}  // namespace apiv1
