// The task facade through which VM, container, ISO and node operations
// submit, cancel and watch tasks, and the writer of stage markers. Task
// descriptions and variables come from panel/services/tasks/descriptions.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "panel/models/models.h"
#include "panel/services/tasks/task.h"
#include "pkg/base/error.h"

namespace services {

// Queues req with the engine SetTaskSubmitter chose and answers the row the
// engine stored: a "Scheduled" task is answered "In Progress" with its start
// time. The process's engine's errors read "task creation failed: ...".
base::Result<models::Task> SubmitTask(const tasks::AddTaskRequest& req);
// Stands in for the process's engine (null restores it): its answers and
// errors reach SubmitTask's callers as they are. Tests point it at an engine
// or a fake of their own before the services run.
using TaskSubmitter = std::function<base::Result<models::Task>(const tasks::AddTaskRequest&)>;
void SetTaskSubmitter(TaskSubmitter submitter);
base::Status CancelTask(int64_t id);
// The task event stream's watch hook.
void WatchTask(int64_t task_id, const std::string& session_id, const std::string& username, const std::string& level,
               const std::string& admin);

// Appends one stage announcement: a newline and
//   printf '\n\033[94mTavrinx\033[0m> %s\n' '<stage>';
// which prints an empty line and the stage marker line. Each call adds the
// marker text the engine counts exactly once.
void AddCmdInfo(std::string& script, const std::string& stage);

}  // namespace services
