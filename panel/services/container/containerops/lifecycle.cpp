/*
 * Turns start, stop, restart, delete and image-update requests into queued "ct" tasks on the
 * container's node, and writes an audit row for each task it queues. A request first resolves an
 * ActionTarget, either by name through ContainerRowForAction, which refuses a name held on several
 * nodes, or by id. It then looks up the owning username and builds the bash script, and Enqueue
 * submits the task and logs it. Start, stop and restart differ only in their LifecycleAction
 * (description, stage prompt, error word, script body) and share RunLifecycleOn. Audit rows take
 * their date from the replaceable now_unix clock.
 */
#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/queries.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/task.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"

namespace containerops {

int64_t DefaultNowUnix() { return base::UnixNow(); }
// Clock that AuditLogContainer reads for each row's date; assigning another function changes those
// dates, while ContainerConsoleAudit reads base::UnixNow directly.
std::function<int64_t()> now_unix = DefaultNowUnix;

namespace {

// host becomes the task's Server, owner_id is containers.user_id and is resolved to the task
// Owner, and row supplies the Name and ID used for the script, the vars and the audit row.
struct ActionTarget {
  std::string host;
  int64_t owner_id = 0;
  container::ListedContainer row;
};

// Only the cause's message text is carried over; the result is tagged ErrContainerNotFound, so
// callers can test for not-found whatever the cause was.
base::Error ContainerNotFound(const base::Error& cause) {
  return base::Errorf("{}: {}", ErrContainerNotFound.text, cause.message()).With(ErrContainerNotFound);
}

// The container a lifecycle request names. A name is unique on one node
// only: when several nodes hold it, the request is refused, since acting on
// whichever row comes first could stop or delete someone else's container.
base::Result<ActionTarget> ContainerRowForAction(const std::string& name) {
  // An empty name fails with ErrNameRequired before any query runs.
  if (name.empty()) return base::Fail(ErrNameRequired);
  // No container a route may act on bears a name outside the rule (one left
  // from before the rule, such as "--all", is reached by its id alone).
  if (!container::ValidContainerName(name)) return base::Fail(ContainerNotFound(InvalidNameError(name)));
  // LIMIT 2 is enough to tell one row from several, and the ORDER BY makes row 0 the lowest id;
  // the LEFT JOIN with COALESCE yields '' as host when the node row is missing.
  auto rows = db::Query(
      "SELECT c.container_id, COALESCE(n.hostname, ''), c.user_id FROM containers c LEFT JOIN nodes n ON "
      "n.id = c.node_id WHERE c.name = ? ORDER BY c.container_id LIMIT 2",
      name);
  // A failed query is reported as not found too, with the database error as the cause.
  if (!rows) return base::Fail(ContainerNotFound(rows.error()));
  if (rows->rows.empty()) return base::Fail(ContainerNotFound(base::Error(db::ErrNoRows)));
  if (rows->rows.size() > 1)
    return base::Fail(base::Errorf("container name {} is ambiguous: it exists on several nodes", db::Quote(name))
                          .With(ErrAmbiguousName));
  ActionTarget t;
  t.host = rows->rows[0][1].Text();
  t.owner_id = rows->rows[0][2].Int();
  // The full row is reloaded by the id found; a failure here is wrapped with the name but not
  // tagged not-found.
  auto row = LoadListedContainerByID(rows->rows[0][0].Int());
  if (!row) return base::Fail(row.error().Wrap(fmt::format("load container {}", name)));
  t.row = std::move(*row);
  return t;
}

// The username becomes the task Owner and, when no actor is given, the Admin; an empty stored
// username is refused rather than queued.
base::Result<std::string> OwningUsername(int64_t owner_id) {
  auto name = db::Get<std::string>("SELECT username FROM users WHERE id = ?", owner_id);
  if (!name) return base::Fail(name.error().Wrap(fmt::format("look up owning user {}", owner_id)));
  if (name->empty()) return base::Fail("user {} has empty username", owner_id);
  return name;
}

// For example, op "StartAsync" yields the ErrEmptyLifecycleScript text followed by ": StartAsync",
// tagged so callers can match it.
base::Error WrapLifecycleScriptMissing(const std::string& op) {
  return base::Errorf("{}: {}", ErrEmptyLifecycleScript.text, op).With(ErrEmptyLifecycleScript);
}

// Container id 42 gives the vars {"container_id":42}.
std::string IdVars(int64_t container_id) {
  return boost::json::serialize(boost::json::object{{"container_id", container_id}});
}

// Queues script as a "ct" task for the container's node and writes the
// audit row.
base::Result<LifecycleActionResult> Enqueue(const ActionTarget& t, const std::string& owner, const std::string& actor,
                                            const std::string& desc, const std::string& script, const std::string& vars,
                                            const std::string& audit, const std::string& what) {
  // The audit row is written only after SubmitTask succeeds, so it carries the new task id; an
  // audit insert failure is only logged and does not fail the request.
  auto task = services::SubmitTask({.Type = "ct",
                                    .Desc = desc,
                                    .Server = t.host,
                                    .Owner = owner,
                                    .Admin = actor.empty() ? owner : actor,
                                    .Script = script,
                                    .Vars = vars});
  if (!task) return base::Fail(task.error().Wrap(fmt::format("enqueue {} task", what)));
  AuditLogContainer(t.row.Name, audit, task->ID);
  return LifecycleActionResult{std::move(*task), t.row};
}

// desc builds both the task description and the audit text, and body builds the commands that
// StagedScript wraps with the stage prompt and a closing "Complete".
struct LifecycleAction {
  std::string (*desc)(std::string_view name);
  const char* stage;  // the stage prompt of the action
  const char* word;   // in "enqueue %s task"
  std::string (*body)(const std::string&);
};

// Taking the lookup result instead of a name lets the name and id routes share this path; a lookup
// error is passed through unchanged.
base::Result<LifecycleActionResult> RunLifecycleOn(const LifecycleAction& a, base::Result<ActionTarget> t,
                                                   const std::string& actor) {
  if (!t) return base::Fail(t.error());
  auto owner = OwningUsername(t->owner_id);
  if (!owner) return base::Fail(owner.error());
  const std::string& name = t->row.Name;
  std::string script = StagedScript(a.stage, a.body(name));
  std::string desc = a.desc(name);
  return Enqueue(*t, *owner, actor, desc, script, IdVars(t->row.ID), desc, a.word);
}

base::Result<LifecycleActionResult> RunLifecycle(const LifecycleAction& a, const std::string& name,
                                                 const std::string& actor) {
  return RunLifecycleOn(a, ContainerRowForAction(name), actor);
}

// The container of an id: no name lookup, so a same-named container of
// another node (anyone's) neither blocks nor replaces it.
base::Result<ActionTarget> ContainerRowByID(int64_t id) {
  // Ids of 0 or below fail here without touching the database.
  if (id < 1) return base::Fail("container_id is required");
  auto row = LoadListedContainerByID(id);
  if (!row) return base::Fail(ContainerNotFound(row.error()));
  if (row->NodeHostname.empty()) return base::Fail("container {} has no node hostname", id);
  ActionTarget t;
  t.host = row->NodeHostname;
  t.owner_id = row->UserID;
  t.row = std::move(*row);
  return t;
}

// Shared by RestartAsync and RestartByIDAsync, so both queue the same description and script.
const LifecycleAction kRestart{tasks::DescRestartContainer, "Restarting container", "restart", BuildRestartScriptBody};

}  // namespace

base::Result<container::ListedContainer> LoadListedContainerByID(int64_t id) {
  auto c = db::Get<container::ListedContainer>(
      std::string(container::kListedContainerSelect) + " WHERE c.container_id = ?", id);
  if (!c) return base::Fail(c.error().Wrap(fmt::format("load container {}", id)));
  return c;
}

base::Result<container::ListedContainer> LoadListedContainerByName(const std::string& name) {
  auto c = container::LoadContainerByName(name);
  if (!c) return base::Fail(c.error().Wrap(fmt::format("load container {}", name)));
  return c;
}

// Only the start route checks that its full script is non-empty, and it does so before any lookup;
// stop and restart go straight to RunLifecycle.
base::Result<LifecycleActionResult> StartAsync(const std::string& name, const std::string& actor) {
  if (BuildStartScript(name).empty()) return base::Fail(WrapLifecycleScriptMissing("StartAsync"));
  return RunLifecycle({tasks::DescStartContainer, "Starting container", "start", BuildStartScriptBody}, name, actor);
}

base::Result<LifecycleActionResult> StopAsync(const std::string& name, const std::string& actor) {
  return RunLifecycle({tasks::DescStopContainer, "Stopping container", "stop", BuildStopScriptBody}, name, actor);
}

base::Result<LifecycleActionResult> RestartAsync(const std::string& name, const std::string& actor) {
  return RunLifecycle(kRestart, name, actor);
}

base::Result<LifecycleActionResult> RestartByIDAsync(int64_t container_id, const std::string& actor) {
  return RunLifecycleOn(kRestart, ContainerRowByID(container_id), actor);
}

// Delete builds its own script rather than using StagedScript, and its audit text is the fixed
// "Delete container via API" instead of the description.
base::Result<LifecycleActionResult> DeleteAsync(const std::string& name, const std::string& actor) {
  auto t = ContainerRowForAction(name);
  if (!t) return base::Fail(t.error());
  auto owner = OwningUsername(t->owner_id);
  if (!owner) return base::Fail(owner.error());
  // A failed create removed the folders it made: any that stand now are
  // not this container's (its create was refused for them).
  std::string script = BuildDeleteScript(name, t->row.Status != "failed");
  // The empty-script check comes after both lookups, so a missing container or user is reported
  // first.
  if (script.empty()) return base::Fail(WrapLifecycleScriptMissing("DeleteAsync"));
  return Enqueue(*t, *owner, actor, tasks::DescDeleteContainer(name), script, IdVars(t->row.ID),
                 "Delete container via API", "delete");
}

base::Result<std::string> BuildUpdateImageTaskVars(int64_t container_id) { return IdVars(container_id); }

// The node hostname is read in a second query with COALESCE, so a container whose node row is gone
// yields '' and is refused; the script depends only on the image, not on the container's name.
base::Result<LifecycleActionResult> UpdateImageAsync(int64_t container_id, const std::string& actor) {
  if (container_id < 1) return base::Fail("container_id is required");
  auto row = LoadListedContainerByID(container_id);
  if (!row) return base::Fail(ContainerNotFound(row.error()));
  ActionTarget t;
  t.row = std::move(*row);
  auto host = db::Get<std::string>(
      "SELECT COALESCE(n.hostname, '') FROM containers c LEFT JOIN nodes n ON n.id = c.node_id WHERE "
      "c.container_id = ?",
      container_id);
  if (!host) return base::Fail(ContainerNotFound(host.error()));
  if (host->empty()) return base::Fail("container {} has no node hostname", container_id);
  t.host = *host;
  auto owner = OwningUsername(t.row.UserID);
  if (!owner) return base::Fail(owner.error());
  std::string script = BuildUpdateImageScript(t.row.Image);
  if (script.empty()) return base::Fail(WrapLifecycleScriptMissing("UpdateImageAsync"));
  auto vars = BuildUpdateImageTaskVars(container_id);
  // The vars are the same {"container_id": id} JSON the other lifecycle actions use.
  if (!vars) return base::Fail(vars.error().Wrap("marshal update-image task vars"));
  return Enqueue(t, *owner, actor, tasks::DescUpdateImage(t.row.Name), script, *vars, "Update image via API",
                 "update-image");
}

// A task_id of 0 means no task, and the row is then written without the task_id column; insert
// failures in either branch are logged, never returned.
void AuditLogContainer(const std::string& container, const std::string& action, int64_t task_id) {
  int64_t now = now_unix();
  if (task_id != 0) {
    if (auto r = db::Exec("INSERT INTO logs_vmaction (date, object, action, task_id) VALUES (?, ?, ?, ?)", now,
                          container, action, task_id);
        !r)
      base::Logf("containerops: audit log {} for {} (task {}): {}", db::Quote(action), container, task_id,
                 r.error().message());
    return;
  }
  if (auto r = db::Exec("INSERT INTO logs_vmaction (date, object, action) VALUES (?, ?, ?)", now, container, action);
      !r)
    base::Logf("containerops: audit log {} for {}: {}", db::Quote(action), container, r.error().message());
}

// Action "exec" with detail "bash" is stored as "exec bash"; the error column is always written as
// an empty string.
void ContainerConsoleAudit(const std::string& username, const std::string& container, const std::string& action,
                           const std::string& detail) {
  std::string text = detail.empty() ? action : action + " " + detail;
  if (auto r = db::Exec("INSERT INTO logs_vmaction (username, object, action, error, date) VALUES (?, ?, ?, ?, ?)",
                        username, container, text, "", base::UnixNow());
      !r)
    base::Logf("containerops: container console audit {} for {}/{}: {}", db::Quote(action), username, container,
               r.error().message());
}

}  // namespace containerops
