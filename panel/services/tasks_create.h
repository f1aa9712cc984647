// The task facade through which VM, container, ISO and node operations
// create, cancel and watch tasks, and the writer of stage markers. Task
// descriptions and variables come from panel/services/tasks/descriptions.h.
#pragma once

#include <cstdint>
#include <string>

#include "panel/services/tasks/protocol.h"
#include "pkg/base/error.h"

namespace services {

struct TaskResponse {
  int64_t Id = 0;
  std::string Desc, Type, Server, Owner, Admin, Status;
  int64_t Started = 0, Finished = 0;
  int Percent = 0;
};

// Queues script for node and waits until the engine has stored it; a
// "Scheduled" task is answered "In Progress" with its start time. Errors
// read "task creation failed: ...".
base::Result<TaskResponse> CreateTaskWithVars(const std::string& type, const std::string& desc, const std::string& node,
                                              const std::string& owner, int block_pct, const std::string& admin,
                                              const std::string& script, const std::string& status,
                                              const std::string& blocker, const std::string& vars);
// CreateTaskWithVars with status "Scheduled" and no blocker, whose script
// reads secrets (a password it writes on the node): each reaches the script
// on its standard input as the shell variable tasks::SecretVariable(name),
// and none is stored, logged or put on a command line.
base::Result<TaskResponse> CreateTaskWithSecrets(const std::string& type, const std::string& desc,
                                                 const std::string& node, const std::string& owner,
                                                 const std::string& admin, const std::string& script,
                                                 const std::string& vars, const tasks::TaskSecrets& secrets);
base::Result<TaskResponse> CreateTask(const std::string& type, const std::string& desc, const std::string& node,
                                      const std::string& owner, const std::string& admin, const std::string& script);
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
