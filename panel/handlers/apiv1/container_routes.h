// The container routes under "/api/v1/containers": the list, one dispatcher
// for every path below it, the creation route, the lifecycle routes (by
// name, in a batch, and by id), the auto-update switch and the read routes
// of one container. Each action handler only asks the container services to
// queue a task and answers at once with it; nothing here touches a node.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/handlers/apiv1/context.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/registries.h"
#include "panel/services/container/volumes.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace apiv1 {

// The path every container route starts with.
inline constexpr std::string_view kContainersPrefix = "/api/v1/containers/";

// "/api/v1/containers": one page of the containers the caller may see.
void Containers(net::Request& r, net::ResponseWriter& w, Context& ctx);
// Everything below "/api/v1/containers/".
void HandleContainerAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleContainerBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx);

// One container by name: its page, one graph of its metrics, and a token
// for its browser console.
void GetContainer(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& name);
void GetContainerGraph(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetContainerConsoleToken(net::Request& r, net::ResponseWriter& w, Context& ctx);

// Images, pools and registries (admins and resellers).
void HandleListImages(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleValidateImage(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleInspectImage(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleListStoragePools(net::Request& r, net::ResponseWriter& w, Context& ctx);
// The volumes of the container with that id.
void HandleListVolumes(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id);
void HandleCreateVolumes(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id);
void HandleUpdateVolume(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id, const std::string& volume);
void HandleDeleteVolume(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id, const std::string& volume);

// "/api/v1/container-registries" and everything below it.
void HandleContainerRegistries(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleContainerRegistryItem(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The failure tables of the container routes.
void WriteContainerActionError(net::ResponseWriter& w, const base::Error& err);
void WriteContainerCreateError(net::ResponseWriter& w, const base::Error& err);
// The code of one failed row of a batch; empty for none.
std::string ContainerActionErrorToCode(const base::Error* err);

// Shared by the container route files.
namespace containerroutes {
inline constexpr int64_t kDefaultVolumeSize = 10737418240;

// A refusal of a volume list: status, code and message of the answer.
struct VolFormErr {
  int status = 400;
  std::string code, message;
};
// The volume list of a form, defaults filled in. required: an empty text,
// "[]" or "null" is refused; otherwise it is no volumes.
std::variant<std::vector<container::VolumeSpec>, VolFormErr> ParseVolumeForm(const std::string& text,
                                                                             const std::string& default_source,
                                                                             bool required);
// The container of an id route when the caller is its owner or an admin;
// none after the 500, 404 or 403 answer.
std::optional<containerops::ContainerRef> ContainerOfRoute(net::ResponseWriter& w, const Context& ctx, int64_t id);

// A volume row as the routes answer it.
boost::json::object VolumeJSON(const containerops::VolumeRow& v);

// The registries the caller may name: every one for an administrator, its
// own and the global ones for a reseller.
container::Reseller RegistryScope(const Context& ctx);
// Whether an image spec's remote is one the caller may use (none, a node's
// own, or one of its registries); false after the 400 "invalid_image" (500
// on a database failure).
bool ImageRemoteUsable(net::ResponseWriter& w, const Context& ctx, const std::string& remote);

// A decimal integer of at least 1, or 0.
int64_t PositiveID(std::string_view s);
// "1", or "true" in any letter case.
bool Truthy(const std::string& v);
}  // namespace containerroutes

}  // namespace apiv1
