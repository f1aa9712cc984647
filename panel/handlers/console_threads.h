// What the shell and container consoles share. Their own threads: a
// console's last act hands its thread here, and the next console to open (or
// Shutdown) joins it, so none is ever detached.
#pragma once

#include <cstddef>
#include <thread>

#include "panel/services/console/console.h"

namespace handlers {

void RetireConsoleThread(std::thread t);
void JoinRetiredConsoleThreads();

// Far more than anyone types or pastes; a browser that sends faster than
// the console's peer takes it is cut off instead of growing the queue
// without end.
inline constexpr size_t kMaxQueuedInput = 16 << 20;

// The registry a console's options name, or the process's own.
inline console::Registry& RegistryOf(console::Registry* r) { return r ? *r : console::GetRegistry(); }

}  // namespace handlers
