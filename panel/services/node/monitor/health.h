// The two fleet-wide probes, each on a thread its HealthCheck owns:
// SSH reachability of every enabled, installed node (down_since and
// ssh_status) and the health of each node's Incus proxy (incusd_last_seen).
// Each pass reads the node list afresh and probes the nodes one after
// another, so one unreachable node delays the rest of its pass.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace servermon {

struct HealthOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};  // 0 or less: 60 s
  base::Clock clock = base::SystemClock();
};

// One fleet probe and the thread that runs it every interval. Start starts
// the thread (while it runs, another Start starts nothing); Stop ends it,
// waiting for a pass in progress; the destructor stops it. Safe from
// several threads.
class HealthCheck {
 public:
  enum class Probe { kSSH, kIncusd };
  explicit HealthCheck(Probe probe, HealthOptions options = {});
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Without the database pool it logs and starts nothing.
  void Start();
  void Stop();
  bool Running() const;

 private:
  const Probe probe_;
  const HealthOptions options_;
  mutable std::mutex mu_;
  std::jthread thread_;
};

// The process's two probes, with the default options.
HealthCheck& GetSSHHealthCheck();
HealthCheck& GetIncusdHealthCheck();

// One pass of each probe; the SSH one runs "true" on each node through
// services::Nodes().
void ProbeOnce(int64_t now);
void ProbeIncusdOnce(int64_t now);
base::Status ProbeOneIncusd(const std::string& hostname);

}  // namespace servermon
