// The process-wide logger. Every line carries the "2006/01/02 15:04:05 "
// prefix; the component and the tags "[ERROR]", "[WARN]", "[DEBUG]" are part
// of the text, as the log digest maps them to syslog severities.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace base {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what the logger writes; returns the lines since the last call.
void CaptureLog(bool on);
std::vector<std::string> CapturedLog();

}  // namespace base
