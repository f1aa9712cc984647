// The task routes: the listing of the tasks an account may see, one task's
// log, and cancel. Each route has its own rule for accounts that can create
// resources (listing: tasks of their VMs and their own container tasks; log:
// tasks of their VMs; cancel: tasks run on their behalf).
#pragma once

#include <string>

#include "panel/handlers/apiv1/context.h"
#include "panel/services/taskops/taskops.h"

namespace apiv1 {

struct TaskRouteOptions {
  std::string log_dir = "/etc/tavrinx/tasks";  // the runner's log files, one per task id
  taskops::Engine engine = taskops::DefaultEngine();
};

// "/api/v1/tasks[/]" -> ListTasks, "/api/v1/tasks/<id>/log" -> GetTaskLog,
// "/api/v1/tasks/<id>/cancel" -> HandleTaskAction, else 404.
void HandleTaskRoute(net::Request& r, net::ResponseWriter& w, Context& ctx, const TaskRouteOptions& o = {});
void ListTasks(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetTaskLog(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& id_piece,
                const TaskRouteOptions& o = {});
void HandleTaskAction(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& id_piece,
                      const TaskRouteOptions& o = {});
// The envelope error of a cancel failure.
void WriteTaskActionError(net::ResponseWriter& w, const base::Error& err);

}  // namespace apiv1
