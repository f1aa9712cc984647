// The consoles' own threads: a console's last act hands its thread here, and
// the next console to open (or Shutdown) joins it, so none is ever detached.
#pragma once

#include <thread>

namespace handlers {

void RetireConsoleThread(std::thread t);
void JoinRetiredConsoleThreads();

}  // namespace handlers
