// Child processes of the updater: systemctl, the release's system commands
// and the panel's smoke test. Standard output and standard error are
// collected together; standard input is /dev/null. A child runs in a process
// group of its own so that a time limit can kill everything it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace updater {

struct ProcessResult {
  std::string output;   // combined, as written
  base::Status status;  // "exit status 1", "signal: killed", "fork/exec x: ..."
  bool timed_out = false;
};

// argv[0] is looked up on PATH when it holds no slash. `env` entries
// ("KEY=value") replace inherited ones of the same key. With a limit, a child
// still running when it passes is killed (SIGKILL, whole process group).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs a program to its end, its output discarded; a non-zero exit is a failure.
base::Status RunCmd(const std::string& program, const std::vector<std::string>& args);

// The trimmed output, and on time-out the error "timed out after 10m0s"
// without output.
struct TimedResult {
  std::string output;
  base::Status status;
};
TimedResult RunWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           const std::vector<std::string>& env = {});

}  // namespace updater
