/*
 * Routes task submission either to a replaceable submitter, kept in a function-local static behind
 * a mutex, or to the process's task manager, whose errors are wrapped. Cancel and watch go to the
 * manager. Stage markers are appended to scripts as printf lines, with the stage single-quoted.
 */
#include "panel/services/tasks_create.h"

#include <mutex>

#include "panel/services/tasks/manager.h"
#include "pkg/base/shell.h"

namespace services {

namespace {

std::mutex& SubmitterMu() {
  static std::mutex mu;
  return mu;
}
TaskSubmitter& Submitter() {
  static TaskSubmitter s;
  return s;
}

}  // namespace

void SetTaskSubmitter(TaskSubmitter submitter) {
  std::lock_guard lock(SubmitterMu());
  Submitter() = std::move(submitter);
}

base::Result<models::Task> SubmitTask(const tasks::AddTaskRequest& req) {
  // The submitter is copied under the lock and called after the lock is released. A slow
  // submitter, or one that calls SetTaskSubmitter, therefore never holds the mutex.
  TaskSubmitter s;
  {
    std::lock_guard lock(SubmitterMu());
    s = Submitter();
  }
  if (s) return s(req);
  auto t = tasks::GetManager().CreateTask(req);
  if (!t) return base::Fail(t.error().Wrap("task creation failed"));
  return t;
}

base::Status CancelTask(int64_t id) { return tasks::GetManager().CancelTask(id); }

void WatchTask(int64_t task_id, const std::string& session_id, const std::string& username, const std::string& level,
               const std::string& admin) {
  tasks::GetManager().WatchTask(tasks::SSEWatcher{task_id, session_id, username, level, admin});
}

void AddCmdInfo(std::string& script, const std::string& stage) {
  script += "\nprintf '\\n\\033[94mTavrinx\\033[0m> %s\\n' " + base::ShellQuote(stage) + ";";
}

}  // namespace services
