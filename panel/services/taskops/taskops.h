// The write actions on tasks that the API offers: cancel. A live task is
// handed to the task engine, which stops its script and writes the final
// row; the rules below keep the row honest when the engine and the request
// race.
#pragma once

#include <cstdint>
#include <functional>

#include "panel/models/models.h"
#include "pkg/base/error.h"

namespace taskops {

inline const base::Sentinel ErrTaskIDRequired{"Task ID is required"};
inline const base::Sentinel ErrInvalidTaskID{"Invalid task ID"};
inline const base::Sentinel ErrTaskNotFound{"Task not found"};
inline const base::Sentinel ErrAccessDenied{"Access denied"};
inline const base::Sentinel ErrTaskAlreadyFinished{"Task has already finished"};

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

}  // namespace taskops
