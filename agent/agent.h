// The agent's frame: the state every run makes before anything else, the
// node configuration it loads, and the dispatch of the one subcommand a run
// performs. Handlers end the process themselves on failure (status 1 as a
// rule); a handler that returns, a run without arguments and an unknown
// first word all end with status 0 and print nothing of their own.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"

namespace vm {

struct FastPollConfig {
  int64_t Interval = 0;  // seconds
  std::chrono::system_clock::time_point ExpiresAt;
};

// Made once per process and never replaced. The patterns are read-only and
// safe from any thread; the fast-poll registry belongs to the statistics
// sender, which takes fast_poll_mu around every use.
struct Agent {
  // A challenge id of the address probe.
  const RE2 challenge_id{"^[A-Za-z0-9_-]{16,128}$"};
  // A ps line: pid, elapsed [days-]hh:mm:ss, then the QEMU "-name" value.
  const RE2 process_table{R"(([0-9]+)\s+([0-9]+\-)?([0-9]+):([0-9]+):([0-9]+)\s.*?\-name (.*?) )"};
  // A /proc/net/dev line of a tap device: its name, then sixteen counters.
  const RE2 tap_counters{
      R"(tap\.(.*?):\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+))"
      R"(\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+)\s+([0-9]+))"};

  std::mutex fast_poll_mu;
  std::map<std::string, FastPollConfig> fast_poll;

  NodeConfig config;
  std::string domain;      // the panel's domain name
  std::string port_https;  // the panel's HTTPS port
  std::string port_http;   // the panel's HTTP port
};

// The process's state; Main makes it before it loads the configuration.
Agent& Process();

// A VM's user name as the node-side names built from it need: ASCII letters,
// digits and "_" only (empty passes; callers refuse a missing name first).
bool ValidUserName(std::string_view name);

// The user name a VM subcommand takes as its first argument: with fewer
// than `count` arguments the usage line, with a bad name "Invalid username",
// on standard output, and the run ends with status 1.
std::string UserNameArg(const std::vector<std::string>& args, size_t count, std::string_view usage);

// A subcommand: the first argument names it, the handler gets the rest.
struct Command {
  std::string_view name;
  void (*run)(const std::vector<std::string>& args);
};

// The whole program: makes the state, loads the node configuration (a
// malformed or unreadable one ends the run with one log line and status 1,
// whatever the arguments), then runs the command the first argument names
// exactly. Returns the exit status.
int Main(const std::vector<std::string>& args, const std::string& config_path = std::string(kNodeConfigPath));

}  // namespace vm
