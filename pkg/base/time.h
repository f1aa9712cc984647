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

// a / b rounded down rather than toward zero, so that a time before an
// interval's origin falls in the interval below it.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// strftime of a Unix time in local time or UTC.
std::string FormatLocal(int64_t unix_seconds, const char* fmt);
std::string FormatUTC(int64_t unix_seconds, const char* fmt);

}  // namespace base
