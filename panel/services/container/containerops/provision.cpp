/*
 * Creates a container: Provision validates the request, fills in the default pool and image,
 * resolves the node hostname and the owner's username, and checks the name is free on that node.
 * It then inserts a 'pending' row and submits a "ct" task whose vars come from BuildCreateTaskVars
 * and whose script comes from BuildCreateScript. If building the vars or submitting the task
 * fails, the new row is deleted. The result carries the task id and the row reloaded after the
 * insert.
 */
#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/naming/naming.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/task.h"
#include "pkg/base/log.h"

namespace containerops {

namespace json = boost::json;

base::Result<container::ListedContainer> LoadListedContainer(int64_t id) {
  auto c = db::Get<container::ListedContainer>(std::string(container::kListedContainerSelect) +
                                                   " WHERE c.container_id = ?",
                                               id);
  if (!c) return base::Fail(c.error().Wrap(fmt::format("load container {}", id)));
  return c;
}

// For example, id 7 with one volume adds a "volumes" array whose entry has its incus_volume name
// from StorageVolumeName(7, name); without volumes the key is left out.
base::Result<std::string> BuildCreateTaskVars(int64_t container_id, const ProvisionRequest& req) {
  json::object vars;
  vars["container_id"] = container_id;
  vars["node_id"] = req.NodeID;
  vars["user_id"] = req.UserID;
  vars["name"] = req.Name;
  vars["storage_pool"] = req.StoragePool;
  vars["image"] = req.Image;
  if (!req.Volumes.empty()) {
    json::array volumes;
    for (const auto& v : req.Volumes)
      volumes.push_back(json::object{{"name", v.Name},
                                     {"container_path", v.Path},
                                     {"size_bytes", v.SizeBytes},
                                     {"incus_volume", container::StorageVolumeName(container_id, v.Name)}});
    vars["volumes"] = std::move(volumes);
  }
  return json::serialize(vars);
}

base::Result<ProvisionResult> Provision(ProvisionRequest req) {
  if (req.Name.empty()) return base::Fail(ErrNameRequired);
  if (!container::ValidContainerName(req.Name)) return base::Fail(InvalidNameError(req.Name));
  if (req.NodeID < 1) return base::Fail(ErrNodeIDRequired);
  if (req.UserID < 1) return base::Fail(ErrUserIDRequired);
  // Defaults are filled into the by-value copy, so both the inserted row and the task vars carry
  // them.
  if (req.StoragePool.empty()) req.StoragePool = kDefaultStoragePool;
  if (req.Image.empty()) req.Image = kDefaultImage;

  auto host = db::Get<std::string>("SELECT hostname FROM nodes WHERE id = ?", req.NodeID);
  if (!host) {
    // A node id with no row is reported with the ErrContainerNotFound tag.
    if (base::Is(host.error(), db::ErrNoRows))
      return base::Fail(base::Errorf("{}: node {} not found", ErrContainerNotFound.text, req.NodeID)
                            .With(ErrContainerNotFound));
    return base::Fail(host.error().Wrap("look up node hostname"));
  }
  if (host->empty()) return base::Fail("node {} has empty hostname", req.NodeID);
  auto owner = db::Get<std::string>("SELECT username FROM users WHERE id = ?", req.UserID);
  if (!owner) return base::Fail(owner.error().Wrap(fmt::format("look up owning user {}", req.UserID)));
  if (owner->empty()) return base::Fail("user {} has empty username", req.UserID);
  // CheckFreeOnNode's name-taken error is re-tagged with this package's ErrNameTaken; other errors
  // pass through unchanged.
  if (auto free = naming::CheckFreeOnNode(*host, {req.Name}); !free) {
    if (base::Is(free.error(), naming::ErrNameTaken)) return base::Fail(free.error().With(ErrNameTaken));
    return base::Fail(free.error());
  }

  // incus_name is set to the same name, and created_at comes from the database's clock rather than
  // now_unix.
  auto inserted = db::Exec(
      "INSERT INTO containers (node_id, user_id, name, incus_name, status, storage_pool, image, auto_update, "
      "created_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?, CAST(strftime('%s','now') AS INTEGER))",
      req.NodeID, req.UserID, req.Name, req.Name, req.StoragePool, req.Image, req.AutoUpdate ? 1 : 0);
  if (!inserted) {
    // A unique-constraint failure on insert means another request took the name after the free
    // check, and it is reported as ErrNameTaken.
    if (base::Is(inserted.error(), db::ErrUniqueViolation))
      return base::Fail(
          base::Errorf("a container named {} already exists on this node", db::Quote(req.Name)).With(ErrNameTaken));
    return base::Fail(inserted.error().Wrap("insert container row"));
  }
  int64_t id = inserted->last_insert_id;
  if (id <= 0) return base::Fail("get last insert id: no id for the new row");
  // Best-effort cleanup: the delete's own result is ignored, so a failed delete leaves the pending
  // row behind.
  auto drop = [&] { (void)db::Exec("DELETE FROM containers WHERE container_id = ?", id); };

  auto vars = BuildCreateTaskVars(id, req);
  if (!vars) {
    drop();
    return base::Fail(vars.error().Wrap("build create task vars"));
  }
  // The actor is recorded as Admin, falling back to the owner when empty.
  std::string admin = req.Actor.empty() ? *owner : req.Actor;
  auto task = services::SubmitTask({.Type = "ct",
                                    .Desc = tasks::DescCreateContainer(req.Name),
                                    .Server = *host,
                                    .Owner = *owner,
                                    .Admin = admin,
                                    .Script = BuildCreateScript(id, req),
                                    .Vars = *vars});
  if (!task) {
    drop();
    return base::Fail(task.error().Wrap("enqueue create task"));
  }
  ProvisionResult out;
  out.TaskID = task->ID;
  // The task is already queued at this point, so a failed reload is only logged and the result
  // keeps the TaskID with a default Row.
  if (auto row = LoadListedContainer(id); row)
    out.Row = std::move(*row);
  else
    base::Logf("containerops: failed to loadListedContainer {} right after insert: {}", id, row.error().message());
  return out;
}

}  // namespace containerops
