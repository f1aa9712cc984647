// The completion hooks: what the panel's database and the browsers' views
// learn when a node task ends. RegisterCompletionHooks puts every hook into
// the engine's lookup table; the loop then calls the one a task's type and
// description select, once, with its final status, before that status is
// stored and published. A hook never changes the status and only logs its
// failures; it must not create, watch or wait for a task.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"

namespace tasks {

// Registers every completion hook. The process's engine (GetManager) does
// this on first use; tests register them before they make an engine of
// their own. The container hooks' node commands go through
// services::Nodes().
void RegisterCompletionHooks();

// Removes a deleted VM's stored metrics (set by the metrics service at
// start-up; unset, nothing is removed).
void SetVMDeleteStatsHook(std::function<base::Status(const std::string& vm)> hook);

}  // namespace tasks
