// Containers coming into being and their lifecycle, as node tasks of type
// "ct": each operation checks and reads the rows, builds a short bash
// script, queues it with the task engine and answers at once with what it
// queued. The outcome reaches the containers row later, through the
// completion hook the task's description selects.
//
// Every task carries the container's id in its variables ("container_id"),
// so that the hooks find the row by its key: a name is unique on one node
// only. An operation addressed by a name that several containers bear is
// refused rather than guessed.
//
// Safe from any thread; nothing is kept between calls but the database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/container/listed.h"
#include "panel/services/container/volumes.h"
#include "panel/services/tasks_create.h"
#include "pkg/base/error.h"

namespace containerops {

inline const base::Sentinel ErrNameRequired{"name is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNodeIDRequired{"node_id is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrUserIDRequired{"user_id is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrContainerNotFound{"container not found", base::Kind::kNotFound};
inline const base::Sentinel ErrEmptyLifecycleScript{"containerops: empty lifecycle script (programmer error)"};
// A name outside the container manager's rule (container::ValidContainerName):
// such a name could be read as an option on the node's command lines.
inline const base::Sentinel ErrInvalidName{"invalid container name", base::Kind::kInvalidArgument};
// ErrInvalidName with the name and the rule.
base::Error InvalidNameError(const std::string& name);
// Carried by "a container named ... already exists on this node".
inline const base::Sentinel ErrNameTaken{"container name taken", base::Kind::kAlreadyExists};
// Carried by "container name ... is ambiguous": several nodes hold it.
inline const base::Sentinel ErrAmbiguousName{"container name is ambiguous", base::Kind::kInvalidArgument};

inline constexpr const char* kDefaultStoragePool = "tavrinx-pool";
inline constexpr const char* kDefaultImage = "images:debian/13";

// The package clock of the audit rows (Unix seconds).
extern std::function<int64_t()> now_unix;
int64_t DefaultNowUnix();

struct ProvisionResult {
  std::optional<container::ListedContainer> Row;  // none when it could not be read back
  int64_t TaskID = 0;
};

struct ProvisionRequest {
  int64_t NodeID = 0;
  int64_t UserID = 0;
  std::string Name = {};
  std::string StoragePool = {};  // empty: kDefaultStoragePool
  std::string Image = {};        // empty: kDefaultImage
  bool AutoUpdate = false;
  std::vector<container::VolumeSpec> Volumes = {};
  std::string Actor = {};  // the acting account; empty: the owner
};

// Records the container as "pending" and queues its create task. The
// request has passed the create route's checks.
base::Result<ProvisionResult> Provision(ProvisionRequest req);

// The create script of the container of that id; it depends only on the
// id, name, pool, image and volumes.
std::string BuildCreateScript(int64_t container_id, const ProvisionRequest& req);
base::Result<std::string> BuildCreateTaskVars(int64_t container_id, const ProvisionRequest& req);

base::Result<container::ListedContainer> LoadListedContainer(int64_t id);

struct LifecycleActionResult {
  models::Task Task;                     // as the engine stored it
  container::ListedContainer Container;  // as read before queueing
};

base::Result<LifecycleActionResult> StartAsync(const std::string& name, const std::string& actor);
base::Result<LifecycleActionResult> StopAsync(const std::string& name, const std::string& actor);
base::Result<LifecycleActionResult> RestartAsync(const std::string& name, const std::string& actor);
base::Result<LifecycleActionResult> DeleteAsync(const std::string& name, const std::string& actor);
base::Result<LifecycleActionResult> UpdateImageAsync(int64_t container_id, const std::string& actor);
// The restart of the container the id names.
base::Result<LifecycleActionResult> RestartByIDAsync(int64_t container_id, const std::string& actor);

// Script builders; name and image are raw values, quoted here.
std::string BuildStartScript(const std::string& name);
std::string BuildStartScriptBody(const std::string& name);
std::string BuildStopScriptBody(const std::string& name);
std::string BuildRestartScriptBody(const std::string& name);
// With own_folders, the container's home and socket folders go once its
// instance is gone.
std::string BuildDeleteScript(const std::string& name, bool own_folders);
std::string BuildDeleteScriptBody(const std::string& name);
std::string BuildUpdateImageScript(const std::string& image);

// One audit row of console access; failures are only logged.
void ContainerConsoleAudit(const std::string& username, const std::string& container, const std::string& action,
                           const std::string& detail);

// Internals shared by the package's files and its tests.
// The stage prompt, the body and the closing "Complete" prompt.
std::string StagedScript(const std::string& stage, const std::string& body);
base::Result<container::ListedContainer> LoadListedContainerByID(int64_t id);
base::Result<container::ListedContainer> LoadListedContainerByName(const std::string& name);
void AuditLogContainer(const std::string& container, const std::string& action, int64_t task_id);
base::Result<std::string> BuildUpdateImageTaskVars(int64_t container_id);

}  // namespace containerops

namespace containerops {

// What the routes on one container by id need of it.
struct ContainerRef {
  int64_t ContainerID = 0;
  int64_t UserID = 0;
  std::string Hostname;  // empty when the node row is gone
  std::string Name;
  std::string Image;
  std::string Arch;         // the node's; empty when it has none
  std::string StoragePool;  // where its volumes live
};
// None when no container has the id.
base::Result<std::optional<ContainerRef>> LoadContainerRef(int64_t id);

// Whether a row of that id exists (a database failure is an error).
base::Result<bool> UserExists(int64_t id);

}  // namespace containerops

namespace containerops {

// A node's host name and architecture by id; none when no node has the id.
base::Result<std::optional<std::string>> NodeHostname(int64_t id);
base::Result<std::optional<std::string>> NodeArch(int64_t id);

}  // namespace containerops

namespace containerops {

// The container_volumes rows of one container, kept in step with what the
// node did: the routes change the node first and the rows second.
struct VolumeRow {
  std::string Name;
  std::string ContainerPath;
  int64_t SizeBytes = 0;
  std::string Source;
  int64_t CreatedAt = 0;
};
base::Result<std::vector<VolumeRow>> ListVolumeRows(int64_t container_id);
// None when the container has no volume of that name.
base::Result<std::optional<VolumeRow>> LoadVolumeRow(int64_t container_id, const std::string& name);
// A row of the same container and name keeps its created_at. storage is
// the node's name of the volume (StorageVolumeOf).
base::Status UpsertVolumeRow(int64_t container_id, const std::string& storage, const container::VolumeSpec& spec,
                             int64_t now);

// The node's name of the container's volume of that name: the one its row
// keeps (rows made before the present naming keep theirs), or for a volume
// it has no row of, the name a new one gets.
base::Result<std::string> StorageVolumeOf(int64_t container_id, const std::string& volume);

// Carried by "volume ... on the node is another container's too".
inline const base::Sentinel ErrVolumeShared{"the node's volume is another container's too", base::Kind::kConflict};
// ErrVolumeShared when a row of another container on the same node holds
// the storage name too (two containers whose older names ran together):
// such a volume is never attached, grown or deleted as one container's.
base::Status CheckVolumeNotShared(int64_t container_id, const std::string& storage);
base::Status UpdateVolumeRow(int64_t container_id, const std::string& name, const std::string& path, int64_t size);
base::Status DeleteVolumeRow(int64_t container_id, const std::string& name);

// Mounts an attached volume at another path inside the container (its disk
// device's path). name and path must pass the volume rules.
base::Status MoveVolumeMount(const std::string& host, const std::string& container, const std::string& name,
                             const std::string& path);

}  // namespace containerops
