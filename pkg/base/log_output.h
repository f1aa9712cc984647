// Where the process logger's lines go. Apart from log.h so that the few
// places that redirect the logger do not touch everything that logs.
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Where formatted lines ("2006/01/02 15:04:05 text\n") go instead of
// standard error. The output is called under the logger's lock, one line at
// a time, and must not log; an empty one restores standard error.
using LogOutput = std::function<void(std::string_view line)>;
void SetLogOutput(LogOutput out);

}  // namespace base
