// Unix stream sockets with time limits, for the agent's local peers (QEMU's
// sockets and the console logger).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vm {

// A connected, non-blocking socket, or "dial unix <path>: <cause>".
base::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds limit);
// poll() on one descriptor until the limit; >0 ready, 0 timed out.
int WaitFor(int fd, short events, std::chrono::milliseconds limit);
// Writes all bytes to a non-blocking socket within the limit; false when it
// could not (the peer may then hold part of them).
bool WriteWithin(int fd, std::string_view data, std::chrono::milliseconds limit);

}  // namespace vm
