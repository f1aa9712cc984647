// Test double for the task engine: stands in for it through
// services::SetTaskSubmitter for its life, records every task asked for, and
// stores a tasks row for it (status "In Progress", as the engine answers a
// "Scheduled" task). Safe from the request threads of a route test. Tests
// only, header-only.
#pragma once

#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/task_submitter_test.h"

namespace containerops::testing {

class TaskRecorder {
 public:
  TaskRecorder()
      : submitter_([this](const tasks::AddTaskRequest& r) -> base::Result<models::Task> {
          std::lock_guard lock(mu_);
          if (refuse) return base::Fail("task creation failed: server not provided");
          queued.push_back(r);
          auto id = db::Insert("tasks", {{"description", r.Desc},
                                         {"status", "In Progress"},
                                         {"task_type", r.Type},
                                         {"node", r.Server},
                                         {"owner", r.Owner},
                                         {"admin", r.Admin}});
          if (!id) return base::Fail(id.error());
          return db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", *id);
        }) {}
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;

  // The tasks asked for since the last call.
  std::vector<tasks::AddTaskRequest> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(queued, {});
  }

  bool refuse = false;  // answer as an engine that cannot store the task
  // Every task asked for; read it directly only where no other thread asks.
  std::vector<tasks::AddTaskRequest> queued;

 private:
  std::mutex mu_;
  services::testing::ScopedTaskSubmitter submitter_;
};

}  // namespace containerops::testing
