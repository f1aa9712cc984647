/*
 * Writes the agent's output with raw write calls and no stdio buffering. One mutex serialises
 * every writer of standard output and also guards line_open. PrintLine uses line_open to start on
 * a fresh line. The error helpers print and then call _Exit(1), which skips destructors and atexit
 * handlers.
 */
#include "agent/output.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vm {
namespace {

std::mutex out_mu;
bool line_open = false;  // the last byte written was not a line break

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more; nothing better to do
    s.remove_prefix(size_t(n));
  }
}

void PrintLocked(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
  // Empty text leaves line_open as it was.
  if (!text.empty()) line_open = text.back() != '\n';
}

}  // namespace

void Print(std::string_view text) {
  std::lock_guard lock(out_mu);
  PrintLocked(text);
}

// Standard error is written without the mutex, so its chunks can interleave with each other.
void ToStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void PrintLine(std::string_view line) {
  std::lock_guard lock(out_mu);
  if (line_open) PrintLocked("\n");
  PrintLocked(line);
  PrintLocked("\n");
}

void Info(std::string_view stage) { Print(fmt::format("\n{}[94mTavrinx{}[0m> {}\n", '\x1b', '\x1b', stage)); }

void Err(const base::Error& err, std::source_location where) {
  std::string_view file = where.file_name();
  // Only the base name is kept, so "agent/qmp.cpp" prints as "qmp.cpp#<line>".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.empty())
    Print(fmt::format("\nError: {}\n", err.message()));
  else
    Print(fmt::format("\nError: {} ({}#{})\n", err.message(), file, where.line()));
  // Output was already written with write(), so skipping the stdio flush at exit loses nothing.
  std::_Exit(1);
}

void Error(std::string_view message) {
  Print(fmt::format("\nError: {}\n", message));
  std::_Exit(1);
}

void Fatal(std::string_view text) {
  base::LogLine(text);
  std::_Exit(1);
}

int64_t ToInt64(std::string_view text) {
  if (text.empty()) return 0;
  auto v = base::ParseInt(text);
  if (!v) {
    base::Logf("failed to convert string '{}' to int64", text);
    return 0;
  }
  return *v;
}

}  // namespace vm
