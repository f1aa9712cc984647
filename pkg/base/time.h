// Time helpers. Code that reads the clock takes a Clock so tests can move it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace base {

using Clock = std::function<int64_t()>;  // Unix seconds

int64_t UnixNow();
int64_t UnixNowNanos();
inline Clock SystemClock() { return UnixNow; }

// strftime of a Unix time in local time or UTC.
std::string FormatLocal(int64_t unix_seconds, const char* fmt);
std::string FormatUTC(int64_t unix_seconds, const char* fmt);

}  // namespace base
