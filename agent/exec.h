// Runs one outside program for a subcommand whose output a task reads: the
// child's output passes through unchanged, and while it runs the agent keeps
// the task's progress alive with bare-number lines, "0" after 2 s, then
// k/2 after every 15th 2-s wake-up k ("7" at 32 s, "15" at 62 s, ...).
// A child that cannot start or that fails ends the whole agent with status 1
// through Err; the subcommand's later steps never run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vm {

// The child sees the agent's environment with DEBIAN_FRONTEND=noninteractive
// added last, and a standard input that stays open and empty. The program is
// looked up on PATH. `tick` is the heartbeat's wake-up period.
void Exec(const std::string& program, const std::vector<std::string>& args,
          std::chrono::milliseconds tick = std::chrono::seconds(2));

}  // namespace vm
