// The two fleet-wide probes, each one thread for the life of the process:
// SSH reachability of every enabled, installed node (down_since and
// ssh_status) and the health of each node's Incus proxy (incusd_last_seen).
// Each pass reads the node list afresh and probes the nodes one after
// another, so one unreachable node delays the rest of its pass.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "panel/services/sshpool/sshpool.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace servermon {

struct HealthOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};  // 0 or less: 60 s
  sshpool::Pool* pool = nullptr;                                 // none: the process's pool
  base::Clock clock = base::SystemClock();
};

// Starts the SSH probe thread, which runs until stop is requested (the
// panel never requests it). Without the database pool it logs and starts
// nothing.
void StartHealthCheck(std::stop_token stop, std::chrono::milliseconds interval);
void StartHealthCheck(std::stop_token stop, HealthOptions options);
// Starts the Incus proxy probe thread unless one runs already.
void StartIncusdHealthCheck(std::stop_token stop);
void StartIncusdHealthCheck(std::stop_token stop, HealthOptions options);

// Whether the Incus proxy probe thread exists (it clears this as it ends).
bool IncusdHealthCheckRunning();

// One pass of each probe.
void ProbeOnce(sshpool::Pool& pool, int64_t now);
void ProbeIncusdOnce(int64_t now);
base::Status ProbeOneIncusd(const std::string& hostname);

}  // namespace servermon
