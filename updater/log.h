// The updater's log: every line on standard error as "[tavrinx-updater] ",
// the local date and time ("2006/01/02 15:04:05 ") and the text. Stage lines
// are machine-readable: "step=<name>" and blank-separated key=value pairs.
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace updater {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests take the lines instead of standard error; an empty sink restores it.
void SetLogSink(std::function<void(const std::string& line)> sink);

using StepPairs = std::initializer_list<std::string_view>;

// "step=name k1=v1 k2=v2"; a trailing key without a value is dropped.
std::string FormatStep(std::string_view name, StepPairs kv);
void Step(std::string_view name, StepPairs kv = {});

// A value that holds a blank, tab, newline or double quote is written as a
// double-quoted string with backslash escapes; any other value unchanged.
std::string StepValue(std::string_view v);
std::string Quote(std::string_view v);

// The short duration form: 10s, 10m0s, 1h0m0s, 1.5s, 250ms.
std::string FormatDuration(std::chrono::milliseconds d);

// The first n bytes of s.
inline std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace updater
