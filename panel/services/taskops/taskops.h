// The task reads and writes that the API offers: the listing and one task as
// an account may see them, and cancel. A live task is
// handed to the task engine, which stops its script and writes the final
// row; the rules below keep the row honest when the engine and the request
// race.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "panel/models/models.h"
#include "pkg/base/error.h"

namespace taskops {

inline const base::Sentinel ErrTaskIDRequired{"Task ID is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidTaskID{"Invalid task ID", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTaskNotFound{"Task not found", base::Kind::kNotFound};
inline const base::Sentinel ErrAccessDenied{"Access denied", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrTaskAlreadyFinished{"Task has already finished", base::Kind::kAlreadyExists};

// The engine as Cancel sees it; the defaults are the process's engine.
struct Engine {
  // Signals a live task; tasks::ErrTaskNotFound when the engine does not
  // hold it.
  std::function<base::Status(int64_t id)> cancel;
  // Whether the engine still holds the task.
  std::function<bool(int64_t id)> holds;
  std::function<int64_t()> now;
};
Engine DefaultEngine();

// Cancels task id on behalf of user (none: access denied). Rules:
// administrators cancel any task, accounts that can create resources the
// tasks run on their behalf (admin), other accounts the tasks they own.
// "Complete" and "Failed" are refused; "Cancelled" is answered again.
//
// The row only ever changes while it is live (finished 0, a live status),
// so a task that ended while the request ran keeps its final status. A task
// the engine holds gets the status "Cancelled" and its end from the engine;
// a task the engine no longer holds (or never held: a row left by an
// earlier run) also gets its finish time here, since nothing else would
// ever end it and it would hold back its owner's pending tasks.
base::Result<int64_t> Cancel(int64_t id, const models::User* user, const Engine& engine = DefaultEngine());

// The tasks user may see: administrators every task; accounts that can
// create resources the tasks of their VMs (whoever ran them) and, while they
// own a container, their own container tasks; other accounts the tasks they
// own. Count gives how many there are in all, List one page of them, newest
// first; the listing reads the two apart, so that a failure names its step.
base::Result<int64_t> Count(const models::User& user);
base::Result<std::vector<models::Task>> List(const models::User& user, int64_t limit, int64_t offset);

// Task id when user may read it: administrators any, accounts that can
// create resources those of their VMs, other accounts their own.
// ErrTaskNotFound otherwise, so that nobody learns which ids exist.
base::Result<models::Task> Get(int64_t id, const models::User& user);

}  // namespace taskops
