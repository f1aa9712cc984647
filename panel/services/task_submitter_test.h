// Points services::SubmitTask at a test's own engine or fake for as long as
// the object lives, so a failed assertion never leaves the next test queuing
// on an engine that is gone.
#pragma once

#include <utility>

#include "panel/db/db.h"
#include "panel/services/tasks_create.h"

namespace services::testing {

// What the engine does first with a queued task, without running it: its
// row, stored "Scheduled", as it reads back.
inline base::Result<models::Task> StoreTask(const tasks::AddTaskRequest& r) {
  auto id = db::Insert("tasks", {{"description", r.Desc},
                                 {"task_type", r.Type},
                                 {"node", r.Server},
                                 {"owner", r.Owner},
                                 {"admin", r.Admin},
                                 {"status", "Scheduled"},
                                 {"cmd", r.Script},
                                 {"vars", r.Vars}});
  if (!id) return base::Fail(id.error());
  return db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", *id);
}

class ScopedTaskSubmitter {
 public:
  explicit ScopedTaskSubmitter(TaskSubmitter submitter) { SetTaskSubmitter(std::move(submitter)); }
  ~ScopedTaskSubmitter() { SetTaskSubmitter(nullptr); }
  ScopedTaskSubmitter(const ScopedTaskSubmitter&) = delete;
  ScopedTaskSubmitter& operator=(const ScopedTaskSubmitter&) = delete;
};

}  // namespace services::testing
