// The steps every VM operation shares: the guards, the shutdown mark and
// ARP writes, the audit row and the queuing of one task.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/tasks/task.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/log.h"

namespace vmops {

// Callers test for db::ErrNoRows before using this, so a missing row keeps its own error and only
// other failures become ErrDatabase.
base::Error DbError(const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", ErrDatabase.text, cause.message())).With(ErrDatabase);
}

base::Error WrapDB(std::string_view context, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}: {}", ErrDatabase.text, context, cause.message())).With(ErrDatabase);
}

// The tasks.owner column holds the VM's username, as QueueVMTask submits it, not the account. Any
// one Scheduled or Pending task that is not marked nonblocking blocks; tasks in any other status
// do not count.
base::Result<bool> HasBlockingTask(const std::string& vm) {
  auto n = db::Get<int64_t>(
      "SELECT COUNT(*) FROM tasks WHERE owner = ? AND nonblocking = 0 AND status IN ('Scheduled', 'Pending')", vm);
  if (!n) return base::Fail(DbError(n.error()));
  return *n > 0;
}

// Reads the account that owns the VM from its row. A missing row is ErrVMNotFound rather than a
// database error.
base::Result<std::string> GetOwner(const std::string& vm) {
  auto owner = db::Get<std::string>("SELECT owner FROM vm WHERE username = ?", vm);
  if (!owner) {
    if (base::Is(owner.error(), db::ErrNoRows)) return base::Fail(ErrVMNotFound);
    return base::Fail(DbError(owner.error()));
  }
  return *owner;
}

// A failure is only logged and never returned, so the operation that called it goes on.
void ResetARPForStart(const std::string& vm) {
  if (auto r = db::Exec("UPDATE vm SET status_arp = 0 WHERE username = ?", vm); !r)
    base::Logf("vmops: reset status_arp for {}: {}", vm, r.error().message());
}

// The column holds no NULL: the empty text is the same "no mark" to its
// only reader, the node monitor's restart of crashed VMs.
void ClearShutdownByUser(const std::string& vm) {
  // Like the other shutdown-mark writes, a failed update is only logged.
  if (auto r = db::Exec("UPDATE vm SET shutdown_by_user = '' WHERE username = ?", vm); !r)
    base::Logf("vmops: clear shutdown_by_user for {}: {}", vm, r.error().message());
}

// Stores mark exactly as given; an empty mark is written the same way as a clear.
void MarkShutdownByUser(const std::string& vm, const std::string& mark) {
  if (auto r = db::Exec("UPDATE vm SET shutdown_by_user = ? WHERE username = ?", mark, vm); !r)
    base::Logf("vmops: mark shutdown_by_user for {}: {}", vm, r.error().message());
}

// A task_id of 0 means the action queued no task, so that insert leaves the task_id column out and
// the row takes the column's default. Any other ID links the row to its task.
void AuditLog(const std::string& vm, const std::string& action, int64_t task_id) {
  base::Result<db::ExecResult> r;
  if (task_id == 0)
    r = db::Exec("INSERT INTO logs_vmaction (object, action, date) VALUES (?, ?, ?)", vm, action, db::UnixTimestamp());
  else
    r = db::Exec("INSERT INTO logs_vmaction (object, action, date, task_id) VALUES (?, ?, ?, ?)", vm, action,
                 db::UnixTimestamp(), task_id);
  // A lost audit row is logged with the action quoted and does not fail the operation that wrote
  // it.
  if (!r) base::Logf("vmops: audit log {} for {} (task {}): {}", db::Quote(action), vm, task_id, r.error().message());
}

base::Result<models::Task> QueueVMTask(const models::VM& vm, const std::string& desc, const std::string& audit,
                                       const std::string& script, const std::string& vars,
                                       const std::string& task_error, const tasks::TaskSecrets& secrets) {
  // The owner is read again from the stored row rather than taken from vm.Owner, and it becomes
  // the task's Admin. The task's Owner is the VM username, which is the field HasBlockingTask
  // counts by.
  auto owner = GetOwner(vm.Username);
  if (!owner) return base::Fail(owner.error());
  auto task = services::SubmitTask({.Type = "vm",
                                    .Desc = desc,
                                    .Server = vm.Node,
                                    .Owner = vm.Username,
                                    .Admin = *owner,
                                    .Script = script,
                                    .Vars = vars,
                                    .Secrets = secrets});
  if (!task) {
    // With no task_error given, the failure is reported as a database error.
    if (task_error.empty()) return base::Fail(DbError(task.error()));
    return base::Fail(task.error().Wrap(task_error));
  }
  // The audit row is written only once the task exists, so it can carry the task ID. A failed
  // submit therefore leaves no audit row.
  AuditLog(vm.Username, audit, task->ID);
  return task;
}

}  // namespace vmops
