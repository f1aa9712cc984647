#include "panel/services/tasks_create.h"

#include "panel/services/tasks/manager.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace services {

namespace {

base::Result<TaskResponse> Create(tasks::AddTaskRequest req, const std::string& script) {
  req.Cmd = base::Base64Encode(script);
  auto r = tasks::GetManager().CreateTask(req);
  if (!r) return base::Fail(r.error().Wrap("task creation failed"));
  return TaskResponse{r->Id,    r->Desc,   r->Type,    r->Server,   r->Owner,
                      r->Admin, r->Status, r->Started, r->Finished, r->Percent};
}

}  // namespace

base::Result<TaskResponse> CreateTaskWithVars(const std::string& type, const std::string& desc, const std::string& node,
                                              const std::string& owner, int block_pct, const std::string& admin,
                                              const std::string& script, const std::string& status,
                                              const std::string& blocker, const std::string& vars) {
  tasks::AddTaskRequest req;
  req.Desc = desc;
  req.Owner = owner;
  req.Admin = admin;
  req.Status = status;
  req.Type = type;
  req.Server = node;
  req.Blocker = blocker;
  req.BlockPct = block_pct;
  req.Vars = vars;
  return Create(std::move(req), script);
}

base::Result<TaskResponse> CreateTaskWithSecrets(const std::string& type, const std::string& desc,
                                                 const std::string& node, const std::string& owner,
                                                 const std::string& admin, const std::string& script,
                                                 const std::string& vars, const tasks::TaskSecrets& secrets) {
  tasks::AddTaskRequest req;
  req.Desc = desc;
  req.Owner = owner;
  req.Admin = admin;
  req.Status = tasks::kScheduled;
  req.Type = type;
  req.Server = node;
  req.Vars = vars;
  req.Secrets = secrets;
  return Create(std::move(req), script);
}

base::Result<TaskResponse> CreateTask(const std::string& type, const std::string& desc, const std::string& node,
                                      const std::string& owner, const std::string& admin, const std::string& script) {
  return CreateTaskWithVars(type, desc, node, owner, 0, admin, script, tasks::kScheduled, "", "");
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
