/*
 * Serves the /containers API: HandleContainerAction strips the prefix and dispatches on the first
 * segment (batch-action, a numeric id that takes PATCH only, the catalogue routes, then POST
 * create or admin lifecycle words), and sends two-segment paths to console-token, graph or
 * HandleContainerNested. Id routes load their row through ContainerByID, which writes the 404 or
 * 500 answer itself, so callers only return on an empty result, and then check reach through
 * acl::MayReachContainer. Creation checks its form fields one by one before it touches the node or
 * calls containerops::Provision. The error helpers at the end turn containerops errors into status
 * and code.
 */
#include "panel/handlers/apiv1/container_routes.h"

#include <boost/json.hpp>
#include <charconv>
#include <set>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "panel/services/access/access.h"
#include "panel/services/container/autoupdate.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/imagespec.h"
#include "panel/services/container/registries.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

// Checked before duplicates are dropped; the error text states 50, so the two must change
// together.
constexpr size_t kBatchLimit = 50;

using Lifecycle = base::Result<containerops::LifecycleActionResult> (*)(const std::string&, const std::string&);

using containerroutes::PositiveID;
using containerroutes::Truthy;

// Any other word, "" included, yields nullptr, which both callers answer with 404 "Unknown
// container action".
Lifecycle LifecycleFor(std::string_view action) {
  if (action == "start") return containerops::StartAsync;
  if (action == "stop") return containerops::StopAsync;
  if (action == "restart") return containerops::RestartAsync;
  if (action == "delete") return containerops::DeleteAsync;
  return nullptr;
}

json::object ActionAnswer(const containerops::LifecycleActionResult& r) {
  return {{"task", models::ToJSON(r.Task)}, {"container", models::ToJSON(r.Container)}};
}

// The op gets the name as given and the acting username; its errors map through
// WriteContainerActionError.
void RunLifecycle(net::ResponseWriter& w, Lifecycle op, const std::string& name, const Context& ctx) {
  auto r = op(name, ctx.User->Username);
  if (!r) return WriteContainerActionError(w, r.error());
  WriteJSON(w, 200, ActionAnswer(*r));
}

void HandleContainerCreate(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Checked before the form is parsed, so a plain user is refused without the body being read.
  if (!ctx.User->CanCreateResources())
    return WriteError(w, 403, code::kForbidden, "Only admins and resellers can create containers");
  auto form = ParseForm(r, w);
  if (!form) return;
  // Each field is the first value for its key, trimmed.
  auto value = [&](std::string_view key) { return base::Trim(net::FirstValue(*form, key)); };
  if (!value("vm_id").empty())
    return WriteError(w, 400, "vm_id_not_allowed", "vm_id is not allowed: containers are independent of VMs");
  // PositiveID returns 0 for malformed, zero or negative input, so one check covers all three.
  int64_t node_id = PositiveID(value("node_id"));
  if (node_id == 0) return WriteError(w, 400, "invalid_node_id", "node_id is required and must be a positive integer");
  std::string name = value("name");
  if (name.empty()) return WriteError(w, 400, "name_required", "name is required");
  // The container manager's own rule: a name it would read as an option
  // ("--all") never reaches a node.
  if (auto fault = container::ContainerNameFault(name); !fault.empty())
    return WriteError(w, 400, "invalid_name", fault);
  std::string pool = value("storage_pool"), image = value("image");
  if (!image.empty()) {
    auto ref = container::ParseImageSpec(image);
    if (!ref) return WriteError(w, 400, "invalid_image", ref.error().message());
    // Another reseller's registry would lend this container its login.
    if (!containerroutes::ImageRemoteUsable(w, ctx, ref->remote)) return;
  }
  // Only "1" or "true" in any case turns auto-update on; "yes" or "on" leave it off.
  bool auto_update = Truthy(value("auto_update"));

  auto parsed = containerroutes::ParseVolumeForm(value("volumes"), "auto", false);
  if (auto* err = std::get_if<containerroutes::VolFormErr>(&parsed))
    return WriteError(w, err->status, err->code, err->message);
  // The variant holds either the volume list or a VolFormErr; the error alternative was handled
  // above, so index 0 is the list.
  std::vector<container::VolumeSpec> volumes = std::move(std::get<0>(parsed));

  // The owner defaults to the caller; only an admin may name another, and a non-admin's user_id is
  // ignored.
  int64_t owner = ctx.User->ID;
  if (ctx.User->IsAdmin()) {
    // Presence is tested with find, so an admin who sends an empty or bad user_id gets
    // invalid_user_id rather than silently owning the container.
    if (auto given = form->find("user_id"); given != form->end()) {
      int64_t id = PositiveID(value("user_id"));
      if (id == 0) return WriteError(w, 400, "invalid_user_id", "user_id must be a positive integer");
      auto found = containerops::UserExists(id);
      // A failed lookup and an unknown user give the same 400.
      if (!found || !*found) return WriteError(w, 400, "invalid_user_id", "user_id does not match any user");
      owner = id;
    }
  }
  // A node outside the caller's server pools reads as a missing one.
  auto node = acl::MayUseNode(*ctx.User, node_id);
  // A failed lookup and a node the caller may not use both read as no such node.
  if (!node || !*node) return WriteError(w, 400, "invalid_node_id", "node_id does not match any node");

  auto made = containerops::Provision({.NodeID = node_id,
                                       .UserID = owner,
                                       .Name = name,
                                       .StoragePool = pool.empty() ? containerops::kDefaultStoragePool : pool,
                                       .Image = image,
                                       .AutoUpdate = auto_update,
                                       .Volumes = std::move(volumes),
                                       .Actor = ctx.User->Username});
  if (!made) return WriteContainerCreateError(w, made.error());
  json::object data;
  // Provision may return no row; the answer then carries a null container next to the task id,
  // still with 201.
  data["container"] = made->Row ? json::value(models::ToJSON(*made->Row)) : json::value(nullptr);
  data["task_id"] = made->TaskID;
  WriteJSON(w, 201, data);
}

// The container of an id route, or none after the answer.
std::optional<containerops::ContainerRef> ContainerByID(net::ResponseWriter& w, int64_t id) {
  auto c = containerops::LoadContainerRef(id);
  if (!c) {
    WriteError(w, 500, code::kInternal, "Database error");
    return std::nullopt;
  }
  if (!*c) WriteError(w, 404, "not_found", "container not found");
  return *c;
}

void HandleRestartContainer(net::ResponseWriter& w, Context& ctx, int64_t id) {
  // ContainerOfRoute writes the 404, 500 or 403 itself; the restart then uses the loaded row's
  // ContainerID.
  auto c = containerroutes::ContainerOfRoute(w, ctx, id);
  if (!c) return;
  auto done = containerops::RestartByIDAsync(c->ContainerID, ctx.User->Username);
  if (!done) return WriteContainerActionError(w, done.error());
  WriteJSON(w, 200, ActionAnswer(*done));
}

void HandleUpdateImage(net::ResponseWriter& w, Context& ctx, int64_t id) {
  auto c = ContainerByID(w, id);
  if (!c) return;
  if (!acl::MayReachContainer(*ctx.User, c->UserID))
    return WriteError(w, 403, code::kForbidden, "Only the owner or an admin can update this container");
  auto r = containerops::UpdateImageAsync(id, ctx.User->Username);
  if (!r) return WriteContainerActionError(w, r.error());
  // 202 because the update only starts here; the answer carries the task.
  WriteJSON(w, 202, ActionAnswer(*r));
}

void HandlePatchContainer(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id) {
  // The form is parsed before the row is loaded, so a bad body fails before any database read.
  auto form = ParseForm(r, w);
  if (!form) return;
  auto c = ContainerByID(w, id);
  if (!c) return;
  if (!acl::MayReachContainer(*ctx.User, c->UserID))
    return WriteError(w, 403, code::kForbidden, "Only the owner or an admin can change container settings");
  std::string flag = base::Trim(net::FirstValue(*form, "auto_update"));
  if (flag.empty()) return WriteError(w, 400, "missing_field", "auto_update is required");
  bool on = Truthy(flag);
  // A failed store gives a generic 500 without the underlying message.
  if (auto st = container::SetAutoUpdate(id, on); !st) return WriteError(w, 500, code::kInternal, "Failed to update");
  WriteJSON(w, 200, json::object{{"container_id", id}, {"auto_update", on}});
}

// rest is "volumes" or "volumes/<name>"; the collection takes GET and POST, a named volume PUT and
// DELETE.
void DispatchContainerVolumes(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id,
                              std::string_view rest) {
  if (rest == "volumes") {
    if (r.method == "GET") return HandleListVolumes(r, w, ctx, id);
    if (r.method == "POST") return HandleCreateVolumes(r, w, ctx, id);
    return WriteError(w, 405, code::kMethodNotAllowed, "GET or POST required");
  }
  std::string volume(rest.substr(std::string_view("volumes/").size()));
  // "volumes/" with no name is a missing route, not a method error.
  if (volume.empty()) return RouteNotFound(w);
  if (r.method == "PUT") return HandleUpdateVolume(r, w, ctx, id, volume);
  if (r.method == "DELETE") return HandleDeleteVolume(r, w, ctx, id, volume);
  WriteError(w, 405, code::kMethodNotAllowed, "PUT or DELETE required");
}

void HandleContainerNested(net::Request& r, net::ResponseWriter& w, Context& ctx, std::string_view head,
                           std::string_view tail) {
  // "detail/web" goes to GetContainer by name; every other head must be a positive id, so
  // "web/restart" gets 400 invalid_container_id.
  if (head.empty() || tail.empty()) return RouteNotFound(w);
  if (head == "detail") return GetContainer(r, w, ctx, std::string(tail));
  int64_t id = PositiveID(head);
  if (id == 0) return WriteError(w, 400, "invalid_container_id", "container id must be a positive integer");
  // A known tail with the wrong method falls through to RouteNotFound and answers 404, not 405.
  if (tail == "update-image" && r.method == "POST") return HandleUpdateImage(w, ctx, id);
  if (tail == "restart" && r.method == "POST") return HandleRestartContainer(w, ctx, id);
  if (tail == "volumes" || tail.starts_with("volumes/")) return DispatchContainerVolumes(r, w, ctx, id, tail);
  RouteNotFound(w);
}

}  // namespace

namespace containerroutes {

// from_chars must consume the whole string and give at least 1, so "12" is 12 while "+1", " 1",
// "1x", "0", "-3" and out-of-range values all give 0.
int64_t PositiveID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return 0;
  return v;
}

bool Truthy(const std::string& v) { return v == "1" || base::ToLower(v) == "true"; }

// Admins get no scope; anyone else is scoped to their own user id.
container::Reseller RegistryScope(const Context& ctx) {
  if (ctx.User->IsAdmin()) return std::nullopt;
  return static_cast<int64_t>(ctx.User->ID);
}

// Returns false only after writing the answer: an unknown remote gives 400 invalid_image, and any
// other failure gives 500.
bool ImageRemoteUsable(net::ResponseWriter& w, const Context& ctx, const std::string& remote) {
  auto ok = container::CheckImageRemote(remote, RegistryScope(ctx));
  if (ok) return true;
  if (base::Is(ok.error(), container::ErrUnknownRemote))
    WriteError(w, 400, "invalid_image", ok.error().message());
  else
    WriteError(w, 500, code::kInternal, "Database error");
  return false;
}

std::optional<containerops::ContainerRef> ContainerOfRoute(net::ResponseWriter& w, const Context& ctx, int64_t id) {
  auto c = ContainerByID(w, id);
  // An empty optional from ContainerByID passes through untouched, since its answer is already
  // written.
  if (c && !acl::MayReachContainer(*ctx.User, c->UserID)) {
    WriteError(w, 403, code::kForbidden, "Not your container");
    return std::nullopt;
  }
  return c;
}

}  // namespace containerroutes

// Lifecycle errors: a missing name gives 400 and a missing container 404; anything else is 500
// container_action_failed with the error's message.
void WriteContainerActionError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, containerops::ErrNameRequired)) return WriteError(w, 400, "name_required", err.message());
  if (base::Is(err, containerops::ErrContainerNotFound)) return WriteError(w, 404, "not_found", err.message());
  WriteError(w, 500, "container_action_failed", err.message());
}

// A taken name gives 409; missing node or user ids share the 400 invalid_input code.
void WriteContainerCreateError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, containerops::ErrNameRequired)) return WriteError(w, 400, "name_required", err.message());
  if (base::Is(err, containerops::ErrInvalidName)) return WriteError(w, 400, "invalid_name", err.message());
  if (base::Is(err, containerops::ErrNameTaken)) return WriteError(w, 409, "duplicate_name", err.message());
  if (base::Is(err, containerops::ErrContainerNotFound)) return WriteError(w, 404, "not_found", err.message());
  if (base::Is(err, containerops::ErrNodeIDRequired) || base::Is(err, containerops::ErrUserIDRequired))
    return WriteError(w, 400, "invalid_input", err.message());
  WriteError(w, 500, "container_create_failed", err.message());
}

// Batch rows use "container_not_found", not WriteContainerActionError's "not_found"; a null error
// gives "".
std::string ContainerActionErrorToCode(const base::Error* err) {
  if (!err) return "";
  if (base::Is(*err, containerops::ErrNameRequired)) return "name_required";
  if (base::Is(*err, containerops::ErrContainerNotFound)) return "container_not_found";
  return "container_action_failed";
}

// Order matters: batch-action is matched before the id parse, a numeric segment is taken as an id
// before the named catalogue routes, and those four answer any method. Only then is POST required,
// and create comes before the admin check so resellers can reach it.
void HandleContainerAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string_view path = r.path;
  std::string_view rest =
      path.starts_with(kContainersPrefix) ? path.substr(kContainersPrefix.size()) : std::string_view();
  if (rest.empty()) return RouteNotFound(w);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    if (rest == "batch-action") return HandleContainerBatchAction(r, w, ctx);
    if (int64_t id = PositiveID(rest); id > 0) {
      if (r.method == "PATCH") return HandlePatchContainer(r, w, ctx, id);
      return MethodNotAllowed(w);
    }
    if (rest == "images") return HandleListImages(r, w, ctx);
    if (rest == "inspect-image") return HandleInspectImage(r, w, ctx);
    if (rest == "storage-pools") return HandleListStoragePools(r, w, ctx);
    if (rest == "validate-image") return HandleValidateImage(r, w, ctx);
    if (r.method != "POST") return MethodNotAllowed(w);
    if (rest == "create") return HandleContainerCreate(r, w, ctx);
    if (!ctx.User->IsAdmin()) return WriteError(w, 403, code::kForbidden, "Admin only");
    auto form = ParseForm(r, w);
    if (!form) return;
    Lifecycle op = LifecycleFor(rest);
    if (!op) return WriteError(w, 404, "not_found", "Unknown container action");
    // The lifecycle name is passed as the form gave it, untrimmed.
    return RunLifecycle(w, op, net::FirstValue(*form, "name"), ctx);
  }
  // Split at the first slash only, so tail may hold more, as in "12/volumes/data".
  std::string_view head = rest.substr(0, slash), tail = rest.substr(slash + 1);
  // console-token and graph take any non-empty head as a container name, numeric or not.
  if (!head.empty() && tail == "console-token") return GetContainerConsoleToken(r, w, ctx);
  if (!head.empty() && tail == "graph") return GetContainerGraph(r, w, ctx);
  HandleContainerNested(r, w, ctx, head, tail);
}

void HandleContainerBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "POST") return MethodNotAllowed(w);
  if (!RequireAdmin(w, ctx)) return;
  std::vector<std::string> names;
  std::string action;
  // Any Content-Type that starts with application/json takes this path, so a charset suffix is
  // accepted.
  if (r.Header("Content-Type").substr(0, 16) == "application/json") {
    auto body = r.Body();
    boost::system::error_code ec;
    json::value v = body ? json::parse(*body, ec) : json::value();
    bool ok = body && !ec && v.is_object();
    if (ok) {
      const auto& o = v.as_object();
      // Both keys are optional and null counts as absent; a non-array names, a non-string element
      // or a non-string action rejects the whole body.
      if (auto* n = o.if_contains("names"); n && !n->is_null()) {
        ok = n->is_array();
        if (ok)
          for (const auto& e : n->as_array()) {
            if (!e.is_string()) {
              ok = false;
              break;
            }
            names.emplace_back(e.as_string());
          }
      }
      if (auto* a = o.if_contains("action"); ok && a && !a->is_null()) {
        ok = a->is_string();
        if (ok) action = a->as_string();
      }
    }
    if (!ok) return WriteError(w, 400, code::kInvalidJSON, "Failed to parse JSON body");
  } else {
    auto form = ParseForm(r, w);
    if (!form) return;
    if (auto it = form->find("names"); it != form->end())
      for (const auto& n : it->second)
        if (std::string t = base::Trim(n); !t.empty()) names.push_back(t);
    action = base::Trim(net::FirstValue(*form, "action"));
  }
  if (names.empty()) return WriteError(w, 400, "empty_names", "At least one container name is required");
  // Counted before duplicates are removed, so 51 copies of one name are still refused.
  if (names.size() > kBatchLimit) return WriteError(w, 400, "too_many_names", "Batch size cannot exceed 50");
  std::vector<std::string> unique;
  std::set<std::string> seen;
  // JSON names arrive untrimmed, so each is trimmed again, blanks are skipped, each is validated,
  // and duplicates are dropped keeping first-seen order: [" a", "a", "b"] gives [a, b].
  for (const auto& n : names) {
    std::string t = base::Trim(n);
    if (t.empty()) continue;
    if (!container::ValidContainerName(t)) return WriteError(w, 400, "invalid_name", "Invalid container name");
    if (seen.insert(t).second) unique.push_back(t);
  }
  if (unique.empty()) return WriteError(w, 400, "empty_names", "At least one non-empty container name is required");
  // The action is checked only after the names, so bad names are reported before an unknown
  // action.
  Lifecycle op = LifecycleFor(action);
  if (!op) return WriteError(w, 404, "not_found", "Unknown container action");

  json::array results;
  // Names run one after another and a failure does not stop the rest; the answer is 200 even if
  // every row failed.
  for (const auto& name : unique) {
    json::object row;
    row["name"] = name;
    auto done = op(name, ctx.User->Username);
    if (done) {
      row["status"] = "ok";
      // post_status appears only when the op reported a status, and task_id only when a task was
      // made.
      if (!done->Container.Status.empty()) row["post_status"] = done->Container.Status;
      if (done->Task.ID != 0) row["task_id"] = done->Task.ID;
    } else {
      row["status"] = "failed";
      row["code"] = ContainerActionErrorToCode(&done.error());
      if (!done.error().message().empty()) row["message"] = done.error().message();
    }
    results.push_back(std::move(row));
  }
  WriteJSON(w, 200, json::object{{"results", std::move(results)}});
}

}  // namespace apiv1
