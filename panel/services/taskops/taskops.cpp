#include "panel/services/taskops/taskops.h"

#include "panel/db/db.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks_create.h"

namespace taskops {

namespace {

bool Live(const std::string& status) {
  return status == tasks::kScheduled || status == tasks::kPending || status == tasks::kInProgress;
}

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
    if (base::Is(task.error(), db::ErrNoRows)) return base::Fail(ErrTaskNotFound);
    return base::Wrap(task, "load task");
  }

  bool allowed = user->Level == "admin"    ? true
                 : user->CanCreate         ? task->Admin == user->Username
                                           : task->Owner == user->Username;
  if (!allowed) return base::Fail(ErrAccessDenied);
  if (task->Status == tasks::kComplete || task->Status == tasks::kFailed)
    return base::Fail(ErrTaskAlreadyFinished);

  bool held = false;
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
    res = db::Exec("UPDATE tasks SET status = ? WHERE id = ? AND finished = 0 AND status IN (?)", tasks::kCancelled,
                   id, db::List{{tasks::kScheduled, tasks::kPending, tasks::kInProgress}});
  } else {
    res = db::Exec(
        "UPDATE tasks SET status = ?, finished = ? WHERE id = ? AND finished = 0 AND status IN (?)",
        tasks::kCancelled, engine.now(), id,
        db::List{{tasks::kScheduled, tasks::kPending, tasks::kInProgress, tasks::kCancelled}});
  }
  if (!res) return base::Wrap(res, "update task");
  return id;
}

}  // namespace taskops
