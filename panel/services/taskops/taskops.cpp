/*
 * Decides who may see and cancel rows of the tasks table. Cancel checks the caller's rights, then
 * signals the engine for a live status or asks whether the engine still holds the task, and
 * updates the row only while it is still unfinished. VisibleTo builds one SQL condition per kind
 * of account, shared by Count and List; Get applies per-kind rules to one loaded row.
 * Non-administrators are kept away from node tasks, which are of type "server" and owned by the
 * node's host name.
 */
#include "panel/services/taskops/taskops.h"

#include "panel/db/db.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks_create.h"

namespace taskops {

namespace {

bool Live(const std::string& status) {
  return status == tasks::kScheduled || status == tasks::kPending || status == tasks::kInProgress;
}

// A node's own task (template downloads, node installs, CPU pins) is a
// "server" task the engine files under the node's own host name. Only
// administrators reach one: its output is the node's, and a VM or account
// sharing the host name must not inherit it.
constexpr const char* kNotNodeTask = "NOT (task_type = 'server' AND owner = node)";
bool NodeTask(const models::Task& t) { return t.TaskType == "server" && t.Owner == t.Node; }

}  // namespace

Engine DefaultEngine() {
  return {
      .cancel = services::CancelTask,
      .holds = [](int64_t id) { return tasks::GetManager().GetTask(id) != nullptr; },
      .now = [] { return db::UnixTimestamp(); },
  };
}

base::Result<int64_t> Cancel(int64_t id, const models::User* user, const Engine& engine) {
  if (id == 0) return base::Fail(ErrTaskIDRequired);
  if (!user) return base::Fail(ErrAccessDenied);

  auto task = db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", id);
  if (!task) {
    // A missing row answers ErrTaskNotFound; any other database error is wrapped and passed on.
    if (base::Is(task.error(), db::ErrNoRows)) return base::Fail(ErrTaskNotFound);
    return base::Wrap(task, "load task");
  }

  // The order matters. Administrators pass first; node tasks are refused before any ownership
  // check, so an account named like a node is denied. Accounts with CanCreate match on the task's
  // admin column, other accounts on its owner.
  bool allowed = user->Level == "admin" ? true
                 : NodeTask(*task)      ? false
                 : user->CanCreate      ? task->Admin == user->Username
                                        : task->Owner == user->Username;
  if (!allowed) return base::Fail(ErrAccessDenied);
  // "Cancelled" is not refused here: a repeat cancel continues to the update below.
  if (task->Status == tasks::kComplete || task->Status == tasks::kFailed) return base::Fail(ErrTaskAlreadyFinished);

  bool held = false;
  // For a live status, a successful engine cancel means the engine holds the run. For any other
  // status, such as "Cancelled", only holds is asked.
  if (Live(task->Status)) {
    auto st = engine.cancel(id);
    // Not held: the run ended meanwhile (its row is final by now) or no run
    // exists any more; a signal already pending is no error either.
    held = st.has_value();
  } else {
    held = engine.holds(id);
  }

  base::Result<db::ExecResult> res;
  if (held) {
    // Only the status changes; the engine writes the end. The finished = 0 condition leaves a row
    // the engine has already finalised untouched.
    res = db::Exec("UPDATE tasks SET status = ? WHERE id = ? AND finished = 0 AND status IN (?)", tasks::kCancelled, id,
                   db::List{{tasks::kScheduled, tasks::kPending, tasks::kInProgress}});
  } else {
    // No engine will end this row, so the finish time is set here. "Cancelled" is in the list so
    // that a row cancelled earlier but still unfinished gets its finish time. Zero affected rows
    // is not an error; id is returned either way.
    res = db::Exec("UPDATE tasks SET status = ?, finished = ? WHERE id = ? AND finished = 0 AND status IN (?)",
                   tasks::kCancelled, engine.now(), id,
                   db::List{{tasks::kScheduled, tasks::kPending, tasks::kInProgress, tasks::kCancelled}});
  }
  if (!res) return base::Wrap(res, "update task");
  return id;
}

namespace {

// The condition on the tasks table of what user may see, and its values.
struct Visible {
  std::string where;
  db::Args args;
};

Visible VisibleTo(const models::User& user) {
  // "1 = 1" keeps the caller's "WHERE " prefix valid without arguments.
  if (user.Level == "admin") return {"1 = 1", {}};
  if (user.CanCreate)
    return {
        "(task_type = 'vm' AND owner IN (SELECT username FROM vm WHERE owner = ?)) OR (task_type = 'ct' AND owner = ? "
        "AND EXISTS (SELECT 1 FROM containers WHERE user_id = ?))",
        {db::Value(user.Username), db::Value(user.Username), db::Value(user.ID)}};
  return {std::string("owner = ? AND ") + kNotNodeTask, {db::Value(user.Username)}};
}

}  // namespace

base::Result<int64_t> Count(const models::User& user) {
  auto v = VisibleTo(user);
  auto count = db::Shared().QueryArgs("SELECT COUNT(*) FROM tasks WHERE " + v.where, std::move(v.args), 1);
  if (!count) return base::Fail(count.error().Wrap("count tasks"));
  // An empty result counts as 0.
  return count->rows.empty() ? 0 : count->rows[0][0].Int();
}

base::Result<std::vector<models::Task>> List(const models::User& user, int64_t limit, int64_t offset) {
  auto v = VisibleTo(user);
  // limit and offset follow the condition's arguments, matching the placeholder order of LIMIT ?
  // OFFSET ?.
  v.args.push_back(limit);
  v.args.push_back(offset);
  auto rows = db::Shared().QueryArgs("SELECT * FROM tasks WHERE " + v.where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                     std::move(v.args), db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error().Wrap("load tasks"));
  std::vector<models::Task> out;
  auto map = db::ColumnMap<models::Task>(rows->columns);
  for (const auto& row : rows->rows) {
    auto t = db::ScanRecord<models::Task>(row, map, rows->columns);
    // One row that fails to scan fails the whole page.
    if (!t) return base::Fail(t.error().Wrap("load tasks"));
    out.push_back(std::move(*t));
  }
  return out;
}

base::Result<models::Task> Get(int64_t id, const models::User& user) {
  auto task = db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", id);
  // Any load failure, not only a missing row, answers ErrTaskNotFound.
  if (!task) return base::Fail(ErrTaskNotFound);
  if (user.Level == "admin") return task;
  if (NodeTask(*task)) return base::Fail(ErrTaskNotFound);
  if (user.CanCreate) {
    // Here accounts with CanCreate reach only "vm" tasks, whose owner is a VM user name looked up
    // in the vm table.
    if (task->TaskType != "vm") return base::Fail(ErrTaskNotFound);
    auto owner = db::Get<std::string>("SELECT owner FROM vm WHERE username = ?", task->Owner);
    // A failed lookup or a VM owned by someone else also answers not found.
    if (!owner || *owner != user.Username) return base::Fail(ErrTaskNotFound);
  } else if (task->Owner != user.Username) {
    return base::Fail(ErrTaskNotFound);
  }
  return task;
}

}  // namespace taskops
