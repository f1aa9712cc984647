// Test double for the task engine: replaces containerops::CreateTaskWithVars
// for its life, records every task asked for, and stores a tasks row for it
// (status "In Progress") so the operations can read it back. Safe from the
// request threads of a route test. Tests only, header-only.
#pragma once

#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"

namespace containerops::testing {

struct Queued {
  std::string type, desc, node, owner, admin, script, status, vars;
};

class TaskRecorder {
 public:
  TaskRecorder() : saved_(CreateTaskWithVars) {
    CreateTaskWithVars = [this](const std::string& type, const std::string& desc, const std::string& node,
                                const std::string& owner, int, const std::string& admin, const std::string& script,
                                const std::string& status, const std::string&,
                                const std::string& vars) -> base::Result<services::TaskResponse> {
      std::lock_guard lock(mu_);
      if (refuse) return base::Fail("task creation failed: server not provided");
      queued.push_back({type, desc, node, owner, admin, script, status, vars});
      auto id = db::Insert("tasks", {{"description", desc},
                                     {"status", "In Progress"},
                                     {"task_type", type},
                                     {"node", node},
                                     {"owner", owner},
                                     {"admin", admin}});
      if (!id) return base::Fail(id.error());
      services::TaskResponse r;
      r.Id = *id;
      return r;
    };
  }
  ~TaskRecorder() { CreateTaskWithVars = saved_; }
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;

  // The tasks asked for since the last call.
  std::vector<Queued> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(queued, {});
  }

  bool refuse = false;  // answer as an engine that cannot store the task
  // Every task asked for; read it directly only where no other thread asks.
  std::vector<Queued> queued;

 private:
  std::mutex mu_;
  createTaskFn saved_;
};

}  // namespace containerops::testing
